// EgressProxy: the small HTTP proxy of one local sandboxed command, inside the
// engine. It listens on 127.0.0.1 of the command's own loopback namespace
// (never the host's), takes only clients that present its token, lets through
// HTTPS tunnels and plain-HTTP requests that the command's Grant allows, and
// remembers the destinations it refused.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn-engine/src/sandbox/egress/grant.hpp"

namespace tarn_engine::platform {
class NetNamespace;
}

namespace tarn_engine::sandbox::egress {

inline constexpr std::size_t MAX_REFUSALS = 100;
// A request line and headers longer than this are refused.
inline constexpr std::size_t MAX_REQUEST_HEAD = 65'536;

struct Refusals {
  std::mutex mu;  // "refusals"
  std::vector<std::string> list;
};

// Adds a destination once, while fewer than 100 are listed.
void note(Refusals& refusals, const std::string& destination);

class EgressProxy {
 public:
  // Binds 127.0.0.1 with a port the system chooses inside `ns` and starts accepting.
  static std::expected<EgressProxy, std::string> start(boost::asio::any_io_executor ex,
                                                       std::shared_ptr<const Grant> grant,
                                                       const platform::NetNamespace& ns);
  EgressProxy(EgressProxy&&) noexcept = default;
  EgressProxy& operator=(EgressProxy&&) noexcept = default;
  ~EgressProxy();

  std::uint16_t port() const { return port_; }
  // 32 hex characters; clients authenticate as "tarn" with it.
  const std::string& token() const { return token_; }
  std::vector<std::string> refusals() const;
  // Stops accepting; connections already accepted run on until they end.
  void stop();

  struct Accepting;

 private:
  EgressProxy() = default;
  std::shared_ptr<Accepting> accepting_;
  std::shared_ptr<Refusals> refusals_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace tarn_engine::sandbox::egress
