/*
 * Plays scripted HTTP/1.1 replies to clients on a loopback port, with or without TLS. One
 * coroutine accepts connections and starts another for each, which reads a request, records it,
 * picks the reply for its path and performs the reply's steps in turn. All of them share one State
 * through shared_ptr, so it outlives the provider object while connections are still open. A mutex
 * guards the records that other threads may read. New requests and hangups wake the coroutines
 * suspended in wait_until, which then test their condition again.
 */
#include "tests/support/scripted_provider.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <stdexcept>

namespace tarn_test {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

Reply Reply::sse(const std::vector<std::string>& payloads) {
  Reply r;
  r.headers = {{"content-type", "text/event-stream"}};
  // Each payload is a step of its own and so goes out as a separate chunk: "hi" is sent as "data:
  // hi" followed by a blank line.
  for (const auto& p : payloads) r.body.push_back(Step::send("data: " + p + "\n\n"));
  return r;
}

Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.body.push_back(Step::send(std::move(body)));
  return r;
}

Reply Reply::text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"content-type", "text/plain"}};
  if (!body.empty()) r.body.push_back(Step::send(std::move(body)));
  return r;
}

// Owned jointly by the provider, its coroutines and the handlers posted by notify, which is why it
// can hand out shared pointers to itself.
struct ScriptedProvider::State : std::enable_shared_from_this<ScriptedProvider::State> {
  explicit State(asio::any_io_executor ex) : executor(ex), acceptor(ex) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::uint16_t port = 0;

  // Guards routes, served, received, hangups and last_byte. It must not be held across a co_await,
  // since the coroutine could then suspend with the lock taken.
  mutable std::mutex mu;
  std::map<std::string, std::vector<Reply>> routes;
  std::map<std::string, std::size_t> served;
  std::vector<Received> received;
  std::size_t hangups = 0;
  std::size_t connections = 0;
  std::chrono::steady_clock::time_point last_byte{};
  // Not covered by mu: notify reaches the list through a handler posted to the executor, and
  // wait_until adds to it directly, so that coroutine has to run on the same executor.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  bool stopped = false;

  // Records the request even when no route matches. The index returned lets serve fill in the
  // answer time later. The query is cut off for the lookup, so /v1/chat?x=1 uses the route
  // /v1/chat.
  Reply take(const Received& r, std::size_t& index) {
    std::lock_guard lock(mu);
    index = received.size();
    received.push_back(r);
    const std::string path = r.target.substr(0, r.target.find('?'));
    auto it = routes.find(path);
    if (it == routes.end() || it->second.empty())
      return Reply::json(404, R"({"error":{"message":"no such route"}})");
    const std::size_t n = served[path]++;
    // The last reply repeats: with two replies, the first three requests get entries 0, 1 and 1.
    return it->second[std::min(n, it->second.size() - 1)];
  }

  void notify() {
    asio::post(executor, [self = shared_from_this()] {
      // The list is emptied before the timers are cancelled; a waiter whose condition is still
      // false registers a new timer for the next call.
      auto ws = std::move(self->waiters);
      self->waiters.clear();
      for (auto& w : ws) w->cancel();
    });
  }

  void hung_up() {
    {
      std::lock_guard lock(mu);
      ++hangups;
    }
    notify();
  }
};

namespace {

// Gives the TCP socket beneath either kind of stream, so that hangups can be detected and
// connections cut without going through TLS.
template <class Stream>
tcp::socket& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

// Waits until the client closes the connection.
template <class Stream>
asio::awaitable<void> wait_hangup(Stream& stream) {
  // Whatever arrives is thrown away, and end of file counts as an error that ends the loop. Over
  // TLS this swallows raw records, so the stream cannot carry another request; the callers return
  // afterwards.
  char sink[4096];
  boost::system::error_code ec;
  while (!ec)
    co_await lowest(stream).async_read_some(asio::buffer(sink),
                                            asio::redirect_error(asio::use_awaitable, ec));
}

std::string reason(unsigned status) {
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? "Status" : std::string(r);
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<ScriptedProvider::State> st, Stream stream,
                            std::size_t connection) {
  // Lives across requests, because a read may take in bytes of the next request, which the next
  // pass has to find here.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (true) {
    http::request<http::string_body> req;
    http::request_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB; a longer body makes the read fail and ends the
    // connection.
    parser.body_limit(64 << 20);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A client that closes between requests ends up here and is not counted as a hangup.
    if (ec) co_return;
    req = parser.release();
    Received rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    rec.arrived = std::chrono::steady_clock::now();
    rec.connection = connection;
    for (const auto& f : req) {
      std::string name(f.name_string());
      // Names are stored in lower case so that lookups need not care how the client wrote them.
      // The cast matters because tolower is undefined for negative char values. A repeated header
      // keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers[name] = std::string(f.value());
    }
    std::size_t index = 0;
    Reply reply = st->take(rec, index);
    // Waiters are woken before the reply starts, so a test can see the request while its answer is
    // still delayed or held.
    st->notify();

    asio::steady_timer timer(st->executor);
    if (reply.header_delay.count() > 0) {
      timer.expires_after(reply.header_delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The flag is polled every 5 ms, which leaves the executor free for other connections in
    // between.
    while (reply.held && !reply.held->load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.stall_before_headers) {
      co_await wait_hangup(stream);
      st->hung_up();
      co_return;
    }
    // These statuses carry no body in HTTP, so neither the chunked header nor a final chunk is
    // sent; a client would take such bytes for the start of the next response.
    const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += bodyless ? "\r\n" : "transfer-encoding: chunked\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      st->hung_up();
      co_return;
    }
    if (!bodyless) {
      for (const Step& step : reply.body) {
        switch (step.kind) {
          case Step::Kind::Send: {
            // A chunk of length zero marks the end of a chunked body, so an empty step is skipped
            // rather than sent.
            if (step.bytes.empty()) break;
            // The length is in hexadecimal: 26 bytes are announced as 1a.
            const std::string chunk = fmt::format("{:x}\r\n{}\r\n", step.bytes.size(), step.bytes);
            co_await asio::async_write(stream, asio::buffer(chunk),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
              st->hung_up();
              co_return;
            }
            std::lock_guard lock(st->mu);
            st->last_byte = std::chrono::steady_clock::now();
            break;
          }
          case Step::Kind::Pause:
            timer.expires_after(step.pause);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            break;
          case Step::Kind::Stall:
            co_await wait_hangup(stream);
            st->hung_up();
            co_return;
          case Step::Kind::Drop:
            // Cuts the connection without the final chunk, so the client sees a truncated body. As
            // this side closed it, no hangup is counted.
            lowest(stream).close(ec);
            co_return;
          case Step::Kind::Repeat: {
            const std::string chunk = fmt::format("{:x}\r\n{}\r\n", step.bytes.size(), step.bytes);
            // Sends the same chunk without pause until a write fails, so this step ends only with
            // the connection.
            while (!ec)
              co_await asio::async_write(stream, asio::buffer(chunk),
                                         asio::redirect_error(asio::use_awaitable, ec));
            st->hung_up();
            co_return;
          }
        }
      }
      co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        st->hung_up();
        co_return;
      }
    }
    {
      std::lock_guard lock(st->mu);
      st->last_byte = std::chrono::steady_clock::now();
      // Found by index because other connections may have appended to received meanwhile and moved
      // its elements; entries are not removed, so the index still fits.
      st->received[index].answered = st->last_byte;
    }
    if (!req.keep_alive() || reply.close_after) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<ScriptedProvider::State> st) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor, as the destructor does, completes the pending accept with an error and
    // ends the loop.
    if (ec) co_return;
    // Without this, small chunks could be held back and merged, which would blur the timing of the
    // scripted steps.
    socket.set_option(tcp::no_delay(true), ec);
    const std::size_t connection = ++st->connections;
    if (st->tls) {
      // The handshake runs in the connection's own coroutine, so a slow client does not keep
      // others from being accepted.
      asio::co_spawn(
          st->executor,
          [st, s = std::move(socket), connection]() mutable -> asio::awaitable<void> {
            asio::ssl::stream<tcp::socket> stream(std::move(s), *st->tls);
            boost::system::error_code hec;
            co_await stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, hec));
            if (hec) co_return;  // the client refused the certificate
            co_await serve(st, std::move(stream), connection);
          },
          asio::detached);
    } else {
      asio::co_spawn(st->executor, serve(st, std::move(socket), connection), asio::detached);
    }
  }
}

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, valid a day.
std::unique_ptr<asio::ssl::context> self_signed_context() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("making the test certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
  // last because the signature covers the fields set before it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  // The TLS context holds its own references to both objects, so these two can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

ScriptedProvider::ScriptedProvider(asio::any_io_executor executor, bool tls)
    : state_(std::make_shared<State>(executor)) {
  if (tls) state_->tls = self_signed_context();
  // Port 0 lets the system choose a free port, which is read back after binding. The socket is
  // listening before the constructor returns, so clients may connect before the accept loop first
  // runs.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(executor, accept_loop(state_), asio::detached);
}

ScriptedProvider::~ScriptedProvider() {
  auto st = state_;
  // The acceptor is closed on the executor, where the accept loop uses it, not on the caller's
  // thread. The handler holds its own pointer because state_ goes away with this object.
  asio::post(st->executor, [st] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
  });
}

std::string ScriptedProvider::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", state_->tls ? "https" : "http", state_->port);
}

std::uint16_t ScriptedProvider::port() const { return state_->port; }

// Replaces the script for a path and starts it from the first reply; requests already recorded
// stay. The path must come without a query, and an empty list answers 404.
void ScriptedProvider::on(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  state_->routes[path] = std::move(replies);
  state_->served[path] = 0;
}

std::vector<Received> ScriptedProvider::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

// Counts all recorded requests for the path, including those answered 404 and those from before a
// later call of on.
std::size_t ScriptedProvider::count(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->received) n += r.target.substr(0, r.target.find('?')) == path ? 1 : 0;
  return n;
}

std::size_t ScriptedProvider::hangups() const {
  std::lock_guard lock(state_->mu);
  return state_->hangups;
}

// Holds the clock's epoch until something has been sent; it moves with each non-empty Send step
// and at the end of a completed reply.
std::chrono::steady_clock::time_point ScriptedProvider::last_byte_sent() const {
  std::lock_guard lock(state_->mu);
  return state_->last_byte;
}

// The condition is tested first and then again after each notify, that is, on a new request or a
// hangup. A condition that depends on anything else is not noticed until one of these happens.
asio::awaitable<void> ScriptedProvider::wait_until(std::function<bool()> done) {
  while (!done()) {
    // The timer's expiry lies at the end of time, so in practice cancellation by notify is what
    // completes the wait.
    auto timer =
        std::make_shared<asio::steady_timer>(state_->executor, asio::steady_timer::time_point::max());
    state_->waiters.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace tarn_test
