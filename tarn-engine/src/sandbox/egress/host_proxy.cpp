/*
 * Runs the proxy as coroutines on the caller's executor: start() opens the listener and spawns
 * accept_loop, which spawns one handle_conn per client. A connection goes through read_head, the
 * token check and the grant check before connect() opens the upstream, and pipe_both then relays
 * bytes until both directions have ended. The coroutines reach the acceptor, grant and refusal
 * list through shared pointers and hold no reference to the EgressProxy, so that object can be
 * moved or destroyed while they run.
 */
#include "tarn-engine/src/sandbox/egress/host_proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::sandbox::egress {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Shared by the EgressProxy and accept_loop, so the acceptor still exists when the loop wakes up
// after stop() has closed it and dropped the proxy's own reference.
struct EgressProxy::Accepting {
  explicit Accepting(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

// The lock is the one EgressProxy::refusals() takes to copy the list. Once the list is full, the
// first 100 destinations stay and later ones are dropped.
void note(Refusals& refusals, const std::string& destination) {
  std::lock_guard lock(refusals.mu);
  if (std::find(refusals.list.begin(), refusals.list.end(), destination) != refusals.list.end()) return;
  if (refusals.list.size() < MAX_REFUSALS) refusals.list.push_back(destination);
}

namespace {

constexpr auto LINE_WAIT = 30s;
constexpr auto CONNECT_WAIT = 20s;

// Gathers the differences of all bytes before answering, so the time taken does not tell how many
// leading characters matched. Only a difference in length returns early.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

using Parser = beast::http::request_parser<beast::http::empty_body>;

// Tells handle_conn what to do next: go on with the request, close without an answer, or answer
// 400.
enum class Head { done, silent, bad };

// Reads the request head through the HTTP parser, each read within 30 seconds
// of the previous one; `data` keeps what came past the head. A client that
// goes quiet, or ends before sending anything, gets no answer; one that ends
// part-way through its head is refused.
asio::awaitable<Head> read_head(tcp::socket& s, Parser& parser, std::string& data) {
  parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD));
  // Makes the parser stop at the end of the head, so that body or tunnel bytes which arrived in
  // the same read stay in `data` for the upstream.
  parser.eager(false);
  char chunk[8192];
  for (;;) {
    if (!data.empty()) {
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(data), ec);
      // Only the bytes the parser used are dropped. The rest of an incomplete head stays and is
      // offered again together with the next read.
      data.erase(0, used);
      if (parser.is_header_done()) co_return Head::done;
      // need_more only means that the head is not complete yet; any other parser error is final.
      if (ec && ec != beast::http::error::need_more) co_return Head::bad;
      if (data.size() >= MAX_REQUEST_HEAD) co_return Head::bad;
    }
    // A new timer for each read, so the limit applies to each silence and not to the head as a
    // whole.
    asio::steady_timer timer(s.get_executor(), LINE_WAIT);
    // With as_tuple an error is a normal result, so whichever operation finishes first, even by
    // failing, decides the race and the other is cancelled.
    auto got = co_await (s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) co_return Head::silent;
    auto [ec, n] = std::get<0>(got);
    if (ec == asio::error::eof) co_return parser.got_some() || !data.empty() ? Head::bad : Head::silent;
    if (ec) co_return Head::silent;
    data.append(chunk, n);
  }
}

// A destination as the grant sees it: lower-case host without brackets and
// the port as written ("" when none).
struct Destination {
  std::string host, port;
};

// "host:port" of a CONNECT; none when the target is no authority.
std::optional<Destination> tunnel_target(std::string_view target) {
  // Examples: "[::1]:443" gives host "::1" and port "443", while "example.com" gives an empty
  // port. An empty target can parse as an authority, hence the check for an empty host.
  auto parsed = boost::urls::parse_authority(target);
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty()) return std::nullopt;
  return Destination{util::ascii_lower(parsed->host_address()), std::string(parsed->port())};
}

struct Forward {
  Destination to;
  std::string path;  // with its query
};

// An absolute "http://" target; none for any other form.
std::optional<Forward> forward_target(std::string_view target) {
  if (!target.starts_with("http://")) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed || parsed->encoded_host().empty()) return std::nullopt;
  std::string path(parsed->encoded_target());
  if (!path.starts_with('/')) path.insert(0, "/");
  return Forward{Destination{util::ascii_lower(parsed->host_address()),
                             parsed->has_port() ? std::string(parsed->port()) : "80"},
                 std::move(path)};
}

// Callers return right after this, which destroys the socket and closes the connection, so the
// result of the write is not looked at. A 407 also needs the challenge header that names the Basic
// scheme.
asio::awaitable<void> refuse(tcp::socket& client, std::string_view status) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (status.starts_with("407")) text += "Proxy-Authenticate: Basic realm=\"tarn\"\r\n";
  text += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Resolving and connecting share one limit of 20 seconds. Failure and timeout both give nullopt,
// which the caller answers with 502.
asio::awaitable<std::optional<tcp::socket>> connect(asio::any_io_executor ex, std::string host,
                                                    std::uint16_t port) {
  tcp::resolver resolver(ex);
  tcp::socket upstream(ex);
  asio::steady_timer timer(ex, CONNECT_WAIT);
  // Captures by reference, which holds because the lambda is awaited inside this coroutine, whose
  // frame keeps resolver and upstream alive.
  auto attempt = [&]() -> asio::awaitable<bool> {
    auto [rec, found] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return false;
    auto [cec, ep] = co_await asio::async_connect(upstream, found, asio::as_tuple(asio::use_awaitable));
    co_return !cec;
  };
  auto done = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() != 0 || !std::get<0>(done)) co_return std::nullopt;
  co_return std::move(upstream);
}

// One direction to its end: the end of input is passed on as a half-close,
// so the other direction goes on (a client that has sent its request and shut
// its writing side still gets the answer). A failure ends both directions.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
  char chunk[16384];
  boost::system::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (!ec) {
      // The whole chunk is written before the next read, so a slow receiver holds back the sender
      // and no more than one chunk is buffered here.
      auto [wec, w] =
          co_await asio::async_write(to, asio::buffer(chunk, n), asio::as_tuple(asio::use_awaitable));
      if (!wec) continue;
    }
    // copy() reports no error to pipe_both, so nothing there would cancel the other direction.
    // Shutting down both sockets is what wakes its pending read or write.
    from.shutdown(tcp::socket::shutdown_both, ignored);
    to.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> pipe_both(tcp::socket& client, tcp::socket& upstream) {
  // Waits for both directions, because one side may finish sending long before the other. The
  // sockets belong to handle_conn and must outlive this call.
  co_await (copy(client, upstream) && copy(upstream, client));
}

// The whole text must be a number that fits 16 bits: "8080" gives 8080, while "" and "80x" give
// the fallback.
std::uint16_t port_or(std::string_view text, std::uint16_t fallback) {
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : fallback;
}

// Takes its arguments by value because it runs detached: they live in the coroutine frame and do
// not depend on the accept loop or the proxy. Each early return closes the client with that frame.
asio::awaitable<void> handle_conn(tcp::socket client, std::shared_ptr<const Grant> grant,
                                  std::shared_ptr<Refusals> refusals, std::string expected_auth) {
  auto ex = client.get_executor();
  Parser parser;
  std::string early;
  const Head head = co_await read_head(client, parser, early);
  if (head == Head::silent) co_return;
  if (head == Head::bad) {
    co_await refuse(client, "400 Bad request");
    co_return;
  }
  const auto& request = parser.get();

  // Other programs on this loopback must not ride on this command's grant.
  bool authorised = false;
  // The header may occur more than once; one matching value is enough. The scheme is compared
  // without regard to case, and substr(6) is reached only when those six characters are there.
  for (const auto& field : request) {
    if (field.name() != beast::http::field::proxy_authorization) continue;
    auto value = util::trim(field.value(), util::HTTP_SPACE);
    if (util::ascii_lower(value.substr(0, std::min<std::size_t>(6, value.size()))) == "basic ")
      authorised = authorised || same_secret(util::trim(value.substr(6), util::HTTP_SPACE), expected_auth);
  }
  if (!authorised) {
    co_await refuse(client, "407 Proxy Authentication Required");
    co_return;
  }

  std::optional<tcp::socket> upstream;
  const std::string_view target = request.target();
  if (request.method() == beast::http::verb::connect) {
    auto to = tunnel_target(target);
    if (!to) {
      co_await refuse(client, "400 Bad request");
      co_return;
    }
    if (!grant->allows_connect(to->host, to->port)) {
      // Recorded before the answer is written, so the refusal is already listed when the client
      // sees the 403.
      note(*refusals, to->host + ":" + to->port);
      co_await refuse(client, "403 Not allowed by Vireo");
      co_return;
    }
    upstream = co_await connect(ex, to->host, port_or(to->port, 443));
    if (!upstream) {
      co_await refuse(client, "502 Upstream unreachable");
      co_return;
    }
    // Sent only once the upstream is connected: after a 200 the client treats the stream as its
    // tunnel, and a 502 could no longer be told to it.
    static constexpr std::string_view OK = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [ec1, n1] =
        co_await asio::async_write(client, asio::buffer(OK), asio::as_tuple(asio::use_awaitable));
    if (ec1) co_return;
  } else if (target.starts_with("http://")) {
    auto forward = forward_target(target);
    if (!forward) {
      co_await refuse(client, "400 Bad request");
      co_return;
    }
    const Destination& to = forward->to;
    if (!grant->allows_http(to.host)) {
      note(*refusals, to.host + ":" + to.port);
      co_await refuse(client, "403 Not allowed by Vireo");
      co_return;
    }
    upstream = co_await connect(ex, to.host, port_or(to.port, 80));
    if (!upstream) {
      co_await refuse(client, "502 Upstream unreachable");
      co_return;
    }
    // The upstream gets the path form of the target in place of the absolute URL. Version 11 is
    // written as "1.1".
    std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", std::string_view(request.method_string()),
                                  forward->path, request.version() / 10, request.version() % 10);
    for (const auto& field : request) {
      // Proxy headers are meant for this hop only, and Proxy-Authorization carries the command's
      // token, which must not reach the upstream.
      if (util::ascii_lower(field.name_string()).starts_with("proxy-")) continue;
      out +=
          fmt::format("{}: {}\r\n", std::string_view(field.name_string()), std::string_view(field.value()));
    }
    out += "\r\n";
    // The rewritten head goes before any body bytes that read_head left over; the rest of the body
    // follows through pipe_both.
    early = out + early;
  } else {
    co_await refuse(client, "405 Only HTTPS through CONNECT");
    co_return;
  }
  // For a tunnel these are bytes the client sent right behind its CONNECT. They must go out before
  // pipe_both starts, or the stream would lose its beginning.
  if (!early.empty()) {
    auto [ec2, n2] =
        co_await asio::async_write(*upstream, asio::buffer(early), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
  }
  co_await pipe_both(client, *upstream);
}

asio::awaitable<void> accept_loop(std::shared_ptr<EgressProxy::Accepting> accepting,
                                  std::shared_ptr<const Grant> grant, std::shared_ptr<Refusals> refusals,
                                  std::string expected_auth) {
  for (;;) {
    auto [ec, client] = co_await accepting->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in stop() makes the pending accept fail, and that ends the loop.
    if (ec) co_return;
    asio::co_spawn(accepting->acceptor.get_executor(),
                   handle_conn(std::move(client), grant, refusals, expected_auth), asio::detached);
  }
}

}  // namespace

std::expected<EgressProxy, std::string> EgressProxy::start(asio::any_io_executor ex,
                                                           std::shared_ptr<const Grant> grant,
                                                           const platform::NetNamespace& ns) {
  auto token = util::random_hex(16);
  if (!token) return std::unexpected(token.error().message);
  // The listener belongs to the command's namespace; its upstream
  // connections, made on the engine's thread, to the host's.
  auto listener = ns.listen_loopback();
  if (!listener) return std::unexpected("egress proxy bind: " + listener.error());
  // Until assign() succeeds the descriptor belongs to this function, so each failure before that
  // closes it by hand.
  const int fd = *listener;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close() may change errno.
    const int err = errno;
    close(fd);
    return std::unexpected("egress proxy bind: " + std::string(std::strerror(err)));
  }
  const std::uint16_t port = ntohs(a.sin_port);

  EgressProxy proxy;
  proxy.accepting_ = std::make_shared<Accepting>(ex);
  boost::system::error_code ec;
  proxy.accepting_->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    return std::unexpected(ec.message());
  }
  proxy.refusals_ = std::make_shared<Refusals>();
  proxy.port_ = port;
  proxy.token_ = *token;
  // The loop gets the token in the form clients send it, the base64 of "tarn:" and the 32 hex
  // characters, so handle_conn compares without decoding.
  asio::co_spawn(
      ex,
      accept_loop(proxy.accepting_, std::move(grant), proxy.refusals_, util::encode_base64("tarn:" + *token)),
      asio::detached);
  return proxy;
}

EgressProxy::~EgressProxy() { stop(); }

void EgressProxy::stop() {
  // Empty after an earlier stop() or a move. The local object in start() is moved from and then
  // destroyed, and must not close the listener it handed over.
  if (!accepting_) return;
  boost::system::error_code ignored;
  accepting_->acceptor.close(ignored);
  accepting_.reset();
}

std::vector<std::string> EgressProxy::refusals() const {
  if (!refusals_) return {};
  std::lock_guard lock(refusals_->mu);
  // Copied under the lock, since running connections may still add to the list. stop() leaves the
  // list in place, so it can be read afterwards.
  return refusals_->list;
}

}  // namespace tarn_engine::sandbox::egress
