// A run's change proven in the Docker sandbox through the binary: npm and
// cargo projects on the images the suite builds (Node.js 24 and npm; Debian's
// rustc and cargo), read with their runners' own test lines, and the daemon
// going away while a check runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/docker/core_client.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/docker/socket_relay.hpp"
#include "tests/support/temp_dir.hpp"

namespace checks_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// Each inner pair starts with a string, so nlohmann::json builds an object from the braces and not
// an array of arrays.
json edit(const std::string& path, const std::string& old_s, const std::string& new_s) {
  return {{"path", path}, {"old_string", old_s}, {"new_string", new_s}};
}
// One scripted model reply: a tool call, then the "tool_calls" ending, which has the core run the
// tool and ask the model again.
std::vector<std::string> edit_turn(const std::string& id, const json& args) {
  return {call(id, "edit_file", args), finish("tool_calls", 10, 1, 0)};
}
std::vector<std::string> finish_turn(const std::string& id) {
  return {call(id, "finish", {{"summary", "Done."}}), finish("tool_calls", 10, 1, 0)};
}

// Only a test script is defined. The typecheck and build steps of the verify command are passed
// over by --if-present, so they cannot fail for want of a script.
const std::string NPM_PACKAGE = R"({"name":"calc","version":"1.0.0","scripts":{"test":"node --test"}})";
// Subtracts where the test expects a sum: add(2, 3) gives -1 and fails, while add(0, 0) gives 0
// and passes. One test of each kind lets the tallies tell passed from failed.
const std::string NPM_CALC = "exports.add = (a, b) => a - b;\n";
const std::string NPM_TEST =
    "const test = require('node:test');\nconst assert = require('node:assert');\nconst { add } = "
    "require('./calc');\n\ntest('adds', () => assert.strictEqual(add(2, 3), 5));\ntest('keeps zero', () => "
    "assert.strictEqual(add(0, 0), 0));\n";

// No dependencies are named, so cargo test --offline has nothing to fetch.
const std::string CARGO_TOML = "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
// The same bug and the same pair of tests as in the npm project. The tests sit in a module, which
// is why the runner calls the first one tests::adds.
const std::string CARGO_LIB =
    "pub fn add(a: i32, b: i32) -> i32 {\n    a - b\n}\n\n#[cfg(test)]\nmod tests {\n    use super::*;\n\n"
    "    #[test]\n    fn adds() {\n        assert_eq!(add(2, 3), 5);\n    }\n\n    #[test]\n    fn "
    "keeps_zero() {\n"
    "        assert_eq!(add(0, 0), 0);\n    }\n}\n";

// Whatever the runs leave on the daemon is removed by the base fixture.
class DockerChecks : public tarn_e2e::DockerE2e {
 protected:
  void SetUp() override {
    DockerE2e::SetUp();
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  }
  // On a failure the conversation and the core's stderr are printed first, since both are read
  // through the live core. The core is then dropped before the base fixture cleans up, so it
  // cannot be at work on the daemon meanwhile. core_ is null if a test stopped before starting it.
  void TearDown() override {
    if (core_ && HasFailure())
      std::cerr << core_->column("SELECT item FROM conversation_items ORDER BY seq") << "\n"
                << core_->client.stderr_text() << "\n";
    core_.reset();
    DockerE2e::TearDown();
  }
  // Called by each test and not by SetUp, because the socket differs: one test passes the daemon's
  // own, the other a relay's.
  void start_core(const std::string& socket) {
    core_ = std::make_unique<tarn_test::agent_e2e::Core>(data(), provider_.server.base_url(), socket);
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "docker"}});
  }
  // Writes the project, scripts the model's turns and starts the agent, returning the task id. The
  // replies are registered before the start because the model may be asked at once. The name
  // serves as both folder and client command id, so runs on the same core need different names.
  std::string start_run(const std::string& name, const std::map<std::string, std::string>& files,
                        const std::string& toolchain, const std::vector<std::vector<std::string>>& turns) {
    std::vector<Reply> replies;
    for (const auto& t : turns) replies.push_back(answer(t));
    provider_.server.on("/chat/completions", replies);
    const fs::path root = tmp_ / name;
    for (const auto& [path, bytes] : files) {
      // For src/lib.rs this makes src; for a file at the top it makes the project folder itself.
      fs::create_directories((root / path).parent_path());
      tarn_test::write_file(root / path, bytes);
    }
    const std::string ws = core_->ok("workspace.open", {{"root_path", root.string()}})["workspace_id"];
    return core_->ok("agent.start", {{"workspace_id", ws},
                                     {"user_request", "fix add"},
                                     {"toolchain", toolchain},
                                     {"client_command_id", name}})["task_id"];
  }
  // Puts the quoted task id in place of every $T: with the id t1, "task_id = $T" becomes "task_id
  // = 't1'". Each search starts again from the front, so the id itself must not contain $T, or the
  // loop would not end.
  std::string col(const std::string& task, const std::string& query) {
    std::string q = query;
    for (auto at = q.find("$T"); at != std::string::npos; at = q.find("$T"))
      q.replace(at, 2, "'" + task + "'");
    return core_->column(q);
  }
  // Polls until the run is in neither RUNNING nor VERIFYING; stopping at VERIFYING would read the
  // checks before they are complete. After 2400 tries, about 120 seconds of sleep, it returns the
  // last state seen, and the caller's comparison reports it.
  json settled(const std::string& task) {
    json run;
    for (int i = 0; i < 2400; ++i) {
      run = core_->ok("agent.get", {{"task_id", task}});
      if (run["state"] != "RUNNING" && run["state"] != "VERIFYING") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return run;
  }

  Provider provider_;
  std::unique_ptr<tarn_test::agent_e2e::Core> core_;
};

// A fix of each project's bug verified by its own runner: the baseline's
// failing test is listed fixed, the tallies are the runner's, and npm's whole
// suite runs with its type check and build after the tests.
TEST_F(DockerChecks, NpmAndCargoFixesAreVerifiedByTheirRunners) {
  // One row per project. The fixed field is used twice: as the baseline's still_failing list and
  // as the verify check's fixed list, because the test that failed before is the one the edit
  // repairs.
  struct Case {
    const char* name;
    const char* toolchain;
    std::map<std::string, std::string> files;
    json fix;
    std::string baseline_command, verify_command;
    std::string fixed;
  } cases[] = {
      {"npm",
       "node",
       {{"package.json", NPM_PACKAGE}, {"calc.js", NPM_CALC}, {"calc.test.js", NPM_TEST}},
       edit("calc.js", "a - b", "a + b"),
       "npm test",
       "npm test && npm run typecheck --if-present && npm run build --if-present",
       R"(["adds"])"},
      {"cargo",
       "rust",
       {{"Cargo.toml", CARGO_TOML}, {"src/lib.rs", CARGO_LIB}, {".gitignore", "/target\n"}},
       edit("src/lib.rs", "a - b", "a + b"),
       "CARGO_HOME=/tmp/cargo cargo test --offline",
       "CARGO_HOME=/tmp/cargo cargo test --offline",
       R"(["tests::adds"])"},
  };
  // One core serves both projects, so every query below is limited to its own task.
  start_core(socket_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task =
        start_run(c.name, c.files, c.toolchain, {edit_turn("e1", c.fix), finish_turn("f1")});
    json run = settled(task);
    EXPECT_EQ(run["state"], "SUCCEEDED") << run.dump();
    // Rows come back joined by a bar, baseline first. rowid settles the order when two checks
    // start in the same millisecond.
    EXPECT_EQ(col(task,
                  "SELECT kind || ':' || outcome || ':' || command FROM checks WHERE task_id = $T ORDER BY "
                  "started_at_ms, rowid"),
              "baseline:FAILED:" + c.baseline_command + "|verify:PASSED:" + c.verify_command);
    // Before the edit one of the two tests fails. With no earlier result to compare against, it is
    // listed as still failing and not as newly failing.
    EXPECT_EQ(col(task, "SELECT tests FROM checks WHERE task_id = $T AND kind = 'baseline'"),
              R"({"total":2,"passed":1,"failed":1,"skipped":0,"fixed":[],"regressed":[],"still_failing":)" +
                  std::string(c.fixed) + R"(,"new_failing":[]})");
    // After the edit both pass, and the same name moves from still_failing to fixed.
    EXPECT_EQ(col(task, "SELECT tests FROM checks WHERE task_id = $T AND kind = 'verify'"),
              R"({"total":2,"passed":2,"failed":0,"skipped":0,"fixed":)" + std::string(c.fixed) +
                  R"(,"regressed":[],"still_failing":[],"new_failing":[]})");
    // What the runner built is no change of the run.
    const std::string candidate = run["candidate_id"];
    // Exactly one file is expected, the edited one. For cargo, the project's .gitignore names
    // /target, where the build output goes.
    json diff = core_->ok("candidate.diff", {{"candidate_id", candidate}});
    ASSERT_EQ(diff["files"].size(), 1u) << diff.dump();
  }
}

// The daemon gone while the baseline check runs: the check records nothing
// and the run fails with the sandbox's error.
TEST_F(DockerChecks, ADaemonStoppedMidCheckFailsTheRunWithNoRow) {
  // The core reaches the daemon only through this relay, so the connection can be cut for the core
  // while the daemon itself keeps running.
  tarn_test::SocketRelay relay((tmp_ / "relay.sock").string(), socket_);
  start_core(relay.path());
  // The test script sleeps for 30 seconds, which leaves time to see the check running and cut the
  // connection before it ends.
  const std::string task =
      start_run("down", {{"calc.sh", "echo 1\n"}, {"test.sh", "echo started\nsleep 30\n"}}, "shell",
                {edit_turn("e1", edit("calc.sh", "echo 1", "echo 2")), finish_turn("f1")});
  // The check-op prefix picks out the check's own operation among those the task may have.
  const std::string running =
      "SELECT status FROM operations WHERE task_id = $T AND client_command_id LIKE 'check-op%'";
  for (int i = 0; i < 1200 && col(task, running) != "RUNNING"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The cut counts only if the check is under way. Without this stop, a check that never started
  // would also leave no row, and the test would pass for the wrong reason.
  ASSERT_EQ(col(task, running), "RUNNING");
  relay.set_mode(tarn_test::SocketRelay::Mode::Down);
  json run = settled(task);
  EXPECT_EQ(run["state"], "FAILED") << run.dump();
  // value() supplies an empty string when reason is absent, so a missing reason fails the
  // expectation instead of throwing.
  EXPECT_FALSE(run.value("reason", std::string()).empty()) << run.dump();
  EXPECT_EQ(col(task, "SELECT COUNT(*) FROM checks WHERE task_id = $T"), "0");
  // The event log is searched as well as the table, since a check could be announced to clients
  // without a row being kept.
  json events = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 10000}});
  for (const auto& e : events["events"]) EXPECT_NE(e["event"]["type"], "check_recorded") << e.dump();
  relay.set_mode(tarn_test::SocketRelay::Mode::Pass);
}

}  // namespace
}  // namespace checks_test
