// The runner and the egress proxy for a user who is not root. Started as
// root, the test runs this program again under setpriv as "nobody" on a
// folder that user owns; there each network form runs a command: none, the
// task's loopback, egress through the proxy to an upstream on the host's
// loopback, and the host's network.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/sandbox/egress/host_proxy.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace unprivileged_test {
namespace {

namespace fs = std::filesystem;
namespace egress = tarn_engine::sandbox::egress;
namespace macos = tarn_engine::sandbox::macos;
using tarn_engine::permissions::EgressNetwork;
using tarn_engine::permissions::FullNetwork;
using tarn_engine::permissions::SandboxPolicy;
using tarn_engine::platform::NetNamespace;

constexpr uid_t NOBODY = 65534;
// Names the folder the run as "nobody" works in.
constexpr const char* BASE_VARIABLE = "TARN_TEST_UNPRIVILEGED_BASE";

// On the host's loopback: reads each client's request head and answers "up".
class Upstream {
 public:
  Upstream() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no upstream");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        std::string got;
        char buf[4096];
        for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0;)
          got.append(buf, static_cast<std::size_t>(n));
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nup\n";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
  }
  ~Upstream() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
  std::thread thread_;
};

// The part that runs as "nobody".
void each_form(const fs::path& base) {
  ASSERT_NE(geteuid(), 0u);
  ASSERT_TRUE(macos::available());
  fs::create_directories(base / "work");
  fs::create_directories(base / "scratch");
  macos::MacosRuntime runtime(base / "home");
  boost::asio::io_context io;
  auto ns = NetNamespace::create();
  ASSERT_TRUE(ns) << ns.error();
  // No thread of a process with others may join the user namespace.
  EXPECT_FALSE((*ns)->run_inside([] {}));
  Upstream upstream;
  const std::string to_host = fmt::format("http://127.0.0.1:{}/", upstream.port());
  const std::string loopback =
      "python3 -c \"import socket; l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(); "
      "socket.create_connection(l.getsockname(), 2); print('loopback')\"; ";
  const std::string direct = "curl -s -m 2 " + to_host + " || echo direct=$?";

  struct Case {
    std::string name;
    SandboxPolicy policy;
    bool task_net, proxy;
    std::string command, output;
  } cases[] = {
      {"none", SandboxPolicy{.read_only = true}, false, false, loopback + direct, "loopback\ndirect=7\n"},
      {"loopback", SandboxPolicy{}, true, false, loopback + direct, "loopback\ndirect=7\n"},
      {"egress", SandboxPolicy{.network = EgressNetwork{{"127.0.0.1"}, false}}, true, true,
       "curl -s --noproxy '' --proxy \"$HTTP_PROXY\" " + to_host + "; " + direct, "up\ndirect=7\n"},
      {"full", SandboxPolicy{.network = FullNetwork{}}, false, false, direct, "up\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<egress::EgressProxy> proxy;
    std::optional<macos::ProxyAddress> address;
    if (c.proxy) {
      auto grant = std::make_shared<const egress::Grant>(std::vector<std::string>{"127.0.0.1"}, false);
      auto started = egress::EgressProxy::start(io.get_executor(), grant, **ns);
      ASSERT_TRUE(started) << started.error();
      proxy.emplace(std::move(*started));
      address = macos::ProxyAddress{proxy->port(), proxy->token()};
    }
    auto scratch = macos::Scratch::create(base / "scratch");
    ASSERT_TRUE(scratch);
    std::shared_ptr<const NetNamespace> net;
    if (c.task_net) net = *ns;
    // The proxy accepts until stopped, so the run stops it.
    auto run_then_stop = [&]() -> boost::asio::awaitable<std::expected<macos::Outcome, std::string>> {
      auto outcome =
          co_await runtime.run(base / "work", c.command, c.policy, *scratch, address, 30'000, {}, net);
      if (proxy) proxy->stop();
      co_return outcome;
    };
    auto r = tarn_test::run_to_end(io, run_then_stop());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::string(r->output.begin(), r->output.end()), c.output);
    EXPECT_EQ(r->exit_code, 0);
  }
}

TEST(Unprivileged, EachNetworkFormRunsForAUserWhoIsNotRoot) {
  if (const char* base = std::getenv(BASE_VARIABLE)) return each_form(base);
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  tarn_test::TempDir dir("tarn-unprivileged", "/var/tmp/tarn-sandbox-tests");
  fs::create_directories(dir / "home");
  for (const auto& p : {dir.path(), dir / "home"}) ASSERT_EQ(lchown(p.c_str(), NOBODY, NOBODY), 0);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Login shells: keep this machine's profile out of the commands. A report
  // file asked of this run is not the other run's to write.
  const std::string command = fmt::format(
      "env -u GTEST_OUTPUT {}='{}' HOME='{}' SHELL=/usr/bin/dash setpriv --reuid={} --regid={} "
      "--clear-groups -- '{}' "
      "--gtest_filter={}.{} 2>&1",
      BASE_VARIABLE, dir.path().string(), (dir / "home").string(), NOBODY, NOBODY, self.string(),
      info->test_suite_name(), info->name());
  FILE* f = popen(command.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) output.append(buf, n);
  const int status = pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace
}  // namespace unprivileged_test
