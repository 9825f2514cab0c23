// The local (bubblewrap) runtime for a user who is not root, through the real
// binary: the core runs under setpriv as "nobody" with a data folder, project
// and home it owns. The status offers the sandbox only when all the namespaces
// it needs can be made; "operation.run" runs each command confined in the
// task's own loopback network; a killed core leaves nothing running; a dev
// server an agent leaves running in the background answers the task's next
// command.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace local_unprivileged_test {
namespace {

namespace fs = std::filesystem;
namespace agent = tarn_test::agent_e2e;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::Reply;
using namespace std::chrono_literals;

constexpr uid_t NOBODY = 65534;

class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "starting the core as another user needs root";
    tarn_test::write_file(tmp_ / "ws" / "main.py", "print('hi')\n");
    tarn_test::write_file(tmp_ / "home" / ".ssh" / "id", "secret\n");
    fs::create_directories(tmp_ / "data");
    ASSERT_EQ(lchown(tmp_.path().c_str(), NOBODY, NOBODY), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path()))
      ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
  }
  void TearDown() override {
    if (!core_) return;
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(60s), 0) << core_->stderr_text();
  }
  // The core as "nobody", started by `launcher` (none: at once).
  void launch(std::vector<std::string> extra, std::vector<std::string> launcher = {}) {
    std::vector<std::string> args = std::move(launcher);
    args.insert(args.end(),
                {"/usr/bin/setpriv", fmt::format("--reuid={}", NOBODY), fmt::format("--regid={}", NOBODY),
                 "--clear-groups", "--", tarn_test::core_binary(), "--data-dir", (tmp_ / "data").string()});
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string program = args.front();
    args.erase(args.begin());
    core_ = std::make_unique<FrameClient>(
        program, FrameClient::Options{.args = std::move(args),
                                      // Login shells: keep this machine's profile out of the commands.
                                      .env = {{"HOME", (tmp_ / "home").string()}, {"SHELL", "/usr/bin/dash"}},
                                      .unset_env = {"DOCKER_HOST"}});
    ASSERT_EQ(core_->handshake()["control"]["storage_ready"], true) << core_->stderr_text();
  }
  void start(std::vector<std::string> extra) {
    launch(std::move(extra));
    ok("sandbox.configure", {{"local_runtime", "macos"}});
    workspace_ = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  std::string ready_task() {
    json task = ok("task.create", {{"workspace_id", workspace_},
                                   {"user_request", "work"},
                                   {"client_command_id", tarn_engine::util::new_id("cc")}});
    const std::string id = task["task_id"];
    EXPECT_EQ(ok("task.prepare", {{"task_id", id}})["state"], "RUNNING");
    return id;
  }
  json ok(std::string_view method, json body = json::object()) {
    json r = core_->call("r" + std::to_string(++n_), method, std::move(body), 60s);
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
    return r["body"];
  }

  tarn_test::TempDir tmp_{"tarn-e2e-unprivileged", "/var/tmp/tarn-sandbox-tests"};
  std::unique_ptr<FrameClient> core_;
  std::string workspace_;
  int n_ = 0;
};

// A listener on the host's loopback, which no sandboxed command may reach.
struct HostListener {
  HostListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no host listener");
    port = ntohs(a.sin_port);
  }
  ~HostListener() { close(fd); }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
};

// A user namespace of the test's own that maps the first 65536 users and
// groups to themselves, in which each user may make at most `limit` user
// namespaces. A process that holds it waits until the value goes.
class LimitedUserNamespace {
 public:
  explicit LimitedUserNamespace(int limit) {
    const std::string text = std::to_string(limit) + "\n";
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]), close(go[1]);
      char c = 0;
      if (unshare(CLONE_NEWUSER) != 0) _exit(1);
      (void)!write(ready[1], &c, 1);
      if (read(go[0], &c, 1) != 1) _exit(1);
      int fd = open("/proc/sys/user/max_user_namespaces", O_WRONLY);
      c = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      (void)!write(ready[1], &c, 1);
      (void)!read(go[0], &c, 1);
      _exit(0);
    }
    close(ready[1]), close(go[0]);
    ready_ = ready[0], go_ = go[1];
    char c = 0;
    if (pid_ < 0 || read(ready_, &c, 1) != 1) throw std::runtime_error("no user namespace");
    for (const char* map : {"uid_map", "gid_map"}) {
      // One write, as the kernel takes a map.
      const int fd = open(fmt::format("/proc/{}/{}", pid_, map).c_str(), O_WRONLY | O_CLOEXEC);
      const bool written = fd >= 0 && write(fd, "0 0 65536\n", 10) == 10;
      if (fd >= 0) close(fd);
      if (!written) throw std::runtime_error(std::string("cannot write ") + map);
    }
    if (write(go_, &c, 1) != 1 || read(ready_, &c, 1) != 1 || c != 1) throw std::runtime_error("no limit");
  }
  ~LimitedUserNamespace() {
    close(go_), close(ready_);
    waitpid(pid_, nullptr, 0);
  }
  std::string path() const { return fmt::format("/proc/{}/ns/user", pid_); }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, go_ = -1;
};

// The sandbox needs a user namespace for the task's network and another, made
// by bubblewrap, inside it: when only one may be made, it is not offered and
// the automatic choice passes it by.
TEST_F(Unprivileged, TheSandboxIsOfferedOnlyWhenItsNamespacesCanAllBeMade) {
  struct Case {
    int limit;
    std::string automatic;
    json available, reason;
  } cases[] = {
      {1, "docker", false, "The macOS sandbox is not available on this system."},
      {2, "macos", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    LimitedUserNamespace limited(c.limit);
    launch({"--smoke-no-docker", "--scripted-provider", "http://127.0.0.1:9"},
           {"/usr/bin/nsenter", "--user=" + limited.path(), "--"});
    EXPECT_EQ(ok("sandbox.status")["active"], c.automatic);
    json status = ok("sandbox.configure", {{"local_runtime", "macos"}});
    EXPECT_EQ(status["available"], c.available) << status.dump();
    EXPECT_EQ(status["reason"], c.reason) << status.dump();
    ok("sandbox.configure", {{"local_runtime", "automatic"}});
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(60s), 0) << core_->stderr_text();
    core_.reset();
  }
}

TEST_F(Unprivileged, TheSandboxIsOfferedAndEachCommandRunsConfined) {
  start({"--smoke-no-docker", "--scripted-provider", "http://127.0.0.1:9"});
  json status = ok("sandbox.status");
  EXPECT_EQ(status["available"], true) << status.dump();
  EXPECT_EQ(status["runtime"], "macOS sandbox") << status.dump();

  const std::string id = ready_task();

  HostListener host;
  const std::string connect =
      "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 2)";
  struct Case {
    std::string command, output;
  } cases[] = {
      {"id -u; grep CapEff /proc/self/status", fmt::format("{}\nCapEff:\t0000000000000000\n", NOBODY)},
      {"printf b > b.txt && cat b.txt main.py", "bprint('hi')\n"},
      // The task's own loopback: up, and holding none of the host's listeners.
      {fmt::format("python3 -c \"import socket; l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(); "
                   "socket.create_connection(l.getsockname(), 2); print('loopback')\" && "
                   "python3 -c \"{}\" {} 2>/dev/null || echo closed",
                   connect, host.port),
       "loopback\nclosed\n"},
      // The home's secrets stay covered.
      {"cat ~/.ssh/id 2>/dev/null || echo hidden", "hidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    json info =
        ok("operation.run",
           {{"task_id", id}, {"command", c.command}, {"client_command_id", tarn_engine::util::new_id("cc")}});
    EXPECT_EQ(info["status"], "SUCCEEDED") << info.dump();
    EXPECT_EQ(ok("operation.output",
                 {{"operation_id", info["operation_id"]}, {"offset", "0"}, {"limit", 1000}})["text"],
              c.output);
  }
}

TEST_F(Unprivileged, AKilledCoreLeavesNothingRunning) {
  start({"--smoke-no-docker", "--scripted-provider", "http://127.0.0.1:9"});
  const std::string id = ready_task();
  const std::string marker = "87654" + std::to_string(::getpid());
  // The whole argument, so that another run's longer marker does not match.
  const std::string sleeper = std::string("sleep") + '\0' + marker + '\0';
  core_->send(tarn_test::request("long", "operation.run",
                                 {{"task_id", id},
                                  {"command", fmt::format("setsid sleep {0} & sleep {0}", marker)},
                                  {"client_command_id", tarn_engine::util::new_id("cc")}}));
  std::size_t running = 0;
  for (int i = 0; i < 2400 && (running = tarn_test::pids_with(sleeper).size()) < 2; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(running, 2u);
  ::kill(core_->pid(), SIGKILL);
  EXPECT_EQ(core_->wait_exit(), 128 + SIGKILL);
  core_.reset();
  // Neither the commands nor anything that names the core's folders (its sandboxes) stays.
  const std::string folder = tmp_.path().string();
  auto left = [&] { return !tarn_test::pids_with(sleeper).empty() || !tarn_test::pids_with(folder).empty(); };
  tarn_test::wait_until([&] { return !left(); });
  EXPECT_TRUE(tarn_test::pids_with(sleeper).empty());
  EXPECT_TRUE(tarn_test::pids_with(folder).empty());
}

TEST_F(Unprivileged, ADevServerLeftRunningAnswersTheTasksNextCommand) {
  agent::Provider provider;
  const std::string port = std::to_string(30000 + ::getpid() % 10000);
  const std::string server = "exec python3 -m http.server " + port + " --bind 127.0.0.1";
  const std::string fetch = "for i in $(seq 100); do curl -s --max-time 2 http://127.0.0.1:" + port +
                            "/main.py && exit 0; sleep 0.1; done; exit 7";
  auto& p = provider.server;
  p.on("/models/" + std::string(agent::MODEL) + "/endpoints", agent::endpoints());
  p.on("/chat/completions",
       std::vector<Reply>{
           agent::answer({agent::call("c1", "start_process", {{"command", server}, {"yield_seconds", 1}}),
                          agent::finish("tool_calls", 10, 2, 0.0)}),
           agent::answer({agent::call("c2", "run_command", {{"command", fetch}}),
                          agent::finish("tool_calls", 10, 2, 0.0)}),
           agent::answer({agent::say("done"), agent::finish(10, 2, 0.0)}),
       });
  start({"--smoke-no-docker", "--scripted-provider", p.base_url()});
  ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  const std::string task = ok(
      "agent.start",
      {{"workspace_id", workspace_}, {"user_request", "serve it"}, {"client_command_id", "s1"}})["task_id"];
  json run;
  for (int i = 0; i < 1200; ++i) {
    run = ok("agent.get", {{"task_id", task}});
    if (run["state"] != "RUNNING") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(run["state"], "RUNNING") << run.dump();

  std::vector<std::string> answers;
  const auto requests = p.requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->target.find("/chat/completions") == std::string::npos) continue;
    const json body = json::parse(it->body);
    for (const auto& m : body["messages"]) {
      if (m["role"] != "tool") continue;
      // A cached prompt sends the answer as parts.
      std::string text;
      if (m["content"].is_string())
        text = m["content"];
      else
        for (const auto& part : m["content"]) text += part.value("text", "");
      answers.push_back(text);
    }
    break;
  }
  ASSERT_EQ(answers.size(), 2u) << run.dump();
  EXPECT_TRUE(answers[0].starts_with("Started p1 in the background: " + server + "\nStill running."))
      << answers[0];
  EXPECT_NE(answers[1].find("print('hi')"), std::string::npos) << answers[1];
  // The run's end took the server with it.
  const std::string marker = std::string("http.server") + '\0' + port;
  tarn_test::wait_until([&] { return tarn_test::pids_with(marker).empty(); });
  EXPECT_TRUE(tarn_test::pids_with(marker).empty());
}

}  // namespace
}  // namespace local_unprivileged_test
