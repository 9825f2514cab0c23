// The egress proxy program on this machine, driven by curl and by raw
// requests, inside a network namespace of the test's own: the proxy, its
// upstreams and the clients share a private loopback.
#include "tarn-engine/src/sandbox/egress/proxy_program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/sandbox/egress/grant.hpp"
#include "tests/support/grant_cases.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

// Runs the proxy program as a real child process and checks its answers and its log. For each test
// the fixture starts a Python upstream and the proxy, waits until both respond, and kills both
// afterwards. Requests go through curl, or over a bare socket where curl could not send the bytes.
// A test signs a grant, sends it as proxy credentials, then compares the status with the "refused"
// line in the proxy's log. The upstream echoes the request head it received, so a test can also
// see what the proxy passed on.
extern char** environ;

namespace proxy_program_test {
namespace {

using tarn_engine::sandbox::egress::PROXY_PROGRAM;
using tarn_engine::sandbox::egress::sign_grant;
using namespace std::chrono_literals;

// Both sides share this key: the proxy gets it as TARN_KEY and `grant` signs with it by default.
const std::string KEY(64, 'a');

constexpr const char* UPSTREAM = R"(
import socket, threading
def handle(c, port):
    data = b''
    while b'\r\n\r\n' not in data:
        d = c.recv(65536)
        if not d: break
        data += d
    body = b'port %d\n' % port + data.split(b'\r\n\r\n')[0]
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(body) + body)
    c.close()
def listening(port):
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(('::', port)); s.listen(16)
    return s
def serve(s, port):
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c, port), daemon=True).start()
# Every port listens before any answers: port 80 answering means all are up.
sockets = [(listening(p), p) for p in (80, 443, 8443)]
for s, p in sockets:
    threading.Thread(target=serve, args=(s, p), daemon=True).start()
threading.Event().wait()
)";

// Captures standard output only and drops the exit status, so a command that fails silently looks
// like an empty result. Callers that want error text add 2>&1 themselves.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Starts a program found through PATH, with standard output and error both in `out_file`. The
// pointer arrays borrow from `argv` and `env`, which are held by value and so outlive the spawn
// call.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: descriptor 2 becomes a copy of 1, which by then is the log file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  // The child keeps the test's own environment, PATH included, with the extra entries appended.
  for (char** p = environ; *p; ++p) e.push_back(*p);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Kills and reaps the child, then resets the caller's variable so that a second call does nothing.
// The check for a positive pid matters: kill with -1 would signal every process it may reach.
void end(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Polls every 20 ms, since the file may not exist yet and its writer is another process. False
// means the limit passed without the text.
bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                   std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(file) && tarn_test::read_file(file).find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The whole answer to raw request bytes, or only its first line.
std::string exchange(const std::string& bytes, bool first_line = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3128);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connection";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The proxy may answer and close before it has read an oversized request. MSG_NOSIGNAL turns
    // that into a failed send instead of a SIGPIPE that ends the test program, and the loop then
    // goes on to read the answer.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  while (true) {
    // Without `first_line`, reading ends only when the peer closes or the connection fails.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // An accepted CONNECT leaves the tunnel open, so waiting for the end of the stream could hang;
    // the status line is enough.
    if (first_line && out.find("\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

class ProxyProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs before any child is spawned, because children inherit the namespace of the thread that
    // starts them. That is how proxy, upstream and curl meet on one loopback.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "the proxy test needs its own network namespace (root)";
    // A new network namespace starts with its loopback down.
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }

  void SetUp() override {
    upstream_ = spawn({"python3", "-c", UPSTREAM}, {}, (dir_ / "upstream.log").string());
    start_proxy(KEY, "127.0.0.1");
    // Upstream ready: a direct request answers.
    ASSERT_TRUE(
        tarn_test::wait_until([] { return !sh("curl -s --noproxy '*' http://127.0.0.1:80/").empty(); },
                              tarn_test::EVENT_LIMIT, 20ms));
  }
  void TearDown() override {
    end(proxy_);
    end(upstream_);
  }

  // Replaces a running proxy, leaving the upstream alone. The old log is removed first, so a
  // "ready" from the previous process can't satisfy the wait.
  void start_proxy(const std::string& key, const std::string& allow) {
    end(proxy_);
    std::filesystem::remove(log_);
    // -u turns off Python's output buffering, so log lines reach the file as they are printed.
    proxy_ = spawn({"python3", "-u", "-c", std::string(PROXY_PROGRAM)},
                   {"TARN_ALLOW=" + allow, "TARN_KEY=" + key}, log_.string());
    ASSERT_TRUE(wait_for_text(log_, "ready\n", 30s)) << tarn_test::read_file(log_);
  }

  // The default expiry is computed at each call, ten minutes ahead. "op_v" is the command name
  // that shows up in the proxy's refusal lines.
  static std::string grant(const std::vector<std::string>& hosts, bool registries = false,
                           std::int64_t expires = std::time(nullptr) + 600,
                           const std::string& command = "op_v", const std::string& key = KEY) {
    return sign_grant(key, command, registries, hosts, expires);
  }

  // curl's status code and body through the proxy with `credentials` ("" for none).
  std::string curl(const std::string& credentials, const std::string& url, const std::string& extra = "") {
    const std::string proxy =
        credentials.empty() ? "http://127.0.0.1:3128" : "http://" + credentials + "@127.0.0.1:3128";
    // A refused tunnel shows as the CONNECT answer's code, the request's being 000.
    auto out = sh("curl -s -m 10 -w '\\n%{http_code} %{http_connect}' -x '" + proxy + "' " + extra + " '" +
                  url + "' 2>&1");
    // The last line holds two codes. A refused tunnel gives "000 403", so 403 is returned; a plain
    // request gives "200 000", so 200 is. The body stays in front, and callers test the code with
    // ends_with.
    const auto nl = out.rfind('\n');
    const auto codes = out.substr(nl + 1);
    const auto request_code = codes.substr(0, codes.find(' '));
    return out.substr(0, nl + 1) + (request_code != "000" ? request_code : codes.substr(codes.find(' ') + 1));
  }

  std::string log() const { return tarn_test::read_file(log_); }
  // Waits, as the line may land after the client has its answer. The added newline pins the end:
  // "localhost:80" can't match "localhost:8080".
  bool logged(const std::string& line) { return wait_for_text(log_, line + "\n", 3s); }

  // Declared before `log_`, whose initializer uses it.
  tarn_test::TempDir dir_{"tpx"};
  std::filesystem::path log_ = dir_ / "proxy.log";
  pid_t proxy_ = -1;
  pid_t upstream_ = -1;
};

TEST_F(ProxyProgram, UngrantedReachesNothing) {
  // -p makes curl open a CONNECT tunnel even for an http URL; without it the request is forwarded
  // as plain HTTP.
  EXPECT_TRUE(curl("", "http://localhost:443/", "-p").ends_with("403")) << log();
  // The dash stands where a valid grant's command name would be.
  EXPECT_TRUE(logged("refused - localhost:443"));
  // Not even the allow list without a signed "r".
  EXPECT_TRUE(curl("", "http://127.0.0.1:443/", "-p").ends_with("403"));
  EXPECT_TRUE(logged("refused - 127.0.0.1:443"));
  EXPECT_TRUE(curl("", "http://localhost/x").ends_with("403"));
  EXPECT_TRUE(logged("refused - localhost:80"));
  // Not Basic: the same.
  EXPECT_EQ(exchange("CONNECT localhost:443 HTTP/1.1\r\nProxy-Authorization: Bearer " + grant({"localhost"}) +
                     "\r\n\r\n"),
            "HTTP/1.1 403 Not allowed by Vireo\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(ProxyProgram, ValidGrantTunnelsAndForwards) {
  // Mixed case on purpose: the requests below spell the host in lower and upper case, and both
  // must match.
  const auto g = grant({"LocalHost", "::1"});
  const auto tunnel = curl(g, "http://localhost:443/in-tunnel", "-p");
  EXPECT_NE(tunnel.find("port 443\nGET /in-tunnel HTTP/1.1"), std::string::npos) << tunnel;
  EXPECT_TRUE(tunnel.ends_with("200"));
  // Bracketed IPv6 is tested and logged without its brackets.
  EXPECT_TRUE(curl(g, "http://[::1]:443/", "-p").ends_with("200"));
  // A named host opens a tunnel on 443 but not on 8443, while the plain request to 8443 further
  // down passes.
  EXPECT_TRUE(curl(g, "http://[::1]:8443/", "-p").ends_with("403"));
  EXPECT_TRUE(logged("refused op_v ::1:8443"));
  EXPECT_TRUE(curl(g, "http://localhost:8443/", "-p").ends_with("403"));
  EXPECT_TRUE(logged("refused op_v localhost:8443"));

  // Plain HTTP: the path as sent, proxy headers dropped, the others in order.
  const auto plain =
      curl(g, "http://LOCALHOST", "-H 'X-One: 1' -H 'Proxy-Connection: keep-alive' -H 'X-Two: 2'");
  EXPECT_NE(plain.find("port 80\nGET / HTTP/1.1\r\n"), std::string::npos) << plain;
  // Leaving out the first letter catches both "Proxy-" and "proxy-", including the credentials
  // curl itself sends.
  EXPECT_EQ(plain.find("roxy-"), std::string::npos) << plain;
  EXPECT_LT(plain.find("X-One: 1"), plain.find("X-Two: 2"));
  const auto other_port = curl(g, "http://localhost:8443/p?q=1");
  EXPECT_NE(other_port.find("port 8443\nGET /p?q=1 HTTP/1.1"), std::string::npos) << other_port;
  // Same machine as localhost, yet refused: the decision goes by the host as written, not by the
  // address it resolves to.
  EXPECT_TRUE(curl(g, "http://127.0.0.1/").ends_with("403"));
  EXPECT_TRUE(logged("refused op_v 127.0.0.1:80"));
}

TEST_F(ProxyProgram, BadAndExpiredGrantsReachNothing) {
  auto g = grant({"localhost"});
  auto tampered = g;
  // Picks a different character whatever the last one was, so the tampered grant never equals the
  // original.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const std::vector<std::string> bad = {
      tampered,
      grant({"localhost"}, false, std::time(nullptr) - 1),
      grant({"localhost"}, false, std::time(nullptr) + 600, "op_v", std::string(64, 'b')),
      "not base64 at all",
      "bm90anNvbg:" + tarn_engine::sandbox::egress::hmac_sha256_hex(KEY, "bm90anNvbg"),
  };
  // An entry with spaces can't go into curl's proxy URL, so it is sent raw. Hence the two forms of
  // the check: curl's result ends with the code, the raw answer starts with it.
  for (const auto& b : bad) {
    const auto got =
        b.find(' ') != std::string::npos
            ? exchange("GET http://localhost/ HTTP/1.1\r\nProxy-Authorization: Basic " + b + "\r\n\r\n")
            : curl(b, "http://localhost/");
    EXPECT_TRUE(got.ends_with("403") || got.starts_with("HTTP/1.1 403 ")) << b << ": " << got;
  }
  // A question mark means credentials came but were not accepted, unlike the dash for none.
  EXPECT_TRUE(logged("refused ? localhost:80"));
  // The command name inside a rejected grant must not reach the log.
  EXPECT_EQ(log().find("refused op_v"), std::string::npos) << log();
}

TEST_F(ProxyProgram, AnyHostAndRegistries) {
  const auto any = grant({"*"});
  // Unlike a named host, "*" also opens tunnels on ports other than 443.
  EXPECT_TRUE(curl(any, "http://127.0.0.1:8443/", "-p").ends_with("200"));
  EXPECT_TRUE(curl(any, "http://127.0.0.1:8443/").ends_with("200"));
  // The allow list (here 127.0.0.1) opens on 443 only, under a signed "r".
  const auto reg = grant({}, true);
  EXPECT_TRUE(curl(reg, "http://127.0.0.1:443/", "-p").ends_with("200"));
  EXPECT_TRUE(curl(reg, "http://127.0.0.1:80/", "-p").ends_with("403"));
  // Right host and port, but not a tunnel: the allow list covers CONNECT alone.
  EXPECT_TRUE(curl(reg, "http://127.0.0.1:443/").ends_with("403"));
  EXPECT_TRUE(curl(reg, "http://localhost:443/", "-p").ends_with("403"));
}

TEST_F(ProxyProgram, MalformedRequests) {
  const std::string bad = "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(exchange("GET /\r\n\r\n"), bad);
  EXPECT_EQ(exchange("GET https://localhost/ HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Only HTTPS through CONNECT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchange("GET http://localhost/ HTTP/1.1\r\n" + std::string(70000, 'h') + "\r\n\r\n"), bad);
  std::string many = "GET http://localhost/ HTTP/1.1\r\n";
  // Each line is short, 44 to 47 bytes, but together they come to about 93 KB, so this tests the
  // size of the whole head, not of one line.
  for (int i = 0; i < 2000; ++i)
    many += "X-Filler-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
  EXPECT_EQ(exchange(many + "\r\n"), bad);
  // Nothing of these is a refusal line.
  EXPECT_EQ(log(), "ready\n");
}

TEST_F(ProxyProgram, EmptyKeyTreatsEveryRequestAsUngranted) {
  start_proxy("", "127.0.0.1");
  EXPECT_TRUE(curl(grant({"localhost"}, true, std::time(nullptr) + 600, "op_v", ""), "http://localhost/")
                  .ends_with("403"));
  // A dash, not a question mark: the credentials sent are treated as if there were none.
  EXPECT_TRUE(logged("refused - localhost:80"));
}

// The grant cases the host proxy answers alike.
TEST_F(ProxyProgram, DecidesTheSharedGrantCases) {
  // One proxy serves all the cases, so its log collects their refusals for the count at the end.
  for (const auto& c : tarn_test::grant_cases()) {
    SCOPED_TRACE(c.request_line);
    const std::string credentials = tarn_test::basic_credentials(grant(c.hosts, c.registries));
    const std::string code = tarn_test::status_code(exchange(
        c.request_line + " HTTP/1.1\r\nProxy-Authorization: Basic " + credentials + "\r\n\r\n", true));
    EXPECT_EQ(code, c.passes ? "200" : "403");
    if (!c.noted.empty()) {
      EXPECT_TRUE(logged("refused op_v " + c.noted)) << log();
    }
  }
  // Nothing else was refused.
  std::size_t refused = 0;
  // Moving `at` one past each match finds the next one. The count is settled by now, because the
  // loop above waited for each expected line.
  for (std::size_t at = 0; (at = log().find("refused ", at)) != std::string::npos; ++at) ++refused;
  std::size_t noted = 0;
  for (const auto& c : tarn_test::grant_cases()) noted += !c.noted.empty();
  EXPECT_EQ(refused, noted) << log();
}

}  // namespace
}  // namespace proxy_program_test
