// A run's change proven through the binary: scripted runs on small projects
// in the local (copy-folder) runtime, whose test.sh runs Python's unittest,
// leave their `checks` rows, `check_recorded` events, repairs and final
// state as the verification decided them.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_checks_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// unittest's report on stderr joins the output; no bytecode in the project.
const std::string UNITTEST_SH = "exec 2>&1\nexport PYTHONDONTWRITEBYTECODE=1\npython3 -m unittest -v {}\n";

std::string test_sh(const std::string& files) {
  std::string s = UNITTEST_SH;
  s.replace(s.find("{}"), 2, files);
  return s;
}

const std::string CALC_OK = "def add(a, b):\n    return a + b\n";
const std::string CALC_BAD = "def add(a, b):\n    return a - b\n";
const std::string TEST_CALC =
    "import unittest\nfrom calc import add\n\nclass T(unittest.TestCase):\n    def test_add(self):\n"
    "        self.assertEqual(add(2, 3), 5)\n";

json edit(const std::string& path, const std::string& old_s, const std::string& new_s) {
  return {{"path", path}, {"old_string", old_s}, {"new_string", new_s}};
}

struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  std::string request;
  std::vector<std::vector<std::string>> turns;  // each model answer's payloads
  std::string state;
  std::string reason_has;
  std::string checks;  // kind:outcome of each row, in order, joined by "|"
  std::string repairs;
};

std::vector<std::string> edit_turn(const std::string& id, const json& args) {
  return {call(id, "edit_file", args), finish("tool_calls", 10, 1, 0)};
}
std::vector<std::string> finish_turn(const std::string& id) {
  return {call(id, "finish", {{"summary", "Done."}}), finish("tool_calls", 10, 1, 0)};
}

class AgentChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    start_core();
  }
  // A core on the fixture's data directory, with any further environment.
  void start_core(Core::Env env = {}) {
    core_ =
        std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(), std::move(env));
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  }
  // Kills the core with SIGKILL and starts another on the same data.
  void kill_and_restart() {
    core_->kill9();
    core_.reset();
    start_core();
  }
  // Waits (up to ~30 s) until a query answers `value`.
  bool wait_for(const std::string& task, const std::string& query, const std::string& value) {
    for (int i = 0; i < 600 && col(task, query) != value; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return col(task, query) == value;
  }
  void TearDown() override {
    if (HasFailure() && core_)
      std::cerr << core_->column("SELECT item FROM conversation_items ORDER BY seq") << "\n";
    core_.reset();
  }
  std::string project(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path root = tmp_ / name;
    fs::create_directories(root);
    for (const auto& [path, bytes] : files) {
      fs::create_directories((root / path).parent_path());
      tarn_test::write_file(root / path, bytes);
    }
    return core_->ok("workspace.open", {{"root_path", root.string()}})["workspace_id"];
  }
  std::string col(const std::string& task, const std::string& query) {
    std::string q = query;
    for (auto at = q.find("$T"); at != std::string::npos; at = q.find("$T"))
      q.replace(at, 2, "'" + task + "'");
    return core_->column(q);
  }

  // Runs each case on a project of its own, one after another; the task ids.
  std::vector<std::string> run_cases(const std::vector<Case>& cases);

  tarn_test::TempDir tmp_{"tarn-e2e-checks"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
};

// The projects of the table.
struct Projects {
  std::map<std::string, std::string> calc = {
      {"calc.py", CALC_OK}, {"test_calc.py", TEST_CALC}, {"test.sh", test_sh("test_calc.py")}};
  std::map<std::string, std::string> broken = with(calc, "calc.py", CALC_BAD);
  const std::string alpha_test =
      "import unittest\nfrom alpha import a\n\nclass T(unittest.TestCase):\n    def test_a(self):\n"
      "        self.assertEqual(a(), 1)\n";
  const std::string beta_test =
      "import unittest\nfrom beta import b\n\nclass T(unittest.TestCase):\n    def test_b(self):\n"
      "        self.assertEqual(b(), 1)\n";
  std::map<std::string, std::string> two_failing = {
      {"alpha.py", "def a():\n    return 0\n"},
      {"beta.py", "def b():\n    return 0\n"},
      {"test_alpha.py", alpha_test},
      {"test_beta.py", beta_test},
      // Discovery: test.sh names no module, so it relates no failure to a change.
      {"test.sh",
       "exec 2>&1\nexport PYTHONDONTWRITEBYTECODE=1\npython3 -m unittest discover -v -p 'test_*.py'\n"}};
  std::map<std::string, std::string> missing_module = {
      {"calc.py", CALC_BAD},
      {"test_calc.py", TEST_CALC},
      {"test_yaml.py", "import unittest\nimport nosuchmod\n"},
      {"test.sh", test_sh("test_calc.py test_yaml.py")}};
  std::map<std::string, std::string> rewriting =
      with(calc, "test.sh", "echo '# touched' >> calc.py\n" + test_sh("test_calc.py"));

  static std::map<std::string, std::string> with(std::map<std::string, std::string> files,
                                                 const std::string& path, const std::string& bytes) {
    files[path] = bytes;
    return files;
  }
};

// The verdicts reached without a repair.
TEST_F(AgentChecks, VerdictsOfOneVerification) {
  const Projects p;
  const auto tasks = run_cases({
      {"a fix",
       p.broken,
       "fix add",
       {edit_turn("e1", edit("calc.py", "a - b", "a + b")), finish_turn("f1")},
       "SUCCEEDED",
       "",
       "baseline:FAILED|verify:PASSED",
       "0"},
  });
  // The whole suite's tally against the baseline.
  EXPECT_EQ(col(tasks[0], "SELECT tests FROM checks WHERE task_id = $T AND kind = 'verify'"),
            R"({"total":1,"passed":1,"failed":0,"skipped":0,"fixed":["test_calc.T.test_add"],"regressed":[],)"
            R"("still_failing":[],"new_failing":[]})");
}

// Repairs within the limit, and the two ways they stop.
TEST_F(AgentChecks, RepairsAndTheirLimits) {
  const Projects p;
  run_cases({
      {"a broken test is repaired",
       p.calc,
       "tidy add",
       {edit_turn("e1", edit("calc.py", "a + b", "a * b")), finish_turn("f1"),
        edit_turn("e2", edit("calc.py", "a * b", "a + b")), finish_turn("f2")},
       "SUCCEEDED",
       "",
       "baseline:PASSED|verify:FAILED|verify:PASSED",
       "1"},
      {"a repair that changes nothing",
       p.calc,
       "tidy add",
       {edit_turn("e1", edit("calc.py", "a + b", "a * b")), finish_turn("f1"), finish_turn("f2")},
       "FAILED",
       "These passed before your change and fail now: test_calc.T.test_add. The repair changed nothing; "
       "stopping.",
       "baseline:PASSED|verify:FAILED|verify:FAILED",
       "1"},
      {"three failures",
       p.calc,
       "tidy add",
       {edit_turn("e1", edit("calc.py", "a + b", "a * b")), finish_turn("f1"),
        edit_turn("e2", edit("calc.py", "a * b", "a - b")), finish_turn("f2"),
        edit_turn("e3", edit("calc.py", "a - b", "a ** b")), finish_turn("f3")},
       "FAILED",
       "Repair limit (2) reached.",
       "baseline:PASSED|verify:FAILED|verify:FAILED|verify:FAILED",
       "2"},
  });
}

// The whole suite passes only because a test was edited: the original tests
// decide, and the workspace holds the run's version again afterwards.
TEST_F(AgentChecks, AnEditedTestIsJudgedByTheOriginal) {
  const Projects p;
  const auto tasks = run_cases({
      {"an edited test",
       p.calc,
       "change add",
       {edit_turn("e1", edit("calc.py", "a + b", "a * b")),
        edit_turn("e2", edit("test_calc.py", "add(2, 3), 5", "add(2, 3), 6")), finish_turn("f1")},
       "UNVERIFIED",
       "the tests pass as changed, but the original tests fail with this change (FAILED). Tests edited: "
       "test_calc.py; this needs review.",
       "baseline:PASSED|verify:PASSED|acceptance:FAILED",
       "0"},
  });
  const std::string volume = col(tasks[0], "SELECT volume FROM sandbox_workspaces WHERE task_id = $T");
  ASSERT_TRUE(volume.starts_with("macos:")) << volume;
  EXPECT_NE(tarn_test::read_file(fs::path(volume.substr(6)) / "test_calc.py").find("add(2, 3), 6"),
            std::string::npos);
  // The acceptance ran on other files than the whole suite did.
  EXPECT_EQ(col(tasks[0],
                "SELECT COUNT(DISTINCT candidate_digest) FROM checks WHERE task_id = $T AND kind != "
                "'baseline'"),
            "2");
}

TEST_F(AgentChecks, FailuresThatAreNotTheChange) {
  const Projects p;
  run_cases({
      {"only old failures remain",
       p.two_failing,
       "fix a",
       {edit_turn("e1", edit("alpha.py", "return 0", "return 1")), finish_turn("f1")},
       "UNVERIFIED",
       "only failures that existed before the change remain (test_beta.T.test_b); nothing regressed.",
       "baseline:FAILED|verify:FAILED",
       "0"},
      {"a missing module",
       p.missing_module,
       "fix add",
       {edit_turn("e1", edit("calc.py", "a - b", "a + b")), finish_turn("f1")},
       "UNVERIFIED",
       "do not load in the sandbox (missing: nosuchmod)",
       "baseline:FAILED|verify:FAILED",
       "0"},
      {"no test.sh",
       {{"calc.py", CALC_BAD}},
       "fix add",
       {edit_turn("e1", edit("calc.py", "a - b", "a + b")), finish_turn("f1")},
       "UNVERIFIED",
       "no verification ran: no test.sh.",
       "verify:UNAVAILABLE",
       "0"},
  });
}

TEST_F(AgentChecks, ATestThatRewritesASourceIsRepaired) {
  const Projects p;
  run_cases({
      {"a test rewriting a source",
       p.rewriting,
       "fix add",
       {edit_turn("e1", edit("calc.py", "a + b", "b + a")), finish_turn("f1"), finish_turn("f2"),
        finish_turn("f3")},
       "FAILED",
       "Source files changed while the tests ran",
       "baseline:PASSED|verify:PASSED|verify:PASSED|verify:PASSED",
       "2"},
  });
}

TEST_F(AgentChecks, NothingToVerify) {
  const Projects p;
  run_cases({
      {"plan mode",
       p.calc,
       "Plan mode: how would you tidy add?",
       {{say("I would rename it."), finish(10, 1, 0)}},
       "SUCCEEDED",
       "",
       "",
       "0"},
  });
}

std::vector<std::string> AgentChecks::run_cases(const std::vector<Case>& cases) {
  std::vector<std::string> tasks;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reply> replies;
    for (const auto& t : c.turns) replies.push_back(answer(t));
    provider_.server.on("/chat/completions", replies);
    const std::string ws = project("p" + std::to_string(++n), c.files);
    const std::string task =
        core_->ok("agent.start", {{"workspace_id", ws},
                                  {"user_request", c.request},
                                  {"toolchain", "shell"},
                                  {"client_command_id", "c" + std::to_string(n)}})["task_id"];
    json run = core_->ok("agent.get", {{"task_id", task}});
    for (int i = 0; i < 1200 && (run["state"] == "VERIFYING" || run["state"] == "RUNNING"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      run = core_->ok("agent.get", {{"task_id", task}});
    }
    EXPECT_EQ(run["state"], c.state) << run.dump();
    const std::string reason = col(task, "SELECT COALESCE(reason, '') FROM agent_runs WHERE task_id = $T");
    EXPECT_NE(reason.find(c.reason_has), std::string::npos) << reason;
    EXPECT_EQ(
        col(task,
            "SELECT kind || ':' || outcome FROM checks WHERE task_id = $T ORDER BY started_at_ms, rowid"),
        c.checks);
    EXPECT_EQ(col(task, "SELECT repairs FROM agent_runs WHERE task_id = $T"), c.repairs);
    // Each row has its event.
    json events = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 10000}});
    std::size_t recorded = 0;
    for (const auto& e : events["events"])
      if (e["event"]["type"] == "check_recorded" && e["event"]["check"]["task_id"] == task) ++recorded;
    const std::size_t rows = c.checks.empty() ? 0 : std::count(c.checks.begin(), c.checks.end(), '|') + 1;
    EXPECT_EQ(recorded, rows);
    tasks.push_back(task);
  }
  return tasks;
}

}  // namespace

namespace {

// A page in the project asks for a browser proof from the first turn: the
// contract is strengthened once, and without browser evidence each finish
// asks a browser repair until none is left.
TEST_F(AgentChecks, ABrowserPageIsHeldToItsContract) {
  const Projects p;
  const auto tasks = run_cases({
      {"a page",
       Projects::with(p.calc, "index.html", "<html></html>\n"),
       "tidy add",
       {edit_turn("e1", edit("calc.py", "a + b", "b + a")), finish_turn("f1"), finish_turn("f2"),
        finish_turn("f3")},
       "UNVERIFIED",
       "Browser delivery not verified: Game project is unavailable.",
       "baseline:PASSED|verify:PASSED|verify:PASSED|verify:PASSED",
       "2"},
  });
  const std::string& task = tasks[0];
  EXPECT_EQ(col(task,
                "SELECT kind || ':' || COALESCE(json_extract(detail, '$.repair'), '-') FROM "
                "agent_efficiency_events WHERE task_id = $T AND kind IN ('contract_strengthened', "
                "'browser_repair') ORDER BY id"),
            "contract_strengthened:-|browser_repair:0|browser_repair:1|browser_repair:2");
  EXPECT_EQ(
      col(task, "SELECT json_extract(verification_contract, '$.browser') FROM agent_runs WHERE task_id = $T"),
      "1");
  const std::string items = col(task,
                                "SELECT json_extract(item, '$.text') FROM conversation_items WHERE task_id = "
                                "$T AND item LIKE '%Core browser delivery check%'");
  EXPECT_NE(items.find("This is repair 2 of the existing 2 repair allowance."), std::string::npos) << items;
}

}  // namespace

namespace {

// A run cancelled while its check runs: the check is recorded CANCELLED, and
// then the run stops as cancelled.
TEST_F(AgentChecks, ACancelledCheckIsRecordedThenTheRunStops) {
  const Projects p;
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer(edit_turn("e1", edit("calc.py", "a + b", "b + a")))});
  const std::string ws = project("slow", Projects::with(p.calc, "test.sh", "echo started\nsleep 60\n"));
  const std::string task = core_->ok("agent.start", {{"workspace_id", ws},
                                                     {"user_request", "tidy add"},
                                                     {"toolchain", "shell"},
                                                     {"client_command_id", "slow"}})["task_id"];
  const std::string running =
      "SELECT COUNT(*) FROM operations WHERE task_id = $T AND command = 'sh test.sh' AND "
      "status = 'RUNNING'";
  for (int i = 0; i < 600 && col(task, running) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(col(task, running), "1");
  core_->ok("task.cancel", {{"task_id", task}});
  json run = core_->settled_run(task);
  EXPECT_EQ(run["state"], "CANCELLED") << run.dump();
  EXPECT_EQ(col(task, "SELECT kind || ':' || outcome FROM checks WHERE task_id = $T"), "baseline:CANCELLED");
  // The edit the check came before never ran.
  EXPECT_EQ(
      col(task,
          "SELECT COUNT(*) FROM conversation_items WHERE task_id = $T AND item LIKE '%edited calc.py%'"),
      "0");
}

}  // namespace

namespace {

// A check that runs past its limit (shortened for the test) is TIMED_OUT:
// a failure of the change, repaired like one, and a repair that finds it
// timing out the same way again (no output, the same files) stops.
TEST_F(AgentChecks, ACheckPastItsLimitTimesOut) {
  core_.reset();
  start_core({{"TARN_TEST_CHECK_LIMIT_MS", "1500"}});
  const Projects p;
  run_cases({
      {"a check that never ends",
       Projects::with(p.calc, "test.sh", "exec sleep 60\n"),
       "tidy add",
       {edit_turn("e1", edit("calc.py", "a + b", "b + a")), finish_turn("f1"), finish_turn("f2")},
       "FAILED",
       "Verification failed: `sh test.sh` ended with TIMED_OUT",
       "baseline:TIMED_OUT|verify:TIMED_OUT|verify:TIMED_OUT",
       "1"},
  });
}

// Which check operations a task ran, in order: "status" each.
const std::string CHECK_OPS =
    "SELECT status FROM operations WHERE task_id = $T AND client_command_id LIKE 'check-op%' ORDER BY "
    "created_at_ms, rowid";
const std::string ROWS =
    "SELECT kind || ':' || outcome FROM checks WHERE task_id = $T ORDER BY started_at_ms, rowid";

// The core killed while the whole suite runs after the finish: the run is
// INTERRUPTED, that check has no row and its operation is settled, never run
// again. Resumed, the run verifies with no second baseline and against the
// baseline it had before the kill: the test the change fixed is listed fixed.
TEST_F(AgentChecks, AKillMidCheckLeavesNoRowAndTheResumedRunVerifiesAgainstItsBaseline) {
  const Projects p;
  // Slow only once the agent's edit marks the source.
  const auto files =
      Projects::with(p.broken, "test.sh",
                     "if grep -q SLOW calc.py; then echo started; sleep 600; fi\n" + test_sh("test_calc.py"));
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{answer(edit_turn("e1", edit("calc.py", "a - b", "a + b  # SLOW"))),
                         answer(finish_turn("f1")), answer(edit_turn("e2", edit("calc.py", "  # SLOW", ""))),
                         answer(finish_turn("f2"))});
  const std::string ws = project("killed", files);
  const std::string task = core_->ok("agent.start", {{"workspace_id", ws},
                                                     {"user_request", "fix add"},
                                                     {"toolchain", "shell"},
                                                     {"client_command_id", "killed"}})["task_id"];
  ASSERT_TRUE(wait_for(task, CHECK_OPS, "FAILED|RUNNING")) << col(task, CHECK_OPS);
  kill_and_restart();
  EXPECT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "INTERRUPTED");
  EXPECT_EQ(col(task, ROWS), "baseline:FAILED");
  const std::string settled = col(task, CHECK_OPS);
  EXPECT_TRUE(settled.starts_with("FAILED|") && settled != "FAILED|RUNNING") << settled;

  EXPECT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
  json run = core_->settled_run(task);
  EXPECT_EQ(run["state"], "SUCCEEDED") << run.dump();
  EXPECT_EQ(col(task, ROWS), "baseline:FAILED|verify:PASSED");
  // The killed operation kept its settled state and only the new verify ran.
  EXPECT_EQ(col(task, CHECK_OPS), settled + "|SUCCEEDED");
  EXPECT_EQ(
      col(task, "SELECT json_extract(tests, '$.fixed') FROM checks WHERE task_id = $T AND kind = 'verify'"),
      R"(["test_calc.T.test_add"])");
}

// A message sent with "stop_and_send" while the run verifies its change
// cancels the run, as it does a working turn; the message stays queued.
TEST_F(AgentChecks, StopAndSendWhileVerifyingCancelsTheRunAndKeepsTheMessage) {
  const Projects p;
  const auto files =
      Projects::with(p.broken, "test.sh",
                     "if grep -q SLOW calc.py; then echo started; sleep 600; fi\n" + test_sh("test_calc.py"));
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer(edit_turn("e1", edit("calc.py", "a - b", "a + b  # SLOW"))),
                                         answer(finish_turn("f1"))});
  const std::string ws = project("verifying", files);
  const std::string task = core_->ok("agent.start", {{"workspace_id", ws},
                                                     {"user_request", "fix add"},
                                                     {"toolchain", "shell"},
                                                     {"client_command_id", "verifying"}})["task_id"];
  ASSERT_TRUE(wait_for(task, CHECK_OPS, "FAILED|RUNNING")) << col(task, CHECK_OPS);
  const json run = core_->ok("agent.get", {{"task_id", task}});
  ASSERT_EQ(run["state"], "VERIFYING");
  const json put = core_->call(
      "queue.put",
      {{"id", "stop"},
       {"request", {{"thread_id", run["thread_id"]}, {"client_command_id", "m"}, {"message", "stop"}}},
       {"behavior", "stop_and_send"}});
  ASSERT_EQ(put["ok"], true) << put.dump();
  EXPECT_EQ(core_->settled_run(task)["state"], "CANCELLED");
  EXPECT_EQ(col(task, "SELECT state || '/' || behavior FROM queued_messages WHERE id = 'stop'"),
            "pending/stop");
}

// The core killed while the acceptance check runs on the original tests put
// back in the workspace: the resumed run's new workspace holds the run's
// edited test, and its verification decides on the original as before.
TEST_F(AgentChecks, AKillMidAcceptanceResumesWithTheRunsEdits) {
  const Projects p;
  const auto files = Projects::with(
      p.calc, "test.sh",
      "if grep -q SLOW calc.py && grep -q 'add(2, 3), 5' test_calc.py; then echo started; sleep 600; fi\n" +
          test_sh("test_calc.py"));
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{answer(edit_turn("e1", edit("calc.py", "a + b", "a * b  # SLOW"))),
                         answer(edit_turn("e2", edit("test_calc.py", "add(2, 3), 5", "add(2, 3), 6"))),
                         answer(finish_turn("f1")), answer(edit_turn("e3", edit("calc.py", "  # SLOW", ""))),
                         answer(finish_turn("f2"))});
  const std::string ws = project("accepting", files);
  const std::string task = core_->ok("agent.start", {{"workspace_id", ws},
                                                     {"user_request", "change add"},
                                                     {"toolchain", "shell"},
                                                     {"client_command_id", "accepting"}})["task_id"];
  ASSERT_TRUE(wait_for(task, CHECK_OPS, "SUCCEEDED|SUCCEEDED|RUNNING")) << col(task, CHECK_OPS);
  kill_and_restart();
  EXPECT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "INTERRUPTED");
  EXPECT_EQ(col(task, ROWS), "baseline:PASSED|verify:PASSED");

  EXPECT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
  json run = core_->settled_run(task);
  EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
  EXPECT_NE(run["reason"].get<std::string>().find("the original tests fail with this change (FAILED)"),
            std::string::npos)
      << run.dump();
  EXPECT_EQ(col(task, ROWS), "baseline:PASSED|verify:PASSED|verify:PASSED|acceptance:FAILED");
  const std::string volume =
      col(task, "SELECT volume FROM sandbox_workspaces WHERE task_id = $T ORDER BY epoch DESC LIMIT 1");
  ASSERT_TRUE(volume.starts_with("macos:")) << volume;
  EXPECT_NE(tarn_test::read_file(fs::path(volume.substr(6)) / "test_calc.py").find("add(2, 3), 6"),
            std::string::npos);
  EXPECT_EQ(tarn_test::read_file(fs::path(volume.substr(6)) / "calc.py"),
            "def add(a, b):\n    return a * b\n");
}

}  // namespace

namespace {

// The check's row and its event are one write: when the event cannot be
// stored after the row was (a trigger fails that insert, standing in for a
// disk that fills at that moment, which no test can place exactly), neither
// is kept, and the run fails with the error.
TEST_F(AgentChecks, AFailedWriteOfTheCheckKeepsNeitherRowNorEvent) {
  const Projects p;
  core_->sql(
      "CREATE TRIGGER no_check_event BEFORE INSERT ON events WHEN NEW.payload LIKE '%\"check_recorded\"%' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer(edit_turn("e1", edit("calc.py", "a + b", "b + a"))),
                                         answer(finish_turn("f1"))});
  const std::string ws = project("full", p.calc);
  const std::string task = core_->ok("agent.start", {{"workspace_id", ws},
                                                     {"user_request", "tidy add"},
                                                     {"toolchain", "shell"},
                                                     {"client_command_id", "full"}})["task_id"];
  json run = core_->settled_run(task);
  EXPECT_EQ(run["state"], "FAILED") << run.dump();
  EXPECT_NE(run.value("reason", std::string()).find("database or disk is full"), std::string::npos)
      << run.dump();
  EXPECT_EQ(col(task, "SELECT COUNT(*) FROM checks WHERE task_id = $T"), "0");
  EXPECT_EQ(col(task, "SELECT COUNT(*) FROM events WHERE payload LIKE '%\"check_recorded\"%'"), "0");
  // The command itself ran and was recorded.
  EXPECT_EQ(col(task, CHECK_OPS), "SUCCEEDED");
  core_->sql("DROP TRIGGER no_check_event");
}

}  // namespace

namespace {

// The data directory's disk filled by the check's own command (the task's
// copy folder is on it): the check is not recorded, neither row nor event,
// and the run does not end verified; with room again the next start finds it
// stopped.
TEST_F(AgentChecks, ADiskFilledDuringTheCheckRecordsNoCheck) {
  core_.reset();
  const fs::path data = tmp_ / "small";
  fs::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=48m"), 0)
      << "the test needs to mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  const Projects p;
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer(edit_turn("e1", edit("calc.py", "a + b", "b + a"))),
                                         answer(finish_turn("f1"))});
  auto start = [&] {
    core_ = std::make_unique<Core>(data, provider_.server.base_url(), docker_->path());
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  };
  start();
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string ws =
      project("filling",
              Projects::with(p.calc, "test.sh", "dd if=/dev/zero of=filler bs=1M 2>/dev/null; echo full\n"));
  const std::string task = core_->ok("agent.start", {{"workspace_id", ws},
                                                     {"user_request", "tidy add"},
                                                     {"toolchain", "shell"},
                                                     {"client_command_id", "filling"}})["task_id"];
  // The run ends, or its end cannot be stored and is logged.
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    const json run = core_->ok("agent.get", {{"task_id", task}});
    ended = (run["state"] != "RUNNING" && run["state"] != "VERIFYING") ||
            core_->client.stderr_text().find("was not recorded") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << core_->client.stderr_text();
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().filename() == "filler") fs::remove(entry.path());
  // The run's end names the full disk: stored, or logged when even that cannot be.
  const json run = core_->ok("agent.get", {{"task_id", task}});
  const std::string state = run["state"];
  EXPECT_TRUE(state == "FAILED" || state == "RUNNING" || state == "VERIFYING") << state;
  const std::string told =
      (run["reason"].is_string() ? run["reason"].get<std::string>() : "") + core_->client.stderr_text();
  EXPECT_NE(told.find("disk is full"), std::string::npos) << told;
  EXPECT_EQ(col(task, "SELECT COUNT(*) FROM checks"), "0");
  EXPECT_EQ(col(task, "SELECT COUNT(*) FROM events WHERE payload LIKE '%\"check_recorded\"%'"), "0");
  core_.reset();

  start();
  const std::string after = core_->ok("agent.get", {{"task_id", task}})["state"];
  EXPECT_TRUE(after == "FAILED" || after == "INTERRUPTED") << after;
  EXPECT_EQ(col(task, "SELECT COUNT(*) FROM checks"), "0");
  core_.reset();
}

}  // namespace
}  // namespace agent_checks_test
