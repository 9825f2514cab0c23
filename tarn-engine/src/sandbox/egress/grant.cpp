/*
 * Answers whether a host may be reached by plain HTTP or by a CONNECT tunnel, and signs the same
 * kind of permission as a text token. A `Grant` settles its host list once, in the constructor,
 * and the two checks then read it without changing it. Signing is separate: the host list,
 * command, registry flag and expiry become JSON, then base64url, then gain an HMAC under the
 * sandbox's egress key.
 */
#include "tarn-engine/src/sandbox/egress/grant.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "domain/json/writer.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::sandbox::egress {

namespace {

// Brackets go after the outer blanks, so that they stand at the ends by then: " [FE80::1] "
// becomes "fe80::1".
std::string normalise(std::string_view h) { return util::ascii_lower(util::trim(util::trim(h), "[]")); }

}  // namespace

Grant::Grant(const std::vector<std::string>& hosts, bool registries) : registries_(registries) {
  for (const auto& h : hosts) {
    auto n = normalise(h);
    if (!n.empty()) hosts_.insert(std::move(n));
  }
  // The wildcard becomes a flag and leaves the set: {"*", "a.com"} gives `any_host_` true and a
  // set of just "a.com".
  any_host_ = hosts_.erase("*") > 0;
}

// `registries_` plays no part here, so package registries are not opened to plain HTTP by that
// flag. The host is compared as given and must already be in the normalised form.
bool Grant::allows_http(std::string_view host) const {
  if (any_host_) return true;
  if (hosts_.empty()) return false;
  return hosts_.contains(std::string(host));
}

bool Grant::allows_connect(std::string_view host, std::string_view port) const {
  if (any_host_) return true;
  // A listed host is decided here, before the registry rule: "a.com" passes on port 443 and is
  // refused on 8443. The wildcard above allows any port.
  if (hosts_.contains(std::string(host))) return port == "443";
  if (registries_ && port == "443") {
    return std::find(REGISTRY_HOSTS.begin(), REGISTRY_HOSTS.end(), host) != REGISTRY_HOSTS.end();
  }
  return false;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL wants a non-null key pointer even for the empty key.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&empty) : key.data(),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       out, &len);
  return util::to_hex(std::span<const std::uint8_t>(out, len));
}

// For host "a.com", command "c1", no registries and expiry 100 the signed text is
// {"h":["a.com"],"o":"c1","r":false,"e":100}. Hosts go in as given, not normalised.
std::string sign_grant(std::string_view key, std::string_view command, bool registries,
                       const std::vector<std::string>& hosts, std::int64_t expires) {
  namespace j = tarn_domain::json;
  std::string text = "{\"h\":[";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) text.push_back(',');
    j::write_string(text, hosts[i]);
  }
  text += "],\"o\":";
  j::write_string(text, command);
  text += registries ? ",\"r\":true,\"e\":" : ",\"r\":false,\"e\":";
  j::write_i64(text, expires);
  text.push_back('}');
  std::string payload = base64url(text);
  // The MAC covers the encoded payload, so it can be checked before anything is decoded. Neither
  // base64url nor hex uses ":", which makes the split unambiguous.
  std::string mac = hmac_sha256_hex(key, payload);
  return payload + ":" + mac;
}

}  // namespace tarn_engine::sandbox::egress

namespace tarn_engine::sandbox::docker {

// Gives none while no egress key is set.
std::optional<std::string> DockerSandbox::egress_grant(std::string_view command, bool registries,
                                                       const std::vector<std::string>& hosts,
                                                       std::int64_t expires) const {
  auto key = egress_key();
  if (!key) return std::nullopt;
  return egress::sign_grant(*key, command, registries, hosts, expires);
}

}  // namespace tarn_engine::sandbox::docker
