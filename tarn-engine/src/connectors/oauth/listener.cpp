// The loopback side of a sign-in: connections are served side by side, each
// read for a short while and answered with one small page, until the browser
// brings the callback of this sign-in. A callback of any other state (a
// stale tab, another program) is refused and settles nothing.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tarn-engine/src/connectors/oauth/oauth.hpp"
#include "tarn-engine/src/text/text.hpp"

namespace tarn_engine::connectors::oauth {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t READ_PIECE = 2048;
constexpr std::size_t HEAD_LIMIT = 16'384;
// Connections read at once; one more is closed unanswered.
constexpr std::size_t CONNECTION_LIMIT = 16;

const std::string BAD = "Bad request";
const std::string NOT_FOUND = "Not found";

bool loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6().is_loopback();
}

// A callback that carries this sign-in's state, with its connection.
struct Callback {
  tcp::socket socket;
  std::optional<std::string> error;
  std::string code;
  std::optional<std::string> iss;
};

// What the accept loop shares with the connections it serves. Each holds it
// by reference count, so one still reading when the sign-in ends finds
// `closed` and stops.
struct Desk {
  using Clock = std::chrono::steady_clock;
  Desk(const asio::any_io_executor& ex, std::string state, std::uint16_t port, std::chrono::milliseconds head)
      : state(std::move(state)),
        port(port),
        head(head),
        stop(ex, Clock::time_point::max()),
        arrival(ex, Clock::time_point::max()) {}
  std::string state;
  std::uint16_t port;
  std::chrono::milliseconds head;
  std::size_t open = 0;
  bool closed = false;
  // The first callback of this state; later ones are refused.
  bool claimed = false;
  std::optional<Callback> arrived;
  // Never fire by themselves: cancelled to wake their waiters.
  asio::steady_timer stop;
  asio::steady_timer arrival;
};

// The request head, or none: too large, closed, failed, too slow, or the
// sign-in over.
asio::awaitable<std::optional<std::string>> read_head(beast::tcp_stream& stream, Desk& desk) {
  // A timer of our own, not the stream's expiry: that would close the
  // socket, and a slow client is still answered 400.
  asio::steady_timer deadline(stream.get_executor(), desk.head);
  std::string buffer;
  std::array<char, READ_PIECE> piece{};
  for (;;) {
    if (desk.closed) co_return std::nullopt;
    auto read = co_await (stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          desk.stop.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(read);
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(piece.data(), n);
    if (buffer.find("\r\n\r\n") != std::string::npos) co_return buffer;
    if (buffer.size() > HEAD_LIMIT) co_return std::nullopt;
  }
}

// The request target of a GET, or none.
std::optional<std::string> get_target(const std::string& head) {
  if (!text::valid_utf8(head)) return std::nullopt;
  std::string_view line(head);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != "GET") return std::nullopt;
  auto rest = line.substr(space + 1);
  const auto target = rest.substr(0, rest.find(' '));
  if (target.empty() || target.front() != '/') return std::nullopt;
  return std::string(target);
}

std::optional<std::string> param(const boost::urls::url_view& u, std::string_view key) {
  for (auto p : u.params())
    if (p.key == key) return std::string(p.has_value ? p.value : "");
  return std::nullopt;
}

// One connection: refused or answered here, or handed to the accept loop
// as the callback of this sign-in.
asio::awaitable<void> serve(std::shared_ptr<Desk> desk, tcp::socket socket) {
  ++desk->open;
  struct Leave {
    Desk& desk;
    ~Leave() { --desk.open; }
  } leave{*desk};
  beast::tcp_stream stream(std::move(socket));
  const auto head = co_await read_head(stream, *desk);
  if (desk->closed) co_return;
  const auto target = head ? get_target(*head) : std::nullopt;
  if (!target) {
    co_await respond(stream.socket(), 400, BAD);
    co_return;
  }
  auto url = boost::urls::parse_absolute_uri("http://127.0.0.1:" + std::to_string(desk->port) + *target);
  if (!url) {
    co_await respond(stream.socket(), 400, BAD);
    co_return;
  }
  if (url->path() != "/callback") {
    co_await respond(stream.socket(), 404, NOT_FOUND);
    co_return;
  }
  // Only the state this sign-in sent settles it, and only once.
  const auto state = param(*url, "state");
  const auto error = param(*url, "error");
  const auto code = param(*url, "code");
  if (!state || *state != desk->state || desk->claimed || (!error && (!code || code->empty()))) {
    co_await respond(stream.socket(), 400, BAD);
    co_return;
  }
  desk->claimed = true;
  desk->arrived = Callback{.socket = stream.release_socket(),
                           .error = error,
                           .code = code.value_or(""),
                           .iss = param(*url, "iss")};
  desk->arrival.cancel();
}

}  // namespace

std::string page(std::string_view heading, std::string_view paragraph) {
  return "<!doctype html><meta charset=\"utf-8\"><title>Corvane</title>"
         "<body style=\"font:15px -apple-system,sans-serif;padding:48px\"><h2>" +
         std::string(heading) + "</h2><p>" + std::string(paragraph) + "</p>";
}

asio::awaitable<bool> respond(tcp::socket& socket, unsigned status, std::string_view body) {
  const std::string_view reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return !ec && n == out.size();
}

asio::awaitable<Auth<void>> complete_inner(PendingAuthorization& p, Waits waits) {
  if (!p.listener || !p.listener->is_open()) co_return std::unexpected(AuthErr::Transport);
  const auto executor = co_await asio::this_coro::executor;
  auto desk = std::make_shared<Desk>(executor, p.state, p.port, waits.head);
  // However this ends, a cancelled wait included, the connections still
  // being read stop.
  struct Close {
    Desk& desk;
    ~Close() {
      desk.closed = true;
      desk.stop.cancel();
    }
  } close{*desk};
  while (!desk->arrived) {
    auto next = co_await (p.listener->async_accept(asio::as_tuple(asio::use_awaitable)) ||
                          desk->arrival.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) continue;
    auto [ec, socket] = std::get<0>(std::move(next));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return std::unexpected(AuthErr::Transport);
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !loopback(peer.address()) || desk->open >= CONNECTION_LIMIT) continue;
    asio::co_spawn(executor, serve(desk, std::move(socket)), asio::detached);
  }
  Callback callback = std::move(*desk->arrived);
  desk->arrived.reset();
  if (callback.error) {
    co_await respond(callback.socket, 200, page("Access was not granted", "Return to Corvane."));
    co_return std::unexpected(AuthErr::AuthorizationFailed);
  }
  auto done = co_await finish(p, callback.code, desk->state,
                              callback.iss ? std::optional<std::string_view>(*callback.iss) : std::nullopt);
  if (!done) {
    co_await respond(callback.socket, 200, page("Connection failed", "Return to Corvane and try again."));
    co_return std::unexpected(classify(done.error()));
  }
  co_await respond(callback.socket, 200, page("Connected", "You can close this tab and return to Corvane."));
  co_return Auth<void>{};
}

namespace {

asio::awaitable<Auth<void>> within(PendingAuthorization& p, Waits waits) {
  asio::steady_timer timer(co_await asio::this_coro::executor, waits.whole);
  auto raced = co_await (complete_inner(p, waits) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(AuthErr::Timeout);
  co_return std::get<0>(std::move(raced));
}

}  // namespace

asio::awaitable<Auth<void>> complete(PendingAuthorization pending, CancellationToken cancel, Waits waits) {
  if (cancel.is_cancelled()) co_return std::unexpected(AuthErr::Canceled);
  auto raced = co_await (cancel.cancelled() || within(pending, waits));
  // The listener goes now, so the port is refused from here on.
  pending.listener.reset();
  if (raced.index() == 0 || cancel.is_cancelled()) co_return std::unexpected(AuthErr::Canceled);
  co_return std::get<1>(std::move(raced));
}

}  // namespace tarn_engine::connectors::oauth
