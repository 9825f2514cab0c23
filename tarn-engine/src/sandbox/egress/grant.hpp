// What one sandboxed command may reach through an egress proxy, the package
// registries the grant can open, and the signed form in which a Docker
// command's grant travels to the proxy container.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarn-engine/src/util/base64.hpp"

namespace tarn_engine::sandbox::egress {

// Also the proxy container's allow list, in this order.
inline constexpr std::array<std::string_view, 9> REGISTRY_HOSTS = {
    "registry.npmjs.org", "registry.yarnpkg.com", "pypi.org",         "files.pythonhosted.org", "crates.io",
    "index.crates.io",    "static.crates.io",     "proxy.golang.org", "sum.golang.org"};

class Grant {
 public:
  // Each host is trimmed of white space, then of "[" and "]", and lower-cased;
  // empty ones are dropped and "*" opens every host.
  Grant(const std::vector<std::string>& hosts, bool registries);

  // Hosts are compared exactly: callers lower-case them and strip brackets.
  bool allows_http(std::string_view host) const;
  bool allows_connect(std::string_view host, std::string_view port) const;

  const std::unordered_set<std::string>& hosts() const { return hosts_; }
  bool registries() const { return registries_; }
  bool any_host() const { return any_host_; }

 private:
  std::unordered_set<std::string> hosts_;
  bool registries_ = false;
  bool any_host_ = false;
};

// HMAC-SHA-256 as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
// Unpadded base64 with the URL-safe alphabet.
inline std::string base64url(std::string_view bytes) { return util::encode_base64url(bytes); }
// "{payload}:{mac}": the payload is base64url of {"h":[hosts],"o":command,
// "r":registries,"e":expires} and the mac its HMAC under `key`.
std::string sign_grant(std::string_view key, std::string_view command, bool registries,
                       const std::vector<std::string>& hosts, std::int64_t expires);

}  // namespace tarn_engine::sandbox::egress
