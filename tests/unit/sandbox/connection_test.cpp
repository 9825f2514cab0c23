/*
 * Checks which socket paths are tried for Docker and what connecting through them reports. The
 * environment feeds socket_candidates, whose whole ordered list is compared; DockerConnection then
 * gets either explicit paths or none, in which case DOCKER_HOST decides. Most connection checks go
 * through connect_with, which makes a new connection for one attempt and reduces the outcome to
 * plain values. The last test holds one connection itself, because it is about what several
 * callers share. Environment variables belong to the whole process, so they are changed just for a
 * scope and put back.
 */
#include "tarn-engine/src/sandbox/docker/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace connection_test {
namespace {

using tarn_engine::sandbox::docker::DockerConnection;
using tarn_engine::sandbox::docker::socket_candidates;
using tarn_test::FakeDocker;

// Sets one environment variable for a scope and restores it at the end. No value means unset,
// which is a different case from set but blank.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv and unsetenv may invalidate the
    // pointer getenv returned. If there was none, old_ stays empty and the destructor unsets the
    // variable again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SocketCandidates, FromTheEnvironment) {
  // Order counts, because the vectors are compared element by element: two paths under the home
  // directory, the system socket, two under the runtime directory, then the desktop one.
  const std::vector<std::string> defaults = {
      "/h/.docker/run/docker.sock", "/h/.colima/default/docker.sock", "/var/run/docker.sock",
      "/run/user/7/docker.sock",    "/run/user/7/podman/podman.sock", "/h/.docker/desktop/docker.sock"};
  const std::vector<std::string> no_runtime = {"/h/.docker/run/docker.sock", "/h/.colima/default/docker.sock",
                                               "/var/run/docker.sock", "/h/.docker/desktop/docker.sock"};
  const struct {
    std::optional<std::string> docker_host;
    std::optional<std::string> home;
    std::optional<std::string> runtime;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, "/h", "/run/user/7", defaults},
      {"   ", "/h", "/run/user/7", defaults},
      {"", "/h", "/run/user/7", defaults},
      {"unix:///run/d.sock", "/h", "/run/user/7", {"/run/d.sock"}},
      {"unix://", "/h", "/run/user/7", {""}},
      {" unix:///run/d.sock", "/h", "/run/user/7", {}},
      {"tcp://127.0.0.1:2375", "/h", "/run/user/7", {}},
      {"npipe:////./pipe/docker", "/h", "/run/user/7", {"//./pipe/docker"}},
      {"npipe://", "/h", "/run/user/7", {}},
      {"\xff\xfe", "/h", "/run/user/7", defaults},
      {std::nullopt, "/h", std::nullopt, no_runtime},
      {std::nullopt, "/h", "", no_runtime},
      {std::nullopt, "/h", "\xff", no_runtime},
      {std::nullopt, std::nullopt, std::nullopt, {"/var/run/docker.sock"}},
      {std::nullopt, std::nullopt, "/r", {"/var/run/docker.sock", "/r/docker.sock", "/r/podman/podman.sock"}},
  };
  for (const auto& c : cases) {
    Env host("DOCKER_HOST", c.docker_host);
    Env home("HOME", c.home);
    Env runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(socket_candidates(), c.expected)
        << c.docker_host.value_or("(unset)") << " " << c.runtime.value_or("(unset)");
  }
}

// On failure just the message is filled, on success just the socket.
struct Attempt {
  bool ok = false;
  std::string message;
  std::string socket;
};

// Makes one attempt on a connection of its own, so nothing kept from an earlier attempt can affect
// the result. Passing no list differs from passing an empty one: the first lets the environment
// decide, the second leaves nothing to try.
Attempt connect_with(std::optional<std::vector<std::string>> sockets) {
  boost::asio::io_context io;
  DockerConnection connection(std::move(sockets), "inst_test");
  // The coroutine reaches its captures through the lambda object, so the lambda has a name and
  // lives until run_async returns.
  auto run = [&]() -> boost::asio::awaitable<Attempt> {
    auto r = co_await connection.sandbox();
    if (!r) {
      // Checked here for all failures alike, so the tests below need to compare just the message.
      EXPECT_EQ(r.error().code, tarn_engine::error::ErrorCode::SandboxUnavailable);
      EXPECT_EQ(r.error().retry_class, tarn_engine::error::RetryClass::USER_ACTION);
      co_return Attempt{false, r.error().message, {}};
    }
    co_return Attempt{true, {}, (*r)->socket()};
  };
  return tarn_test::run_async(io, run(), std::chrono::seconds(60));
}

// Failures as the connection reports them; the message is the last
// candidate's that existed.
TEST(DockerConnection, FailuresAndFallback) {
  tarn_test::TempDir dir("tdc");
  const std::string missing = (dir / "missing.sock").string();
  FakeDocker windows((dir / "w.sock").string(), FakeDocker::Mode::Answers, "1.41", "windows");
  FakeDocker old((dir / "o.sock").string(), FakeDocker::Mode::Answers, "1.40");
  FakeDocker garbage((dir / "g.sock").string(), FakeDocker::Mode::Garbage);
  FakeDocker silent((dir / "s.sock").string(), FakeDocker::Mode::Silent);
  FakeDocker good((dir / "ok.sock").string(), FakeDocker::Mode::Answers, "1.47");
  // A socket file nobody listens on.
  const std::string dead = (dir / "dead.sock").string();
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The last byte stays zero from the initialisation and ends the string. A path too long for
    // sun_path would be cut, and the file would then not be at the path the test tries.
    std::strncpy(addr.sun_path, dead.c_str(), sizeof addr.sun_path - 1);
    // bind creates the file and closing the descriptor does not remove it. The path therefore
    // exists but refuses connections, unlike a missing path, which is passed over.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  EXPECT_EQ(connect_with(std::vector<std::string>{}).message, "no Docker socket found");
  EXPECT_EQ(connect_with(std::vector<std::string>{missing}).message,
            "no Docker socket found (tried " + missing + ")");
  // The second path is the dead socket's name with a suffix, so it does not exist either; both are
  // listed in the order given.
  EXPECT_EQ(connect_with(std::vector<std::string>{missing, dead + ".x"}).message,
            "no Docker socket found (tried " + missing + ", " + dead + ".x)");
  EXPECT_EQ(connect_with(std::vector<std::string>{windows.path()}).message,
            "Docker at " + windows.path() + " runs windows containers; the sandbox needs Linux containers");
  EXPECT_EQ(connect_with(std::vector<std::string>{old.path()}).message,
            "Docker at " + old.path() + " speaks API 1.40; the sandbox needs 1.41 or later");
  // Just the beginning is compared, because what follows is the underlying error's own text.
  const auto g = connect_with(std::vector<std::string>{garbage.path()}).message;
  EXPECT_TRUE(g.starts_with("Docker at " + garbage.path() + " did not answer: ")) << g;
  const auto d = connect_with(std::vector<std::string>{dead}).message;
  EXPECT_TRUE(d.starts_with("Docker at " + dead + " did not answer: ")) << d;
  // The first candidate's failure, not "no Docker socket found", when the others do not exist.
  EXPECT_EQ(connect_with(std::vector<std::string>{windows.path(), missing}).message,
            "Docker at " + windows.path() + " runs windows containers; the sandbox needs Linux containers");

  // The silent daemon comes first and uses up its time limit, the missing path is skipped, and the
  // third candidate answers. The lower bound of 4.9 seconds shows that the silent one was really
  // waited for.
  const auto t0 = std::chrono::steady_clock::now();
  const auto s = connect_with(std::vector<std::string>{silent.path(), missing, good.path()});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(s.ok) << s.message;
  EXPECT_EQ(s.socket, good.path());
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_EQ(connect_with(std::vector<std::string>{silent.path()}).message,
            "Docker at " + silent.path() + " did not answer in time");
}

TEST(DockerConnection, DockerHostDecidesWithoutGivenSockets) {
  tarn_test::TempDir dir("tdc");
  FakeDocker good((dir / "ok.sock").string(), FakeDocker::Mode::Answers);
  {
    Env host("DOCKER_HOST", "tcp://127.0.0.1:2375");
    EXPECT_EQ(
        connect_with(std::nullopt).message,
        "no Docker socket found: DOCKER_HOST \"tcp://127.0.0.1:2375\" is not a unix:// address, so it was "
        "ignored and no other socket was tried");
  }
  {
    // The earlier value was restored when its scope closed, so this address is the one in force.
    Env host("DOCKER_HOST", "unix://" + good.path());
    EXPECT_TRUE(connect_with(std::nullopt).ok);
  }
}

// Concurrent first callers share one attempt; later callers get the kept connection.
TEST(DockerConnection, OneAttemptForConcurrentCallers) {
  tarn_test::TempDir dir("tdc");
  FakeDocker good((dir / "ok.sock").string(), FakeDocker::Mode::Answers);
  boost::asio::io_context io;
  DockerConnection connection(std::vector<std::string>{good.path()}, "inst_x");
  // Addresses are enough here: the question is whether all callers got the same object. One thread
  // runs the handlers, so neither this vector nor the counter needs a lock.
  std::vector<const void*> seen;
  int done = 0;
  // All five are spawned before the context runs, so the later ones ask while the first attempt is
  // still under way.
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await connection.sandbox();
          if (r) seen.push_back(r->get());
          ++done;
        },
        boost::asio::detached);
  }
  // The loop ends when the five callers are done or after 20 seconds, so a caller that never
  // resumes fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done < 5 && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(50));
  // A failed caller raises done but adds no pointer, so it shows up here. This must also hold
  // before front() is used below.
  ASSERT_EQ(seen.size(), 5u);
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
  // Equal pointers alone would not rule out extra connections opened and dropped on the way; the
  // daemon's own count does.
  EXPECT_EQ(good.connections(), 1);
}

}  // namespace
}  // namespace connection_test
