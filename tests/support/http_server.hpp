// HttpServer: a loopback HTTP/1.1 server (Boost.Beast) on its own thread, for
// tests of HTTP clients. Each request goes to the test's handler, which says
// how to answer: a status, headers and a body, the body in chunks, a chunk
// repeated until the client goes away, or no answer at all (the connection
// is held until the server stops).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn_test {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent chunked, in this order, after `body`'s bytes when there are any.
  std::vector<std::string> chunks;
  // Sent chunked without end after `chunks`.
  std::optional<std::string> forever;
  // Answers nothing; the connection stays open.
  bool hold = false;
  // A Content-Length other than the body's size (the body is then cut short).
  std::optional<std::uint64_t> content_length;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const;
  // Every request so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // How many held requests' connections the client has closed since.
  std::size_t holds_ended() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A JSON-RPC answer to `id` whose whole text is exactly `size` bytes.
std::string padded_result(const std::string& id, std::size_t size);

}  // namespace tarn_test
