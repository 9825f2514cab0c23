// A cancel stops the waiting even after the request has kept something, and
// so does the end of the session: a worktree's setup script is killed, a task
// preparation that waits on a daemon which never answers lets go, and what
// was left is settled by the next open. The answer after a cancel is what
// was kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/worktrees_support.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace cancel_stops_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds for a hang to fail on, well past what the checks ask.
constexpr auto ANSWER_BOUND = 10s;
constexpr auto EXIT_BOUND = 5s;

// The answer to request `id` within `limit`, read past any other frames;
// none when it does not come.
std::optional<json> answer_within(tarn_test::FrameClient& core, const std::string& id,
                                  std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return std::nullopt;
    auto r = core.read(left);
    if (!r) return std::nullopt;
    if (r->contains("request_id") && (*r)["request_id"] == id) return *r;
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Cancels request `id`: its answer, which must come within 2 s.
std::optional<json> cancel_answered(tarn_test::FrameClient& core, const std::string& id) {
  const auto sent = Clock::now();
  EXPECT_TRUE(core.send(tarn_test::cancel(id)));
  auto answer = answer_within(core, id, ANSWER_BOUND);
  const auto took = Clock::now() - sent;
  EXPECT_TRUE(answer) << "no answer " << seconds(took) << " s after the cancel";
  EXPECT_LT(took, 2s) << "answered " << seconds(took) << " s after the cancel";
  return answer;
}

// Closes the core's input: it must exit cleanly within the bound.
void input_ends_and_core_exits(tarn_test::FrameClient& core) {
  const auto closed = Clock::now();
  core.close_stdin();
  const int code = core.wait_exit(EXIT_BOUND);
  const auto took = Clock::now() - closed;
  EXPECT_EQ(code, 0) << "exit " << seconds(took) << " s after the end of input";
}

// A worktree whose setup script records its pid, then sleeps far past any
// bound here.
class SetupScriptStops : public tarn_test::worktrees_e2e::WorktreeE2E {
 protected:
  void SetUp() override {
    WorktreeE2E::SetUp();
    src_ = committed("src");
    fs::create_directories(marks());
    tarn_test::write_file(src_ / ".vireo/environments/sleepy.toml",
                          "[setup]\nscript = '''\necho $$ > " + (marks() / "pid.tmp").string() + " && mv " +
                              (marks() / "pid.tmp").string() + " " + (marks() / "pid").string() +
                              "\nsleep 40\n'''\n");
  }
  void TearDown() override {
    if (script_ > 0 && !tarn_test::ends_within(script_, 0ms)) ::kill(script_, SIGKILL);
    WorktreeE2E::TearDown();
  }
  fs::path marks() const { return tmp_ / "marks"; }

  // worktree.create sent as `id`, returned once the script runs.
  void create_until_the_script_runs(const std::string& ws, const std::string& id) {
    ASSERT_TRUE(core_->send(tarn_test::request(id, "worktree.create",
                                               {{"workspace_id", ws},
                                                {"start", "working_tree"},
                                                {"environment", ".vireo/environments/sleepy.toml"}})));
    ASSERT_TRUE(tarn_test::wait_until([&] { return fs::exists(marks() / "pid"); }, 30s))
        << "the setup script starting";
    script_ = std::stoi(file(marks() / "pid"));
    ASSERT_GT(script_, 0);
  }

  fs::path src_;
  int script_ = -1;
};

TEST_F(SetupScriptStops, ACancelMidScriptKillsItAndAnswersWhatWasKept) {
  start();
  const std::string ws = open(src_);
  create_until_the_script_runs(ws, "wt");
  if (HasFatalFailure()) return;
  const auto answer = cancel_answered(*core_, "wt");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(tarn_test::ends_within(script_, 2s)) << "the setup script " << script_ << " still runs";

  const json listed = ok("worktree.list")["worktrees"];
  if ((*answer)["ok"] == true) {
    // The worktree was kept before its script: it is the answer, its setup cancelled.
    const json& made = (*answer)["body"];
    EXPECT_EQ(made["worktree"]["state"], "ready") << made.dump();
    EXPECT_TRUE(fs::exists(made["worktree"]["path"].get<std::string>()));
    ASSERT_FALSE(made["steps"].empty()) << made.dump();
    EXPECT_EQ(made["steps"].back()["step"], "setup") << made.dump();
    EXPECT_EQ(made["steps"].back()["status"], "cancelled") << made.dump();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["worktree_id"], made["worktree"]["worktree_id"]);
  } else {
    EXPECT_EQ((*answer)["error"]["code"], "CANCELLED") << answer->dump();
    EXPECT_TRUE(listed.empty()) << "answered CANCELLED, yet kept " << listed.dump();
  }
}

TEST_F(SetupScriptStops, EndOfInputMidScriptExitsAndTheNextOpenSettlesTheWorktree) {
  start();
  const std::string ws = open(src_);
  create_until_the_script_runs(ws, "wt");
  if (HasFatalFailure()) return;
  input_ends_and_core_exits(*core_);
  core_.reset();

  start();
  open(src_);
  json listed;
  const bool settled = tarn_test::wait_until(
      [&] {
        listed = ok("worktree.list")["worktrees"];
        for (const json& w : listed)
          if (w["state"] == "creating") return false;
        return true;
      },
      10s, 20ms);
  EXPECT_TRUE(settled) << listed.dump();
  for (const json& w : listed) {
    if (w["state"] == "ready") {
      EXPECT_TRUE(fs::exists(w["path"].get<std::string>())) << w.dump();
    }
  }
}

// A task prepared against a daemon that answers its ping and version and
// then nothing: the preparation waits on the image inspection for good.
class PrepareOnASilentDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn_test::write_file(tmp_ / "ws" / "a.txt", "a\n");
    fs::create_directories(tmp_ / "home");
    docker_ = std::make_unique<tarn_test::FakeDocker>((sock_ / "docker.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Holds);
    start();
    ok("sandbox.configure", {{"local_runtime", "docker"}});
    const std::string ws = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    task_ = ok("task.create",
               {{"workspace_id", ws}, {"user_request", "work"}, {"client_command_id", "c-1"}})["task_id"];
  }
  void TearDown() override {
    if (HasFailure() && core_)
      std::fprintf(stderr, "core's standard error:\n%s\n", core_->stderr_text().c_str());
    if (core_) {
      core_->close_stdin();
      core_->wait_exit(EXIT_BOUND);
    }
  }
  void start() {
    tarn_test::FrameClient::Options options;
    options.args = {"--data-dir", (tmp_ / "data").string()};
    options.env = {{"HOME", (tmp_ / "home").string()},
                   {"DOCKER_HOST", "unix://" + (sock_ / "docker.sock").string()}};
    core_ = std::make_unique<tarn_test::FrameClient>(tarn_test::core_binary(), std::move(options));
    core_->handshake();
  }
  json ok(std::string_view method, json body) {
    const json r = core_->call("r" + std::to_string(++n_), method, body, 20s);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  // task.prepare sent as `id`, returned once it waits on the daemon.
  void prepare_until_it_waits(const std::string& id) {
    ASSERT_TRUE(core_->send(tarn_test::request(id, "task.prepare", {{"task_id", task_}})));
    ASSERT_TRUE(tarn_test::wait_until(
        [&] {
          for (const std::string& line : docker_->requests())
            if (line.find("/images/") != std::string::npos) return true;
          return false;
        },
        30s))
        << "the preparation asking the daemon";
  }

  tarn_test::TempDir tmp_{"tarn-e2e-cancel-stops"};
  tarn_test::TempDir sock_{"tarn-e2e-cancel-stops-sock"};
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<tarn_test::FrameClient> core_;
  std::string task_;
  int n_ = 0;
};

TEST_F(PrepareOnASilentDaemon, ACancelWhilePreparingIsAnsweredWithWhatWasKept) {
  prepare_until_it_waits("prep");
  if (HasFatalFailure()) return;
  const auto answer = cancel_answered(*core_, "prep");
  ASSERT_TRUE(answer);
  if ((*answer)["ok"] == true) {
    EXPECT_EQ((*answer)["body"]["state"], "PREPARING") << answer->dump();
  } else {
    EXPECT_EQ((*answer)["error"]["code"], "CANCELLED") << answer->dump();
    // PREPARING was committed before the daemon was asked: CANCELLED holds
    // only if the task is as it was.
    EXPECT_EQ(ok("task.get", {{"task_id", task_}})["state"], "QUEUED") << "answered CANCELLED";
  }
}

TEST_F(PrepareOnASilentDaemon, EndOfInputWhilePreparingExitsAndTheNextOpenSettlesTheTask) {
  prepare_until_it_waits("prep");
  if (HasFatalFailure()) return;
  input_ends_and_core_exits(*core_);
  core_.reset();

  // The next open, with the daemon gone.
  docker_.reset();
  start();
  std::string state;
  EXPECT_TRUE(tarn_test::wait_until(
      [&] {
        state = ok("task.get", {{"task_id", task_}})["state"];
        return state != "PREPARING";
      },
      10s, 20ms))
      << state;
}

}  // namespace cancel_stops_test
