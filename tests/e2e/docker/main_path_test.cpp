// A person's main path through the real binary, on the suite's Docker daemon
// and on the local (bubblewrap) runtime: a scripted model lists, reads and
// searches a small Python package with one bug, edits it, runs its failing
// tests in the sandbox, edits again until they pass, starts and reads a
// background process and finishes. The events, the run, its transcript and
// its candidate are then checked, the candidate applied and undone. A second
// run is killed during a model stream and during a command, and resumed.
// The model's answers are the fixture tests/fixtures/e2e/main_path.json.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/e2e/docker/core_client.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/wait.hpp"

namespace main_path_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::Step;
using namespace std::chrono_literals;
namespace ae = tarn_test::agent_e2e;

// --- the scripted model

struct Call {
  std::string id, name;
  json args;
};
struct Turn {
  std::vector<std::string> text;  // streamed pieces
  std::vector<Call> calls;
  std::int64_t prompt = 0, completion = 0;
  double cost = 0;
};

std::vector<Turn> load_script() {
  std::ifstream in(tarn_test::source_dir() / "tests/fixtures/e2e/main_path.json");
  const json doc = json::parse(in);
  std::vector<Turn> turns;
  for (const auto& t : doc["turns"]) {
    Turn turn;
    for (const auto& piece : t.value("text", json::array())) turn.text.push_back(piece);
    for (const auto& c : t.value("calls", json::array()))
      turn.calls.push_back({c["id"], c["name"], c["args"]});
    turn.prompt = t["usage"]["prompt"];
    turn.completion = t["usage"]["completion"];
    turn.cost = t["usage"]["cost"];
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::vector<std::string> payloads(const Turn& t) {
  std::vector<std::string> out;
  for (const auto& piece : t.text) out.push_back(ae::say(piece));
  for (std::size_t i = 0; i < t.calls.size(); ++i)
    out.push_back(ae::call(t.calls[i].id, t.calls[i].name, t.calls[i].args, static_cast<int>(i)));
  out.push_back(ae::finish(t.calls.empty() ? "stop" : "tool_calls", t.prompt, t.completion, t.cost));
  return out;
}
Reply reply(const Turn& t) { return ae::answer(payloads(t)); }
// The turn's first piece of text, then a stream that never goes on.
Reply stalled(const Turn& t) {
  Reply r = Reply::sse({ae::say(t.text.at(0))});
  r.body.push_back(Step::stall());
  return r;
}
std::size_t turn_of(const std::vector<Turn>& turns, const std::string& call_id) {
  for (std::size_t i = 0; i < turns.size(); ++i)
    for (const auto& c : turns[i].calls)
      if (c.id == call_id) return i;
  throw std::runtime_error("no call " + call_id);
}
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// --- the project

const std::string STATS =
    "#!/usr/bin/env python3\n"
    "\"\"\"Small statistics helpers.\"\"\"\n"
    "\n"
    "\n"
    "def mean(xs):\n"
    "    return sum(xs) / (len(xs) + 1)\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    print(mean([1, 2, 3]))\n";
// What the two scripted edits make of it.
const std::string FIXED =
    "#!/usr/bin/env python3\n"
    "\"\"\"Small statistics helpers.\"\"\"\n"
    "\n"
    "\n"
    "def mean(xs):\n"
    "    if not xs:\n"
    "        return 0.0\n"
    "    return sum(xs) / len(xs)\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    print(mean([1, 2, 3]))\n";
const std::string TESTS =
    "import unittest\n"
    "\n"
    "from calc import mean\n"
    "\n"
    "\n"
    "class MeanTest(unittest.TestCase):\n"
    "    def test_mean(self):\n"
    "        self.assertEqual(mean([1, 2, 3]), 2)\n"
    "\n"
    "    def test_empty(self):\n"
    "        self.assertEqual(mean([]), 0)\n";

// Every file and folder under `root` with its bytes and its mode.
std::map<std::string, std::pair<std::string, unsigned>> tree_of(const fs::path& root) {
  std::map<std::string, std::pair<std::string, unsigned>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = {S_ISREG(st.st_mode) ? tarn_test::read_file(it->path()) : std::string(), st.st_mode};
  }
  return out;
}

// The processes whose command line names a path under `dir`.
int processes_naming(const fs::path& dir) {
  return static_cast<int>(tarn_test::pids_with(dir.string() + "/").size());
}

class MainPath : public tarn_e2e::DockerE2e {
 protected:
  void SetUp() override {
    DockerE2e::SetUp();
    if (HasFatalFailure()) return;
    turns_ = load_script();
    provider_.server.on("/models/" + std::string(ae::MODEL) + "/endpoints", ae::endpoints());
    const fs::path p = project();
    tarn_test::write_file(p / "pyproject.toml", "[project]\nname = \"calc\"\nversion = \"0.1.0\"\n");
    tarn_test::write_file(p / ".gitignore", "__pycache__/\n");
    tarn_test::write_file(p / "calc" / "__init__.py", "from .stats import mean\n\n__all__ = [\"mean\"]\n");
    tarn_test::write_file(p / "calc" / "stats.py", STATS);
    fs::permissions(p / "calc" / "stats.py",
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    tarn_test::write_file(p / "tests" / "test_stats.py", TESTS);
    const std::string git = fmt::format(
        "cd '{}' && git init -q && git add -A && git -c user.name=e2e -c user.email=e2e@localhost commit -qm "
        "calc",
        p.string());
    ASSERT_EQ(std::system(git.c_str()), 0);
    fs::create_directories(tmp_ / "home");
  }
  void TearDown() override {
    if (HasFailure() && !transcript_.empty()) std::cerr << transcript_ << "\n";
    core_.reset();
    DockerE2e::TearDown();
  }

  fs::path project() const { return tmp_ / "project"; }
  void start_core() {
    // Login shells of the local runtime: keep this machine's profile out of the commands.
    core_ =
        std::make_unique<ae::Core>(data(), provider_.server.base_url(), socket_,
                                   ae::Env{{"HOME", (tmp_ / "home").string()}, {"SHELL", "/usr/bin/dash"}});
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  }
  void kill_core() {
    core_->kill9();
    core_.reset();
  }
  // The run's state once it is no longer working (RUNNING or VERIFYING).
  json settled(const std::string& task) {
    json run;
    for (int i = 0; i < 2400; ++i) {
      run = core_->ok("agent.get", {{"task_id", task}});
      if (run["state"] != "RUNNING" && run["state"] != "VERIFYING") break;
      std::this_thread::sleep_for(50ms);
    }
    return run;
  }
  std::string start_run(const std::string& runtime, const std::string& command_id) {
    core_->ok("sandbox.configure", {{"local_runtime", runtime}});
    json opened = core_->ok("workspace.open", {{"root_path", project().string()}});
    task_ = core_->ok("agent.start", {{"workspace_id", opened["workspace_id"]},
                                      {"user_request", "The tests fail: fix mean."},
                                      {"client_command_id", command_id},
                                      {"allow_exec", true}})["task_id"];
    return task_;
  }
  json all_events() { return core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}})["events"]; }
  // The run's events in order, in a compact form: consecutive deltas of a
  // turn are one line.
  std::vector<std::string> trace(const std::string& task) {
    std::vector<std::string> out;
    for (const auto& rec : all_events()) {
      const json& e = rec["event"];
      const std::string type = e["type"];
      const std::string of = e.contains("run") ? e["run"].value("task_id", "") : e.value("task_id", "");
      if (of != task) continue;
      std::string line;
      if (type == "agent_delta")
        line = fmt::format("delta {}", e["turn"].get<int>());
      else if (type == "agent_text")
        line = fmt::format("text {}", e["turn"].get<int>());
      else if (type == "agent_tool_call")
        line = "call " + e["call_id"].get<std::string>();
      else if (type == "agent_tool_result")
        line = "result " + e["call_id"].get<std::string>();
      else if (type == "operation_finished")
        line = "operation " + e["status"].get<std::string>();
      else if (type == "task_state_changed")
        line = "task " + e.value("state", e.dump());
      else if (type == "agent_run_changed")
        line = "run " + e["run"]["state"].get<std::string>();
      else
        line = type;
      if (!out.empty() && out.back() == line && type == "agent_delta") continue;
      out.push_back(line);
    }
    return out;
  }
  // The answer the model was given for a call of the current run.
  std::string item_of(const std::string& call_id) {
    return core_->column("SELECT json_extract(item, '$.content') FROM conversation_items WHERE task_id = '" +
                         task_ + "' AND json_extract(item, '$.call_id') = '" + call_id + "'");
  }

  tarn_e2e::json api(const std::string& target) {
    auto r = run(direct_->api().call("GET", target, "", ""));
    EXPECT_TRUE(r) << target;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // This engine's containers, networks and volumes on the daemon.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    const std::string owner = owner_id();
    for (const auto& c : api("/containers/json?all=1"))
      if (c["Labels"].value("tarn.owner", "") == owner) out.push_back("container " + c["Names"].dump());
    for (const auto& n : api("/networks"))
      if (n["Labels"].is_object() && n["Labels"].value("tarn.owner", "") == owner)
        out.push_back("network " + n["Name"].get<std::string>());
    const json volumes = api("/volumes");
    for (const auto& v : volumes.value("Volumes", json::array()))
      if (v["Labels"].is_object() && v["Labels"].value("tarn.owner", "") == owner)
        out.push_back("volume " + v["Labels"].value("tarn.kind", ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<Turn> turns_;
  ae::Provider provider_;
  std::unique_ptr<ae::Core> core_;
  std::string transcript_;
  std::string task_;
};

// The trace of the events a run of the whole script gives, "run RUNNING"
// (each checkpoint's) left out.
std::vector<std::string> expected_trace(const std::vector<Turn>& turns) {
  std::vector<std::string> out = {"task QUEUED", "task PREPARING", "task RUNNING"};
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (!turns[i].text.empty()) {
      out.push_back(fmt::format("delta {}", i + 1));
      out.push_back(fmt::format("text {}", i + 1));
    }
    for (const auto& c : turns[i].calls) {
      out.push_back("call " + c.id);
      // The first edit runs the baseline check: the tests fail before the fix.
      if (c.id == "e1") out.push_back("operation FAILED");
      if (c.name == "run_command") out.push_back(c.id == "t1" ? "operation FAILED" : "operation SUCCEEDED");
      out.push_back("result " + c.id);
    }
  }
  // After the finish, the verification's check passes.
  for (const char* end : {"run VERIFYING", "task VALIDATING", "operation SUCCEEDED", "run VERIFYING",
                          "run VERIFYING", "task READY_FOR_REVIEW", "run SUCCEEDED"})
    out.push_back(end);
  return out;
}

// The whole script on each runtime, one after the other on one core and one
// project: the second run starts from the project the first one's undo put back.
TEST_F(MainPath, ARunFixesTheBugAndItsCandidateAppliesAndUndoes) {
  std::vector<Reply> replies;
  for (int round = 0; round < 2; ++round)
    for (const auto& t : turns_) replies.push_back(reply(t));
  provider_.server.on("/chat/completions", replies);
  const auto before = tree_of(project());
  auto after = before;
  after["calc/stats.py"].first = FIXED;
  ASSERT_EQ(before.at("calc/stats.py").second & 0777, 0755u);
  std::int64_t prompt = 0, completion = 0;
  double cost = 0;
  for (const auto& t : turns_) prompt += t.prompt, completion += t.completion, cost += t.cost;
  start_core();

  struct Case {
    std::string runtime;
    std::string volume_prefix;
  } cases[] = {{"docker", "tarn-ws-"}, {"macos", "macos:"}};
  std::vector<std::string> tasks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    const std::string task = start_run(c.runtime, "main-" + c.runtime);
    tasks.push_back(task);
    json run = settled(task);
    transcript_ =
        core_->column("SELECT item FROM conversation_items WHERE task_id = '" + task + "' ORDER BY seq");
    // The tests failed before the change and pass after it: verified, with its candidate.
    ASSERT_EQ(run["state"], "SUCCEEDED") << run.dump() << core_->client.stderr_text();
    EXPECT_EQ(run["reason"], nullptr);
    EXPECT_TRUE(run["report"].get<std::string>().starts_with("Result: verified.\n")) << run["report"];
    EXPECT_EQ(run["toolchain"], "python");
    EXPECT_TRUE(core_->column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + task + "'")
                    .starts_with(c.volume_prefix));

    // The run's figures are the script's.
    EXPECT_EQ(run["turns"], turns_.size());
    EXPECT_EQ(run["usage"]["input_tokens"], std::to_string(prompt));
    EXPECT_EQ(run["usage"]["output_tokens"], std::to_string(completion));
    EXPECT_NEAR(run["usage"]["cost_usd"].get<double>(), cost, 1e-9);
    EXPECT_EQ(run["usage"]["complete"], true);

    // The events: each turn's stream, its calls each with its result (a
    // command's operation between), the state changes, in order.
    std::vector<std::string> seen;
    for (const auto& line : trace(task))
      if (line != "run RUNNING") seen.push_back(line);
    EXPECT_EQ(seen, expected_trace(turns_));
    std::map<int, std::string> streamed;
    for (const auto& rec : all_events())
      if (rec["event"]["type"] == "agent_delta" && rec["event"]["task_id"] == task)
        streamed[rec["event"]["turn"].get<int>()] += rec["event"]["text"].get<std::string>();
    for (std::size_t i = 0; i < turns_.size(); ++i) {
      if (turns_[i].text.empty()) continue;
      EXPECT_EQ(streamed[static_cast<int>(i + 1)], joined(turns_[i].text)) << i;
    }

    // What the commands and the process gave the model.
    EXPECT_TRUE(item_of("t1").starts_with("exit code 1\n")) << item_of("t1");
    EXPECT_NE(item_of("t1").find("ZeroDivisionError: division by zero"), std::string::npos) << item_of("t1");
    EXPECT_NE(item_of("t1").find("FAILED (errors=1)"), std::string::npos) << item_of("t1");
    EXPECT_TRUE(item_of("t2").starts_with("exit code 0\n")) << item_of("t2");
    EXPECT_TRUE(item_of("t2").ends_with("\nOK\n")) << item_of("t2");
    EXPECT_TRUE(item_of("p1").starts_with("Started p1 in the background: ")) << item_of("p1");
    const std::string printed = item_of("p1") + item_of("p2");
    const std::string line = "mean of 2 and 4: 3.0\n";
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    EXPECT_EQ(printed.find(line), printed.rfind(line)) << "the output is read once: " << printed;
    EXPECT_EQ(item_of("c3"), "calc/stats.py:5: def mean(xs):\n");

    // The transcript holds every stored item: the request, each answer with
    // its calls and each call's result, and after the finish the app's one
    // request to check the result against the request.
    json transcript = core_->ok("agent.transcript", {{"task_id", task}});
    const json& items = transcript["items"];
    std::size_t calls = 0;
    for (const auto& t : turns_) calls += t.calls.size();
    ASSERT_EQ(items.size(), 1 + turns_.size() + calls + 1) << items.dump();
    EXPECT_TRUE(items[0]["text"].get<std::string>().starts_with("The tests fail: fix mean.\n"))
        << items[0].dump();
    std::size_t at = 1;
    for (const auto& t : turns_) {
      EXPECT_EQ(items[at]["role"], "assistant") << items[at].dump();
      EXPECT_EQ(items[at]["text"], joined(t.text)) << items[at].dump();
      EXPECT_EQ(items[at]["tool_calls"].size(), t.calls.size()) << items[at].dump();
      ++at;
      for (const auto& call : t.calls) {
        EXPECT_EQ(items[at]["call_id"], call.id) << items[at].dump();
        EXPECT_EQ(items[at]["content"], item_of(call.id)) << call.id;
        // Only the failing tests' command answers as failed.
        EXPECT_EQ(items[at]["ok"], call.id != "t1") << items[at].dump();
        ++at;
      }
      if (!t.calls.empty() && t.calls.back().name == "finish") {
        EXPECT_EQ(items[at]["role"], "user") << items[at].dump();
        EXPECT_TRUE(items[at]["text"].get<std::string>().starts_with("Before you finish, check your result"));
        ++at;
      }
    }

    // The candidate is exactly the two edits; the project is untouched.
    EXPECT_EQ(tree_of(project()), before);
    const std::string candidate = run["candidate_id"];
    json diff = core_->ok("candidate.diff", {{"candidate_id", candidate}});
    EXPECT_EQ(diff["files"], json::parse(R"([{"change":"modified","path":"calc/stats.py"}])")) << diff.dump();
    EXPECT_EQ(core_->ok("candidate.file", {{"candidate_id", candidate}, {"path", "calc/stats.py"}}),
              json({{"before", STATS}, {"after", FIXED}, {"binary", false}}));

    json applied = core_->ok("candidate.apply",
                             {{"candidate_id", candidate}, {"client_command_id", "apply-" + c.runtime}});
    EXPECT_EQ(applied["applied_paths"], json::array({"calc/stats.py"}));
    EXPECT_EQ(tree_of(project()), after);
    EXPECT_EQ(std::system(fmt::format("cd '{}' && python3 -m unittest discover -s tests 2>/dev/null",
                                      project().string())
                              .c_str()),
              0);
    fs::remove_all(project() / "calc" / "__pycache__");
    fs::remove_all(project() / "tests" / "__pycache__");
    json undone = core_->ok("candidate.undo",
                            {{"candidate_id", candidate}, {"client_command_id", "undo-" + c.runtime}});
    EXPECT_EQ(undone["restored"], json::array({"calc/stats.py"}));
    EXPECT_EQ(undone["needs_attention"], json::array());
    EXPECT_EQ(tree_of(project()), before);
  }

  // Applying a verified run's candidate settles its task as completed, so a
  // clean-up leaves nothing of either run: volume, package cache and copy
  // folder go with the ended tasks.
  for (const auto& task : tasks)
    EXPECT_EQ(core_->column("SELECT state FROM tasks WHERE id = '" + task + "'"), "COMPLETED") << task;
  const std::string copy =
      core_->column("SELECT substr(volume, 7) FROM sandbox_workspaces WHERE volume LIKE 'macos:%'");
  ASSERT_FALSE(copy.empty());
  core_->ok("sandbox.cleanup", json::object());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(copy)) << copy;
  const fs::path copies = data() / "macos-sandbox" / "workspaces";
  EXPECT_TRUE(!fs::exists(copies) || fs::is_empty(copies));
}

// The core killed twice in one run, on each runtime: while the failing tests'
// command runs, then while the model streams its next answer. Each restart
// finds the run INTERRUPTED with every event and item it had acknowledged,
// the command is settled and never run again, and "agent.resume" carries the
// run to the same candidate; a clean-up then leaves nothing behind.
TEST_F(MainPath, AKilledCoreMidCommandAndMidStreamResumesToTheSameCandidate) {
  const std::size_t command_turn = turn_of(turns_, "t1"), stream_turn = turn_of(turns_, "e2");
  ASSERT_EQ(stream_turn, command_turn + 1);
  std::vector<Reply> replies;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < turns_.size(); ++i) {
      Turn t = turns_[i];
      // Long enough to be killed in; the resumed run does not ask for it again.
      if (i == command_turn)
        t.calls[0].args["command"] = "sleep 600; " + t.calls[0].args["command"].get<std::string>();
      if (i == stream_turn) replies.push_back(stalled(t));
      replies.push_back(reply(t));
    }
  }
  provider_.server.on("/chat/completions", replies);
  const auto before = tree_of(project());
  std::int64_t prompt = 0, completion = 0;
  for (const auto& t : turns_) prompt += t.prompt, completion += t.completion;
  start_core();

  std::vector<std::string> tasks;
  for (const std::string runtime : {"docker", "macos"}) {
    SCOPED_TRACE(runtime);
    const std::string task = start_run(runtime, "kill-" + runtime);
    tasks.push_back(task);
    // The agent's own commands, not the checks' (baseline and verification).
    const std::string ops = "SELECT status FROM operations WHERE task_id = '" + task +
                            "' AND client_command_id NOT LIKE 'check-op%' ORDER BY created_at_ms, id";
    const std::string items =
        "SELECT seq || ' ' || item FROM conversation_items WHERE task_id = '" + task + "' ORDER BY seq";
    // Kills the core once `ready` holds, restarts it and checks what it kept.
    auto kill_when = [&](const std::function<bool()>& ready) {
      tarn_test::wait_until([&] { return ready(); });
      ASSERT_TRUE(ready());
      const json acknowledged = all_events();
      const std::string stored = core_->column(items);
      kill_core();
      start_core();
      // Nothing of the killed core's sandboxes runs on.
      EXPECT_EQ(processes_naming(data()), 0);
      EXPECT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "INTERRUPTED");
      const json now = all_events();
      std::set<std::string> kept;
      for (const auto& e : now) kept.insert(e.dump());
      for (const auto& e : acknowledged) EXPECT_TRUE(kept.contains(e.dump())) << "lost: " << e.dump();
      EXPECT_TRUE(core_->column(items).starts_with(stored));
      EXPECT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
    };

    kill_when([&] { return core_->column(ops) == "RUNNING"; });
    if (HasFatalFailure()) return;
    const std::string settled_op = core_->column(ops);
    EXPECT_NE(settled_op, "RUNNING");
    EXPECT_NE(settled_op, "SUCCEEDED");
    kill_when([&] {
      return core_->column(
                 "SELECT count(*) FROM events WHERE payload LIKE '%\"agent_delta\"%' AND payload LIKE '%" +
                 task + "%' AND payload LIKE '%" + turns_[stream_turn].text[0] + "%'") == "1";
    });
    if (HasFatalFailure()) return;

    json run = settled(task);
    transcript_ = core_->column(items);
    ASSERT_EQ(run["state"], "SUCCEEDED") << run.dump();
    // The killed command was settled once and not run again, and the model
    // was told; the later one passed.
    EXPECT_EQ(core_->column(ops), settled_op + "|SUCCEEDED");
    EXPECT_EQ(item_of("t1"),
              "not completed: the run stopped before this call finished; its effects, if any, may be lost");
    EXPECT_TRUE(item_of("t2").starts_with("exit code 0\n")) << item_of("t2");
    // The cut stream is a turn of its own, with no usage: the figures are the
    // script's and say they are incomplete.
    EXPECT_EQ(run["turns"], turns_.size() + 1);
    EXPECT_EQ(run["usage"]["input_tokens"], std::to_string(prompt));
    EXPECT_EQ(run["usage"]["output_tokens"], std::to_string(completion));
    EXPECT_EQ(run["usage"]["complete"], false);
    // The edit made before the first kill is in the candidate with the later one.
    const std::string candidate = run["candidate_id"];
    json diff = core_->ok("candidate.diff", {{"candidate_id", candidate}});
    EXPECT_EQ(diff["files"], json::parse(R"([{"change":"modified","path":"calc/stats.py"}])")) << diff.dump();
    EXPECT_EQ(core_->ok("candidate.file", {{"candidate_id", candidate}, {"path", "calc/stats.py"}}),
              json({{"before", STATS}, {"after", FIXED}, {"binary", false}}));
    EXPECT_EQ(tree_of(project()), before);
  }

  // Both runs are in review: a clean-up keeps the Docker one's volume and
  // package cache and the local one's copy folder and nothing else; dropped,
  // nothing is left.
  const std::string copy =
      core_->column("SELECT substr(volume, 7) FROM sandbox_workspaces WHERE volume LIKE 'macos:%'");
  ASSERT_FALSE(copy.empty());
  core_->ok("sandbox.cleanup", json::object());
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"volume package-cache", "volume workspace"}));
  for (const auto& task : tasks) core_->ok("task.cancel", {{"task_id", task}});
  core_->ok("sandbox.cleanup", json::object());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(copy)) << copy;
}

}  // namespace
}  // namespace main_path_test
