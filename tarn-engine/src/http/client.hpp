// The engine's one outbound HTTP client: libcurl's multi interface driven from
// the io_context (its sockets and timer are Asio objects), HTTP/2 where the
// server offers it, TLS verified against the system's CA store, no redirects
// followed, and https required except for loopback hosts when a client allows
// plain http. Response headers and each body chunk are awaited by the calling
// coroutine; cancelling a wait, or dropping the Response, stops the transfer
// at once. Main-thread only, like the rest of the engine.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/http/error.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::http {

using Clock = std::chrono::steady_clock;

struct Header {
  std::string name;
  std::string value;
  // Secrets (authorization): never shown anywhere, and wiped from the client's
  // memory when the transfer ends.
  bool sensitive = false;
};

struct Settings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{20'000};
  // Plain http is refused unless this is set, and even then only to loopback hosts.
  bool allow_loopback_http = false;
  // Every transfer goes over this Unix socket instead (HTTP/1.1, plain http to
  // any host name, which then only fills the Host header): a local daemon's API.
  std::string unix_socket;
  // "name:port:addr[,addr]": the only addresses a host name may connect to,
  // so no second lookup can send the connection elsewhere.
  std::vector<std::string> resolve;
  // "name:port:host:port": connect elsewhere while TLS still checks the name.
  std::vector<std::string> connect_to;
  // "addr:port" ("[v6]:port" for IPv6), in inet_ntop's spelling: when not
  // empty, the only addresses a socket may be opened to. Whatever curl would
  // connect to otherwise (a lookup of its own, a proxy) is refused before the
  // socket exists.
  std::vector<std::string> connect_only;
  // A CA certificate file (PEM) trusted beside the system's store.
  std::string extra_ca_file;
  // Proxy settings of the environment are ignored.
  bool no_proxy = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Sent instead of `body` when set: bytes the caller keeps (a request sent
  // again sends them without a copy). The transfer holds them while it runs.
  std::shared_ptr<const std::string> shared_body;
  // A limit on the whole exchange, body included; none by default.
  std::optional<std::chrono::milliseconds> timeout;
};

namespace detail {
class Transfer;
class Multi;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // stops the transfer if it is still running

  std::uint16_t status() const;
  // Header names are lower-case; the first header of that name.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The Content-Length header as a number; none when absent or not all digits.
  std::optional<std::uint64_t> content_length() const;

  // The next chunk of the body as the connection delivered it; none at the end
  // of the body. Waits at most until `deadline` (ErrorKind::Deadline); a
  // cancelled wait gives ErrorKind::Cancelled and stops the transfer.
  boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk(
      std::optional<Clock::time_point> deadline = std::nullopt);
  // Every body chunk already received, joined, without waiting; none when
  // nothing is queued. Lets a reader that is behind skip a wait per chunk.
  std::optional<std::string> take_ready();

  // Stops the transfer now, as dropping the Response does; a wait in progress
  // ends as cancelled. For a caller that learns of a cancellation while the
  // Response lives, without racing each wait against it.
  void stop();

  // For a caller that has all it needs before the body's end: the rest of the
  // body is let in and dropped (at most `bytes` of it, within `grace`), so an
  // HTTP/1.1 connection ends its exchange cleanly and serves the next request
  // instead of being closed. Past either bound the transfer is stopped, as
  // for a dropped Response. Returns at once; the Response is empty after.
  void finish_unread(std::chrono::milliseconds grace, std::size_t bytes) &&;

 private:
  friend class Client;
  explicit Response(std::shared_ptr<detail::Transfer> t);
  std::shared_ptr<detail::Transfer> t_;
};

class Client {
 public:
  // Fails with the library's own text.
  static std::expected<Client, std::string> create(boost::asio::any_io_executor executor, Settings settings);

  // Sends the request and waits for the response headers, at most until
  // `deadline`. Copies of a Client share one connection pool.
  boost::asio::awaitable<std::expected<Response, Error>> send(
      Request request, std::optional<Clock::time_point> deadline = std::nullopt) const;
  // The same, ending with ErrorKind::Cancelled (the transfer stopped) once
  // `cancel` is: without a race against the token's own wait, whose losing
  // side unwinds by an exception.
  boost::asio::awaitable<std::expected<Response, Error>> send(Request request,
                                                              std::optional<Clock::time_point> deadline,
                                                              CancellationToken cancel) const;

  const Settings& settings() const;

 private:
  explicit Client(std::shared_ptr<detail::Multi> multi) : multi_(std::move(multi)) {}
  std::shared_ptr<detail::Multi> multi_;
};

// A test profile's own CA, trusted from now on by every client made without an
// extra CA of its own; set once at start, before any client is made.
void trust_test_ca(std::string ca_file);

// "localhost" (any letter case), "127.0.0.1" or "[::1]", as a URL's host text.
bool is_loopback_host(std::string_view host);

}  // namespace tarn_engine::http
