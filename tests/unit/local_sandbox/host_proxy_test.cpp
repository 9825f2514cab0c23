// The host egress proxy of one command: raw clients inside the command's
// loopback namespace for the request forms, and curl through the sandbox for
// the whole road (its proxy variables carry the token).
#include "tarn-engine/src/sandbox/egress/host_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <thread>

#include "tests/support/grant_cases.hpp"
#include "tests/unit/local_sandbox/sandbox_fixture.hpp"

namespace host_proxy_test {
namespace {

namespace egress = tarn_engine::sandbox::egress;
using tarn_engine::platform::NetNamespace;

// Connects to 127.0.0.1:port (inside `ns` when given), sends (then shuts its
// writing side when `half_close`), and reads until the peer closes, or only
// the first line when `first_line`.
std::string exchange(const NetNamespace* ns, int port, const std::string& bytes, bool half_close = false,
                     bool first_line = false) {
  // The socket has to be created inside the lambda, since on Linux a socket belongs to the network
  // namespace of the thread that made it. The descriptor is kept out here so the rest of the
  // exchange can run outside the namespace.
  int fd = -1;
  auto open = [&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  };
  if (ns)
    ns->run_inside(open);
  else
    open();
  // No HTTP answer looks like this marker, so a test can tell a failed connect from a peer that
  // closed without sending anything.
  if (fd < 0) return "<refused>";
  // A send may take only part of a long head. MSG_NOSIGNAL turns a peer that already closed into
  // an error instead of a SIGPIPE that would end the test program, and the answer is still read
  // after such a break.
  for (std::size_t off = 0; off < bytes.size();) {
    auto n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  if (half_close) shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  // Each recv waits at most 10 seconds. On a timeout recv gives -1, the loop ends and what arrived
  // so far is returned, so a peer that hangs shows as a failed comparison and not as a stuck test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
    // The whole chunk has been appended by now, so the result may hold more than the first line.
    if (first_line && got.find("\r\n") != std::string::npos) break;
  }
  close(fd);
  return got;
}

// A host-loopback upstream that records what it received (until a blank line,
// `want` bytes, or with `until_end` the client's end of input) and answers
// "HTTP/1.0 200 OK ... up".
class Upstream {
 public:
  // The port is left at 0 for the kernel to choose and read back with getsockname. Listening
  // starts before the thread does, so a client can connect as soon as the constructor returns.
  explicit Upstream(std::size_t want = 0, bool until_end = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves a single connection, so a test needs a new Upstream for each request it
    // expects to arrive. It writes received_ without a lock; readers must join the thread first,
    // as received() does.
    thread_ = std::thread([this, want, until_end] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
        received_.append(buf, static_cast<std::size_t>(n));
        // Neither a blank line nor a byte count ends the read in this mode: the reply goes out
        // only once recv returns 0, which takes the client's end of input, or an error.
        if (until_end) continue;
        if (want ? received_.size() >= want : received_.find("\r\n\r\n") != std::string::npos) break;
      }
      const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nup";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    });
  }
  ~Upstream() {
    // Shutting the listening socket wakes an accept that no client ever answered, so the join
    // can't hang on it. The descriptor is closed only after the join, while nothing else can still
    // use its number.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Once the exchange is over.
  const std::string& received() {
    // This ends the listening but leaves a connection already accepted alone, so the join waits
    // for that exchange to finish. A second call finds nothing to join and returns the same bytes.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::string received_;
  std::thread thread_;
};

// The proxies run on io_ in a background thread, while the test thread plays the client with
// blocking socket calls. Every proxy a test starts listens in the one namespace ns_.
class HostProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetNamespace::create();
    ASSERT_TRUE(made) << made.error();
    ns_ = *made;
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The order matters: the guard and stop() let run() return, the join makes sure no handler is
    // still running, and only then are the proxies those handlers use destroyed.
    guard_.reset();
    io_.stop();
    thread_.join();
    proxies_.clear();
  }
  egress::EgressProxy& start(std::vector<std::string> hosts, bool registries) {
    auto grant = std::make_shared<const egress::Grant>(hosts, registries);
    auto p = egress::EgressProxy::start(io_.get_executor(), grant, *ns_);
    EXPECT_TRUE(p) << p.error();
    // Held by pointer so that a reference returned earlier stays valid when the vector grows; a
    // test may use two proxies at once.
    proxies_.push_back(std::make_unique<egress::EgressProxy>(std::move(*p)));
    return *proxies_.back();
  }
  // With a token of 32 characters the input is 37 bytes and the result 52 characters. -w0 keeps it
  // free of line breaks, which would otherwise end up inside the header.
  static std::string auth(const egress::EgressProxy& p) {
    // base64 of "tarn:" + the token, made by the system's own tool.
    std::string cmd = "printf 'tarn:" + p.token() + "' | base64 -w0";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return "Proxy-Authorization: Basic " + out + "\r\n";
  }
  std::string ask(const egress::EgressProxy& p, const std::string& bytes, bool half_close = false,
                  bool first_line = false) {
    return exchange(ns_.get(), p.port(), bytes, half_close, first_line);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<NetNamespace> ns_;
  std::vector<std::unique_ptr<egress::EgressProxy>> proxies_;
};

constexpr const char* R403 =
    "HTTP/1.1 403 Not allowed by Vireo\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(HostProxy, TakesOnlyClientsWithItsToken) {
  auto& p = start({"*"}, false);
  auto& other = start({"*"}, false);
  EXPECT_EQ(p.token().size(), 32u);
  EXPECT_NE(p.token(), other.token());
  // In turn: no credentials, another proxy's valid credentials, and the right token under the
  // wrong scheme.
  for (std::string head :
       {std::string(""), auth(other), std::string("Proxy-Authorization: Bearer ") + p.token() + "\r\n"}) {
    auto r = ask(p, "CONNECT example.com:443 HTTP/1.1\r\n" + head + "\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << r;
  }
  // The list is for destinations the grant lacks; a client turned away for its token adds nothing
  // to it.
  EXPECT_TRUE(p.refusals().empty());
  // Not on the host's loopback at all.
  EXPECT_EQ(exchange(nullptr, p.port(), "x"), "<refused>");
}

TEST_F(HostProxy, RefusesMalformedAndOverlongHeads) {
  auto& p = start({"*"}, false);
  // No token is sent here, yet the answer is 400 and not 407: a request line that can't be parsed
  // is refused before the credentials matter.
  EXPECT_EQ(ask(p, "CONNECT x\r\n\r\n"),
            "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The token and the request line are good, so the length of the head is what gets it refused.
  std::string big = "GET http://a/ HTTP/1.1\r\n" + auth(p) + "X: " + std::string(70'000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(ask(p, big).starts_with("HTTP/1.1 400 Bad request\r\n"));
  // A plain path names no upstream, and an https URL would have the proxy itself speak TLS; both
  // get 405 even with a valid token.
  for (const char* line : {"GET / HTTP/1.1\r\n", "GET https://a/ HTTP/1.1\r\n"})
    EXPECT_TRUE(ask(p, std::string(line) + auth(p) + "\r\n")
                    .starts_with("HTTP/1.1 405 Only HTTPS through CONNECT\r\n"));
}

// Heads that are no sound HTTP go nowhere, even under an any-host grant:
// framing an upstream could read apart from the proxy, lines that are no
// header, a protocol that is not HTTP, a tunnel target that is no host and port.
TEST_F(HostProxy, RefusesHeadsThatAreNoSoundHttp) {
  auto& p = start({"*"}, false);
  Upstream up;
  const std::string at = "127.0.0.1:" + std::to_string(up.port());
  // Each head carries the token and names a live upstream, so neither a 407 nor a 502 can hide a
  // head that was let through.
  const std::vector<std::string> heads = {
      "POST http://" + at + "/ HTTP/1.1\r\n" + auth(p) +
          "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET http://" + at + "/ HTTP/1.1\r\n" + auth(p) + "no colon here\r\n\r\n",
      "GET http://" + at + "/ HTTP/1.1\r\n" + auth(p) + "Bad Name: x\r\n\r\n",
      "GET http://" + at + "/ HTTX/1.1\r\n" + auth(p) + "\r\n",
      "CONNECT " + at + "x HTTP/1.1\r\n" + auth(p) + "\r\n",
  };
  for (const auto& head : heads)
    EXPECT_TRUE(ask(p, head).starts_with("HTTP/1.1 400 Bad request\r\n")) << head;
  EXPECT_EQ(up.received(), "");
}

TEST_F(HostProxy, RefusesAndNotesDestinationsTheGrantLacks) {
  auto& p = start({"example.com"}, true);
  EXPECT_EQ(ask(p, "CONNECT [::1]:443 HTTP/1.1\r\n" + auth(p) + "\r\n"), R403);
  EXPECT_EQ(ask(p, "CONNECT EXAMPLE.com:8443 HTTP/1.1\r\n" + auth(p) + "\r\n"), R403);
  EXPECT_EQ(ask(p, "CONNECT other.org HTTP/1.1\r\n" + auth(p) + "\r\n"), R403);
  EXPECT_EQ(ask(p, "GET http://Other.org:8080/x HTTP/1.1\r\n" + auth(p) + "\r\n"), R403);
  EXPECT_EQ(ask(p, "CONNECT other.org HTTP/1.1\r\n" + auth(p) + "\r\n"), R403);
  // Five refusals leave four entries in the order first asked: the repeated other.org is noted
  // once. Names are in lower case, the IPv6 brackets are gone, and a CONNECT without a port keeps
  // its colon with nothing after it. example.com is granted, but not on port 8443.
  EXPECT_EQ(p.refusals(),
            (std::vector<std::string>{"::1:443", "example.com:8443", "other.org:", "other.org:8080"}));

  egress::Refusals r;
  // The 150 calls give 120 different names, h0 to h119, then repeat h0 to h29. With h99 last, the
  // first 100 are kept and later ones are dropped rather than pushing out older ones.
  for (int i = 0; i < 150; ++i) egress::note(r, "h" + std::to_string(i % 120) + ":443");
  EXPECT_EQ(r.list.size(), egress::MAX_REFUSALS);
  EXPECT_EQ(r.list.back(), "h99:443");
}

TEST_F(HostProxy, ForwardsPlainHttpWithoutProxyHeaders) {
  Upstream up;
  auto& p = start({"localhost"}, false);
  auto r =
      ask(p, "GET http://LocalHost:" + std::to_string(up.port()) + "/a/b HTTP/1.0\r\nHost: LocalHost\r\n" +
                 auth(p) + "PROXY-Connection: keep-alive\r\nAccept: */*\r\n\r\n");
  EXPECT_TRUE(r.ends_with("\r\n\r\nup")) << r;
  // The absolute URL becomes a path, and both proxy headers go whatever their case. The version,
  // the Host value and the other header pass unchanged.
  EXPECT_EQ(up.received(), "GET /a/b HTTP/1.0\r\nHost: LocalHost\r\nAccept: */*\r\n\r\n");

  // A URL without a path must still be sent on as "/".
  Upstream root;
  ask(p, "GET http://localhost:" + std::to_string(root.port()) + " HTTP/1.1\r\n" + auth(p) + "\r\n");
  EXPECT_TRUE(root.received().starts_with("GET / HTTP/1.1\r\n")) << root.received();
}

TEST_F(HostProxy, TunnelsConnectWithTheEarlyBytesFirst) {
  // The early bytes contain no blank line, so the upstream answers after counting 10 bytes, the
  // length of "early-byte".
  Upstream up(10);
  auto& p = start({"*"}, false);
  auto r =
      ask(p, "CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n" + auth(p) + "\r\nearly-byte");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.0 200 OK")) << r;
  EXPECT_EQ(up.received(), "early-byte");
  // Nothing listens on port 1.
  EXPECT_TRUE(ask(p, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n" + auth(p) + "\r\n")
                  .starts_with("HTTP/1.1 502 Upstream unreachable"));
  // An unreachable upstream is no refusal: the grant allowed it, so it isn't noted.
  EXPECT_TRUE(p.refusals().empty());
}

// A client that shuts its writing side after the request still gets the
// answer, which this upstream sends only once it has seen that end.
TEST_F(HostProxy, AnswersAClientThatHalfClosedAfterItsRequest) {
  auto& p = start({"*"}, false);
  {
    // The proxy must pass the client's end on and still keep the way back open. Closing both sides
    // at that end would lose the answer, and not passing it on would leave the upstream waiting.
    Upstream up(0, true);
    const std::string target = "127.0.0.1:" + std::to_string(up.port());
    auto r =
        ask(p, "GET http://" + target + "/x HTTP/1.1\r\nHost: " + target + "\r\n" + auth(p) + "\r\n", true);
    EXPECT_TRUE(r.ends_with("\r\n\r\nup")) << r;
    EXPECT_EQ(up.received(), "GET /x HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  }
  {
    Upstream up(0, true);
    auto r = ask(p, "CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n" + auth(p) + "\r\nping",
                 true);
    EXPECT_EQ(r, "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nup");
    EXPECT_EQ(up.received(), "ping");
  }
}

// The grant cases the proxy program answers alike.
TEST_F(HostProxy, DecidesTheSharedGrantCases) {
  for (const auto& c : tarn_test::grant_cases()) {
    SCOPED_TRACE(c.request_line);
    // A new proxy for each case, so its list of refusals starts empty.
    auto& p = start(c.hosts, c.registries);
    // Reading stops after the status line, since a tunnel that was opened could otherwise stay
    // open until the receive timeout.
    const std::string code =
        tarn_test::status_code(ask(p, c.request_line + " HTTP/1.1\r\n" + auth(p) + "\r\n", false, true));
    if (c.passes) {
      // Only the grant's decision is tested, so a 502 from an upstream that can't be reached
      // counts as passed too.
      EXPECT_TRUE(code == "200" || code == "502") << code;
    } else {
      EXPECT_EQ(code, "403");
    }
    EXPECT_EQ(p.refusals(), c.noted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.noted});
  }
}

// The whole road: a sandboxed curl with the command's proxy variables reaches
// an openssl TLS server on the host's loopback through CONNECT, and without
// the variables' credentials it is turned away.
class ProxiedCommand : public tarn_test::SandboxTest {};

TEST_F(ProxiedCommand, CurlThroughTheProxyToOpensslOnTheHost) {
  auto key = data_ / "key.pem", cert = data_ / "cert.pem";
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout '" +
                     key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  int port = 0;
  {
    // The server needs a port number on its command line, so the kernel picks a free one here and
    // the socket is closed again before the server starts.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  // The server's own output is discarded, so the pid echoed by the shell is all the pipe carries.
  // The test needs that pid to end the server later.
  std::string server = "openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -key '" +
                       key.string() + "' -cert '" + cert.string() +
                       "' -www </dev/null >/dev/null 2>&1 & echo $!";
  FILE* f = popen(server.c_str(), "r");
  int pid = 0;
  ASSERT_EQ(fscanf(f, "%d", &pid), 1);
  pclose(f);
  auto ns = NetNamespace::create();
  ASSERT_TRUE(ns);
  auto grant = std::make_shared<const egress::Grant>(std::vector<std::string>{"*"}, false);
  // The proxy listens in the same namespace the command is run in below, and works on io_, the
  // context that run_to_end drives, so it can serve while the command runs.
  auto proxy = egress::EgressProxy::start(io_.get_executor(), grant, **ns);
  ASSERT_TRUE(proxy);
  tarn_engine::sandbox::macos::ProxyAddress address{proxy->port(), proxy->token()};
  tarn_engine::permissions::SandboxPolicy policy{tarn_engine::permissions::EgressNetwork{{"*"}, false},
                                                 false};
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // Waits for the server to come up: up to 50 tries with 0.1 seconds between them, about 5 seconds
  // of sleep. The pages fetched here are thrown away, so they don't add to the output compared at
  // the end.
  std::string retry = "for i in $(seq 50); do curl -sk -o /dev/null --noproxy '' --proxy \"$HTTPS_PROXY\" " +
                      url + " && break; sleep 0.1; done; ";
  std::string command =
      retry + "curl -sk --noproxy '' --proxy \"$HTTPS_PROXY\" " + url +
      " | grep -c '<HTML>'; curl -sk --noproxy '' --proxy http://127.0.0.1:" + std::to_string(proxy->port()) +
      " " + url + "; echo curl=$?; curl -s -m 3 " + url + " >/dev/null; echo direct=$?";
  auto scratch = tarn_engine::sandbox::macos::Scratch::create(data_ / "macos-sandbox");
  ASSERT_TRUE(scratch);
  // The proxy keeps accepting until stopped, so the run stops it.
  auto run_then_stop =
      [&]() -> boost::asio::awaitable<std::expected<tarn_engine::sandbox::macos::Outcome, std::string>> {
    // The lambda's captures live in run_then_stop, not in the coroutine, so that object has to
    // outlast the run; calling a temporary lambda here would leave the references dangling after
    // the first suspension.
    auto outcome = co_await runtime_.run(work(), command, policy, *scratch, address, 30'000, {}, *ns);
    proxy->stop();
    co_return outcome;
  };
  tarn_test::SandboxRun r{tarn_test::run_to_end(io_, run_then_stop())};
  ::kill(pid, SIGKILL);
  // One page through the tunnel; 407 without the token (curl 56); no direct way to the host (7).
  EXPECT_EQ(r.out(), "1\ncurl=56\ndirect=7\n");
}

}  // namespace
}  // namespace host_proxy_test
