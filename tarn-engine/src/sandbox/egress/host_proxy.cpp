#include "tarn-engine/src/sandbox/egress/host_proxy.hpp"

#include <arpa/inet.h>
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
#include <cerrno>
#include <charconv>
#include <cstring>

#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::sandbox::egress {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct EgressProxy::Accepting {
  explicit Accepting(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

void note(Refusals& refusals, const std::string& destination) {
  std::lock_guard lock(refusals.mu);
  if (std::find(refusals.list.begin(), refusals.list.end(), destination) != refusals.list.end()) return;
  if (refusals.list.size() < MAX_REFUSALS) refusals.list.push_back(destination);
}

namespace {

constexpr auto LINE_WAIT = 30s;
constexpr auto CONNECT_WAIT = 20s;

std::string base64(std::string_view in) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Reads the request head line by line, each line within 30 seconds.
class HeadReader {
 public:
  explicit HeadReader(tcp::socket& s) : s_(s) {}
  enum class Got { line, eof, late, error, too_long };

  asio::awaitable<Got> next(std::string& line) {
    asio::steady_timer timer(s_.get_executor(), LINE_WAIT);
    for (;;) {
      auto nl = data_.find('\n', pos_);
      if (nl != std::string::npos) {
        line = data_.substr(pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        co_return Got::line;
      }
      if (data_.size() >= MAX_REQUEST_HEAD) co_return Got::too_long;
      char chunk[8192];
      std::size_t room = std::min(sizeof chunk, MAX_REQUEST_HEAD - data_.size());
      auto got =
          co_await (s_.async_read_some(asio::buffer(chunk, room), asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) co_return Got::late;
      auto [ec, n] = std::get<0>(got);
      if (ec == asio::error::eof) co_return Got::eof;
      if (ec) co_return Got::error;
      data_.append(chunk, n);
    }
  }
  // What was read past the head.
  std::string rest() const { return data_.substr(pos_); }

 private:
  tcp::socket& s_;
  std::string data_;
  std::size_t pos_ = 0;
};

asio::awaitable<void> refuse(tcp::socket& client, std::string_view status) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (status.starts_with("407")) text += "Proxy-Authenticate: Basic realm=\"tarn\"\r\n";
  text += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::optional<tcp::socket>> connect(asio::any_io_executor ex, std::string host,
                                                    std::uint16_t port) {
  tcp::resolver resolver(ex);
  tcp::socket upstream(ex);
  asio::steady_timer timer(ex, CONNECT_WAIT);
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
      auto [wec, w] =
          co_await asio::async_write(to, asio::buffer(chunk, n), asio::as_tuple(asio::use_awaitable));
      if (!wec) continue;
    }
    from.shutdown(tcp::socket::shutdown_both, ignored);
    to.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> pipe_both(tcp::socket& client, tcp::socket& upstream) {
  co_await (copy(client, upstream) && copy(upstream, client));
}

std::uint16_t port_or(std::string_view text, std::uint16_t fallback) {
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : fallback;
}

asio::awaitable<void> handle_conn(tcp::socket client, std::shared_ptr<const Grant> grant,
                                  std::shared_ptr<Refusals> refusals, std::string expected_auth) {
  auto ex = client.get_executor();
  HeadReader reader(client);
  std::string request_line;
  auto got = co_await reader.next(request_line);
  if (got == HeadReader::Got::too_long) {
    co_await refuse(client, "400 Bad request");
    co_return;
  }
  if (got != HeadReader::Got::line) co_return;
  std::vector<std::string> headers;
  for (;;) {
    std::string line;
    auto g = co_await reader.next(line);
    if (g == HeadReader::Got::too_long) {
      co_await refuse(client, "400 Bad request");
      co_return;
    }
    if (g == HeadReader::Got::error) co_return;
    if (g != HeadReader::Got::line || line == "\n" || line == "\r\n") break;
    headers.push_back(std::move(line));
  }
  std::string early = reader.rest();

  std::vector<std::string> words;
  for (std::size_t i = 0; i < request_line.size();) {
    while (i < request_line.size() && std::isspace(static_cast<unsigned char>(request_line[i]))) ++i;
    std::size_t j = i;
    while (j < request_line.size() && !std::isspace(static_cast<unsigned char>(request_line[j]))) ++j;
    if (j > i) words.push_back(request_line.substr(i, j - i));
    i = j;
  }
  if (words.size() < 3) {
    co_await refuse(client, "400 Bad request");
    co_return;
  }

  // Other programs on this loopback must not ride on this command's grant.
  bool authorised = false;
  for (const auto& h : headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos || lower(trim(h.substr(0, colon))) != "proxy-authorization") continue;
    auto value = trim(std::string_view(h).substr(colon + 1));
    if (lower(value.substr(0, std::min<std::size_t>(6, value.size()))) == "basic ")
      authorised = authorised || same_secret(trim(value.substr(6)), expected_auth);
  }
  if (!authorised) {
    co_await refuse(client, "407 Proxy Authentication Required");
    co_return;
  }

  std::optional<tcp::socket> upstream;
  if (words[0] == "CONNECT") {
    std::string target = words[1];
    auto colon = target.rfind(':');
    std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : target.substr(colon + 1);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
    host = lower(host);
    if (!grant->allows_connect(host, port)) {
      note(*refusals, host + ":" + port);
      {
        co_await refuse(client, "403 Not allowed by Vireo");
        co_return;
      }
    }
    upstream = co_await connect(ex, host, port_or(port, 443));
    if (!upstream) {
      co_await refuse(client, "502 Upstream unreachable");
      co_return;
    }
    static constexpr std::string_view OK = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [ec1, n1] =
        co_await asio::async_write(client, asio::buffer(OK), asio::as_tuple(asio::use_awaitable));
    if (ec1) co_return;
  } else if (words[1].starts_with("http://")) {
    std::string rest = words[1].substr(7);
    auto slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);
    auto colon = authority.rfind(':');
    std::string host = lower(colon == std::string::npos ? authority : authority.substr(0, colon));
    std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    if (!grant->allows_http(host)) {
      note(*refusals, host + ":" + port);
      {
        co_await refuse(client, "403 Not allowed by Vireo");
        co_return;
      }
    }
    upstream = co_await connect(ex, host, port_or(port, 80));
    if (!upstream) {
      co_await refuse(client, "502 Upstream unreachable");
      co_return;
    }
    std::string head = words[0] + " " + path + " " + words[2] + "\r\n";
    for (const auto& h : headers)
      if (!lower(h).starts_with("proxy-")) head += h;
    head += "\r\n";
    early = head + early;
  } else {
    {
      co_await refuse(client, "405 Only HTTPS through CONNECT");
      co_return;
    }
  }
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
  int fd = -1, err = 0;
  std::uint16_t port = 0;
  // The listener belongs to the command's namespace; its upstream
  // connections, made on the engine's thread, to the host's.
  bool joined = ns.run_inside([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return void(err = errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      err = errno;
      close(fd);
      fd = -1;
      return;
    }
    port = ntohs(a.sin_port);
  });
  if (!joined) return std::unexpected("egress proxy bind: could not enter the command's network");
  if (fd < 0) return std::unexpected("egress proxy bind: " + std::string(std::strerror(err)));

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
  asio::co_spawn(ex,
                 accept_loop(proxy.accepting_, std::move(grant), proxy.refusals_, base64("tarn:" + *token)),
                 asio::detached);
  return proxy;
}

EgressProxy::~EgressProxy() { stop(); }

void EgressProxy::stop() {
  if (!accepting_) return;
  boost::system::error_code ignored;
  accepting_->acceptor.close(ignored);
  accepting_.reset();
}

std::vector<std::string> EgressProxy::refusals() const {
  if (!refusals_) return {};
  std::lock_guard lock(refusals_->mu);
  return refusals_->list;
}

}  // namespace tarn_engine::sandbox::egress
