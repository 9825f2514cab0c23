/*
 * Answers loopback HTTP requests with whatever the test's handler decides, using coroutines that
 * all run on one background thread. The accept loop starts a serve coroutine for each connection,
 * which reads a request, records it, asks the handler for a reply and writes that out, then loops
 * for the next request on the same connection. Test threads look in through the const accessors,
 * and a mutex covers the state they share with the server thread. A handler that blocks therefore
 * stalls every connection.
 */
#include "tests/support/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace tarn_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  // Port 0 lets the system pick a free port. The acceptor is already listening when this returns,
  // so the port can be read and clients can connect before the thread runs.
  explicit Impl(Handler h)
      : handler(std::move(h)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Guards `seen` and `ended`, which the server thread writes and test threads read.
  mutable std::mutex mu;
  std::vector<HttpRequest> seen;
  std::size_t ended = 0;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    // Lives across requests because a read may take in bytes of the next one, which the following
    // pass must find here.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      co_await bhttp::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      HttpRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header keeps only its last value.
        r.headers[name] = std::string(f.value());
      }
      {
        // Recorded before the handler runs, so a client that has its answer finds the request
        // listed. The lock is released first, so a handler may itself call requests().
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      HttpReply reply = handler(r);
      if (reply.hold) {
        // Read on until the client goes away; nothing is answered.
        char byte;
        co_await socket.async_read_some(asio::buffer(&byte, 1),
                                        asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(mu);
        ++ended;
        co_return;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
      const bool chunked = !reply.chunks.empty() || reply.forever;
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        auto chunk = [](const std::string& c) {
          char size[32];
          // The size is hexadecimal: 26 bytes are framed as "1a", the bytes, then a line end.
          std::snprintf(size, sizeof size, "%zx\r\n", c.size());
          return std::string(size) + c + "\r\n";
        };
        co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        // An empty body is skipped because a chunk of size zero would end the response.
        if (!reply.body.empty() && !ec) {
          auto c = chunk(reply.body);
          co_await asio::async_write(socket, asio::buffer(c), asio::redirect_error(asio::use_awaitable, ec));
        }
        for (const auto& part : reply.chunks) {
          if (ec) co_return;
          auto c = chunk(part);
          co_await asio::async_write(socket, asio::buffer(c), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
        if (reply.forever) {
          const auto c = chunk(*reply.forever);
          // Ends only when a write fails, as it does once the client has gone.
          while (!ec)
            co_await asio::async_write(socket, asio::buffer(c),
                                       asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
        co_await asio::async_write(socket, asio::buffer(std::string("0\r\n\r\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
      } else {
        head += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) +
                "\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(head + reply.body),
                                   asio::redirect_error(asio::use_awaitable, ec));
        // Returning closes the socket: with a declared length of 100 and a 10-byte body, the
        // client sees the connection end after 10 bytes.
        if (reply.content_length && *reply.content_length != reply.body.size()) co_return;
      }
      if (ec) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  // Queued before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  impl_->io.stop();
  // The thread uses `impl_`, so it must finish before the members are destroyed.
  impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t HttpServer::holds_ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

std::string padded_result(const std::string& id, std::size_t size) {
  std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"pad":")";
  const std::string tail = R"("}})";
  // `size` must be at least the length of head and tail together. For id "1" and size 100, 41 and
  // 3 bytes leave 56 of padding.
  head.append(size - head.size() - tail.size(), 'x');
  return head + tail;
}

}  // namespace tarn_test
