// The agent's tools through the real binary: a scripted run calls each built
// tool in the local (copy-folder) runtime, and the work log, the copy and
// the stored items show what each did.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_tools_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// Each test gets its own folder, scripted provider, fake Docker and core process. SetUp leaves
// "/chat/completions" unscripted, so a test must register its replies before it sends agent.start.
class AgentTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws" / "src");
    tarn_test::write_file(tmp_ / "ws" / "README.md", "# demo\n");
    tarn_test::write_file(tmp_ / "ws" / "src" / "app.py", "def greet():\n    return 'hi'\n");
    tarn_test::write_file(tmp_ / "ws" / "old.txt", "remove me\n");
    // The fake daemon has to exist before the core, which is given the path of its socket at
    // construction.
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    // A start looks up the model's endpoints, so this answer is registered once here for the runs
    // of every test.
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    // Puts the runs in the copy-folder runtime. The tests rely on it when they read the copy's
    // path from a volume that starts with "macos:".
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  void TearDown() override {
    // The stored conversation goes to stderr while the core is still there to be asked. core_ is
    // null if SetUp stopped before building it.
    if (HasFailure() && core_)
      std::cerr << core_->column("SELECT item FROM conversation_items ORDER BY seq") << "\n";
    // The core ends first, while the provider, the Docker socket and the data folder it uses still
    // exist.
    core_.reset();
  }

  // Members are destroyed in reverse order, so the folder outlives the provider, the fake daemon
  // and the core, which keep their files or addresses in it or beside it.
  tarn_test::TempDir tmp_{"tarn-e2e-tools"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
  std::string ws_;
};

// The three reads come in a turn before the edits, so c2 and c3 see the file as SetUp wrote it.
// The third turn holds two calls that must fail without failing the run.
TEST_F(AgentTools, AScriptedRunCallsEachBuiltToolAndEachCallIsTwoEventsInOrder) {
  // The replies are served one per model request, in this order. The last argument of call() is
  // the position of the call within its answer, so it restarts at 0 in each reply.
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("c1", "list_files", {{"path", ""}}, 0),
                  call("c2", "read_file", {{"path", "src/app.py"}}, 1),
                  call("c3", "search", {{"pattern", "def \\w+"}}, 2), finish("tool_calls", 10, 1, 0)}),
          answer({call("c4", "write_file", {{"path", "src/new.py"}, {"content", "x = 1\n"}}, 0),
                  call("c5", "edit_file",
                       {{"path", "src/app.py"}, {"old_string", "'hi'"}, {"new_string", "'hello'"}}, 1),
                  call("c6", "delete_file", {{"path", "old.txt"}}, 2),
                  call("c7", "update_todos",
                       {{"todos", json::array({{{"text", "greet"}, {"status", "done"}}})}}, 3),
                  finish("tool_calls", 10, 1, 0)}),
          answer({call("c8", "read_file", {{"path", "missing.txt"}}, 0),
                  call("c9", "no_such_tool", json::object(), 1), finish("tool_calls", 10, 1, 0)}),
          answer({call("c10", "finish", {{"summary", "Greets with hello."}}, 0),
                  finish("tool_calls", 10, 1, 0)}),
          answer({say("Done."), finish("stop", 10, 1, 0)}),
      });
  json started =
      core_->ok("agent.start",
                {{"workspace_id", ws_}, {"user_request", "greet with hello"}, {"client_command_id", "t1"}});
  const std::string task = started["task_id"];
  json run = core_->settled_run(task);
  // Fatal, because the event list of a run that is still going would be incomplete and the checks
  // below would mislead.
  ASSERT_NE(run["state"], "RUNNING") << run.dump();
  EXPECT_NE(run["state"], "FAILED") << run.dump();

  // Each call: its agent_tool_call, then its agent_tool_result, never interleaved.
  json events = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
  // order keeps the sequence of both event kinds; results maps a call id to its result's summary
  // and ok flag; summaries holds the line of the call itself.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::string, bool>> results;
  std::map<std::string, std::string> summaries;
  for (const auto& e : events["events"]) {
    const json& ev = e["event"];
    if (ev["type"] == "agent_tool_call") summaries[ev["call_id"]] = ev["summary"];
    if (ev["type"] == "agent_tool_call")
      order.push_back("call:" + ev["call_id"].get<std::string>() + ":" + ev["name"].get<std::string>());
    if (ev["type"] == "agent_tool_result") {
      order.push_back("result:" + ev["call_id"].get<std::string>());
      results[ev["call_id"]] = {ev["summary"], ev["ok"]};
    }
  }
  const std::vector<std::string> want = {
      "call:c1:list_files",   "result:c1", "call:c2:read_file",   "result:c2",
      "call:c3:search",       "result:c3", "call:c4:write_file",  "result:c4",
      "call:c5:edit_file",    "result:c5", "call:c6:delete_file", "result:c6",
      "call:c7:update_todos", "result:c7", "call:c8:read_file",   "result:c8",
      "call:c9:no_such_tool", "result:c9", "call:c10:finish",     "result:c10"};
  // Guards the next line: begin() + 20 on a shorter vector would be undefined behaviour.
  ASSERT_GE(order.size(), want.size()) << events.dump();
  // Only the first 20 entries, two for each of the ten calls, are compared; later tool events
  // would not fail the test.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(want.size())), want);
  // operator[] adds an empty, false entry for an id with no result, so a missing result fails
  // here. For the ids expected to fail below it would pass, and the order check above is what
  // shows that those results came.
  for (const char* id : {"c1", "c2", "c3", "c4", "c5", "c6", "c10"}) EXPECT_TRUE(results[id].second) << id;
  // A task that starts from files is not offered the to-do list.
  for (const char* id : {"c7", "c8", "c9"}) EXPECT_FALSE(results[id].second) << id;
  EXPECT_EQ(results["c7"].first, "unknown tool \"update_todos\"");
  // The work-log lines of the calls and of their results.
  const std::map<std::string, std::string> call_lines = {{"c1", "list ."},
                                                         {"c3", "search /def \\w+/"},
                                                         {"c4", "write src/new.py (6 bytes)"},
                                                         {"c9", "no_such_tool"}};
  for (const auto& [id, line] : call_lines) EXPECT_EQ(summaries[id], line) << id;
  EXPECT_EQ(results["c3"].first, "src/app.py:1: def greet():");
  EXPECT_EQ(results["c5"].first, "edited src/app.py (1 replacement)");
  EXPECT_EQ(results["c8"].first, "missing.txt does not exist");

  // The answers the model was given, in the items stored for it.
  auto result_of = [&](const std::string& id) {
    return core_->column(
        "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
        "json_extract(item, '$.call_id') = '" +
        id + "'");
  };
  EXPECT_NE(result_of("c1").find("src/"), std::string::npos) << result_of("c1");
  // Still 'hi' although c5 changed the file later: the stored answer is what the read returned at
  // that moment.
  EXPECT_NE(result_of("c2").find("return 'hi'"), std::string::npos) << result_of("c2");
  EXPECT_NE(result_of("c3").find("def greet"), std::string::npos) << result_of("c3");
  EXPECT_NE(result_of("c9").find("unknown tool"), std::string::npos) << result_of("c9");

  // The copy folder the run worked in holds the changes; the project does not.
  const std::string volume =
      core_->column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + task + "'");
  // Fatal, because substr(6) below cuts off the six characters of "macos:" and would throw on a
  // shorter value.
  ASSERT_TRUE(volume.starts_with("macos:")) << volume;
  const fs::path copy = volume.substr(6);
  EXPECT_EQ(tarn_test::read_file(copy / "src" / "new.py"), "x = 1\n");
  EXPECT_EQ(tarn_test::read_file(copy / "src" / "app.py"), "def greet():\n    return 'hello'\n");
  EXPECT_FALSE(fs::exists(copy / "old.txt"));
  // The project keeps the old text and old.txt, so the edit and the deletion reached the copy
  // alone.
  EXPECT_EQ(tarn_test::read_file(tmp_ / "ws" / "src" / "app.py"), "def greet():\n    return 'hi'\n");
  EXPECT_TRUE(fs::exists(tmp_ / "ws" / "old.txt"));
}

// A task that starts from an empty folder is offered the to-do list; a
// question to the user ends the turn. Each call is its two events in order.
TEST_F(AgentTools, AnEmptyProjectKeepsToDosAndAQuestionEndsTheTurn) {
  // A second workspace, because ws_ already holds files and its tasks get "unknown tool" for
  // update_todos.
  fs::create_directories(tmp_ / "empty");
  const std::string empty =
      core_->ok("workspace.open", {{"root_path", (tmp_ / "empty").string()}})["workspace_id"];
  const json todos = {{"todos", json::array({{{"text", "plan"}, {"status", "in_progress"}}})}};
  const json questions = {
      {"questions", json::array({{{"question", "Which colour?"}, {"options", {"red", "blue"}}}})}};
  // The question comes last in its answer, so both calls run before the turn ends. The second
  // reply is there to be left unused: if the core did ask again, it would get an answer and the
  // request count below would show 2.
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{
                          answer({call("q1", "update_todos", todos, 0), call("q2", "ask_user", questions, 1),
                                  finish("tool_calls", 10, 1, 0)}),
                          answer({say("Done."), finish("stop", 10, 1, 0)}),
                      });
  const std::string task = core_->ok(
      "agent.start",
      {{"workspace_id", empty}, {"user_request", "make a page"}, {"client_command_id", "q"}})["task_id"];
  json run = core_->settled_run(task);
  EXPECT_NE(run["state"], "FAILED") << run.dump();
  json events = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
  std::vector<std::string> order;
  for (const auto& e : events["events"]) {
    const json& ev = e["event"];
    // Events of other tasks are skipped. value() with a default also copes with events that have
    // no task_id, where a plain lookup would not.
    if (ev.value("task_id", "") != task) continue;
    if (ev["type"] == "agent_tool_call") order.push_back("call:" + ev["call_id"].get<std::string>());
    if (ev["type"] == "agent_tool_result")
      order.push_back("result:" + ev["call_id"].get<std::string>() + (ev["ok"] == true ? ":ok" : ":failed"));
  }
  // ask_user counts as a successful call even though it ends the turn.
  EXPECT_EQ(order, (std::vector<std::string>{"call:q1", "result:q1:ok", "call:q2", "result:q2:ok"}));
  auto content_of = [&](const std::string& id) {
    return core_->column(
        "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
        "json_extract(item, '$.call_id') = '" +
        id + "'");
  };
  EXPECT_EQ(content_of("q1"), "Updated.");
  EXPECT_EQ(content_of("q2"),
            "Shown to the user. The turn ends here; their answer comes as the next message.");
  // The question ended the turn: no model call after it.
  EXPECT_EQ(provider_.server.count("/chat/completions"), 1u);
}

// Three unusable calls arrive in one answer. Each must get its own result, and the run must then
// reach the next turn, where a normal read works.
TEST_F(AgentTools, GarbledCallsAreAnsweredAndTheRunGoesOn) {
  // 1 << 20 is 1,048,576 bytes, so this is one byte over 1 MiB, the smallest size that is refused.
  const std::string big((1 << 20) + 1, 'a');
  // call() takes its arguments as JSON and so cannot carry broken text. A well-formed chunk is
  // built, parsed, given a bad arguments string and dumped again.
  std::string raw = call("g1", "read_file", json::object(), 0);
  // Arguments that are no JSON at all.
  json bad = json::parse(raw);
  bad["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = "{not json";
  // The name of g2 is split into two literals because a hex escape takes every hex digit after it:
  // "\x01file" in one piece would be read as \x1f followed by "ile".
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({bad.dump(),
                  call("g2",
                       "read\x01"
                       "file",
                       {{"path", "README.md"}}, 1),
                  call("g3", "write_file", {{"path", "big.txt"}, {"content", big}}, 2),
                  finish("tool_calls", 10, 1, 0)}),
          answer({call("g4", "read_file", {{"path", "README.md"}}, 0), finish("tool_calls", 10, 1, 0)}),
          answer({say("Done."), finish("stop", 10, 1, 0)}),
      });
  json started =
      core_->ok("agent.start", {{"workspace_id", ws_}, {"user_request", "read"}, {"client_command_id", "g"}});
  json run = core_->settled_run(started["task_id"]);
  EXPECT_NE(run["state"], "FAILED") << run.dump();
  auto content_of = [&](const std::string& id) {
    return core_->column(
        "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
        "json_extract(item, '$.call_id') = '" +
        id + "'");
  };
  EXPECT_EQ(content_of("g1"), "arguments are not valid JSON; not executed");
  EXPECT_EQ(content_of("g2"), "unknown tool \"read\\u{1}file\"");
  EXPECT_EQ(content_of("g3"), "content exceeds 1 MiB");
  // README.md is "# demo\n"; the newline at its end does not count as the start of a second line,
  // hence 1-1 of 1.
  EXPECT_TRUE(content_of("g4").starts_with("README.md (lines 1-1 of 1):")) << content_of("g4");
}

}  // namespace

namespace {

// The run_command definition a run is sent names the network its permissions
// give; without permissions the catalogue's own definition stays.
TEST_F(AgentTools, RunCommandNamesTheNetworkOfTheRunsPermissions) {
  // A single reply, not a list, answers the requests of all three runs.
  provider_.server.on("/chat/completions", answer({say("Done."), finish("stop", 10, 1, 0)}));
  // The second case has no network key and is still open because of full_access; the third has
  // none either and stays closed under workspace_write.
  struct Case {
    json permissions;
    std::string line;
  } cases[] = {
      {{{"approval_policy", "on_request"},
        {"sandbox", "workspace_write"},
        {"reviewer", "user"},
        {"network", true}},
       "network: the internet is open"},
      {{{"approval_policy", "on_request"}, {"sandbox", "full_access"}, {"reviewer", "user"}},
       "network: the internet is open"},
      {{{"approval_policy", "on_request"}, {"sandbox", "workspace_write"}, {"reviewer", "user"}},
       "network: closed, except hosts the user allowed"},
  };
  // The stored setting is the same for all three cases and says network false, so the open network
  // of the first two comes from the permissions sent with the start.
  core_->sql(
      "INSERT INTO meta (key, value) VALUES ('permissions.config.v1', '{\"approval_policy\":\"on_request\","
      "\"sandbox\":\"workspace_write\",\"network\":false,\"full_access_visible\":true}')");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions.dump());
    // The provider keeps the requests of earlier cases too. Scanning from this count on keeps a
    // case from finding the definition sent to the one before it.
    const std::size_t before = provider_.server.requests().size();
    // Each start needs its own client_command_id; here they are p1, p2 and p3.
    json start = {{"workspace_id", ws_},
                  {"user_request", "look"},
                  {"client_command_id", "p" + std::to_string(++n)},
                  {"permissions", c.permissions}};
    core_->settled_run(core_->ok("agent.start", start)["task_id"]);
    // Stays empty if no request offers run_command, and the search for the expected line then
    // fails.
    std::string description;
    auto all = provider_.server.requests();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].target.find("/chat/completions") == std::string::npos) continue;
      const json body = json::parse(all[i].body);
      for (const auto& tool : body["tools"])
        if (tool["function"]["name"] == "run_command")
          description = tool["function"]["description"].get<std::string>();
    }
    EXPECT_NE(description.find(c.line), std::string::npos) << description;
  }
}

}  // namespace

namespace {

// Gives the goal as state/status/note. A missing note becomes empty, as in "active/active/". State
// and status are not coalesced, so with no goal the whole SQL expression is NULL and column()
// returns the text "NULL".
std::string goal_of(Core& core, const std::string& task) {
  return core.column(
      "SELECT json_extract(run_options, '$.goal.state') || '/' || json_extract(run_options, "
      "'$.goal.status') || '/' || COALESCE(json_extract(run_options, '$.goal.note'), '') FROM "
      "agent_runs WHERE task_id = '" +
      task + "'");
}

// The agent marks the chat's goal, and a restart pauses a goal whose turn
// was still working.
TEST_F(AgentTools, UpdateGoalMarksTheGoalAndARestartPausesAnActiveOne) {
  // Three chats share this one list, so each must use up its replies before the next starts: two
  // for the first, two for the second, and the stalled one for the third.
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("u1", "update_goal", {{"status", "done"}}, 0),
                  call("u2", "update_goal", {{"status", "blocked"}, {"note", std::string(1'200, 'n')}}, 1),
                  finish("tool_calls", 10, 1, 0)}),
          answer({say("Waiting."), finish("stop", 10, 1, 0)}),
          // The second chat: a message with the prefix but no objective.
          answer({call("u3", "update_goal", {{"status", "complete"}}, 0), finish("tool_calls", 10, 1, 0)}),
          answer({say("Done."), finish("stop", 10, 1, 0)}),
          // The third chat's turn is still working when the core stops.
          [] {
            Reply r;
            r.stall_before_headers = true;
            return r;
          }(),
      });
  auto content_of = [&](const std::string& id) {
    return core_->column(
        "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
        "json_extract(item, '$.call_id') = '" +
        id + "'");
  };
  const std::string blocked = core_->ok("agent.start", {{"workspace_id", ws_},
                                                        {"user_request", "Goal: greet everyone"},
                                                        {"client_command_id", "goal1"}})["task_id"];
  core_->settled_run(blocked);
  // "done" is not an accepted status; the refusal does not stop u2, in the same answer, from
  // marking the goal.
  EXPECT_EQ(content_of("u1"), "status must be complete or blocked");
  EXPECT_EQ(content_of("u2"),
            "The goal is marked blocked: the app waits for the user. Call finish and say what you need.");
  // The note is cut to 1,000 bytes with the clip marker.
  const std::string stored = goal_of(*core_, blocked);
  // The note had 1,200 characters of one byte each: 1,000 are kept and the marker counts the other
  // 200.
  EXPECT_EQ(stored, "blocked/blocked/" + std::string(1'000, 'n') + "\n… [200 more bytes not shown]");

  const std::string none = core_->ok("agent.start", {{"workspace_id", ws_},
                                                     {"user_request", "Goal: \n\nlater"},
                                                     {"client_command_id", "goal2"}})["task_id"];
  core_->settled_run(none);
  // "later" stands after a blank line and is not taken as the objective, so this chat has no goal
  // to mark.
  EXPECT_EQ(content_of("u3"), "this chat has no goal");
  EXPECT_EQ(goal_of(*core_, none), "NULL");

  const std::string active = core_->ok("agent.start", {{"workspace_id", ws_},
                                                       {"user_request", "Goal: keep going"},
                                                       {"client_command_id", "goal3"}})["task_id"];
  // The first two chats made four requests, so the fifth is the third chat's. Waiting for it makes
  // sure that the turn is under way when the core is killed.
  while (provider_.server.count("/chat/completions") < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(goal_of(*core_, active), "active/active/");

  // A hard kill gives the core no chance to write a closing state, so the pause seen below is made
  // by the next core from the same data folder.
  core_->kill9();
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
  EXPECT_EQ(goal_of(*core_, active), "paused/blocked/Paused because Vireo closed while it worked.");
  // A goal that was already blocked passes through the restart with its state and note unchanged.
  EXPECT_EQ(goal_of(*core_, blocked), stored);
}

// The agent's file tools write no ".git", in any ASCII case, file or folder.
TEST_F(AgentTools, FileToolsRefuseEveryGitEntry) {
  // Covers the bare name, other letter cases, a nested entry, and files below such a folder.
  const std::vector<std::string> paths = {".git", ".GIT", "sub/.Git", ".git/config",
                                          "sub/.GIT/hooks/pre-commit"};
  std::vector<Reply> replies;
  std::vector<std::string> calls;
  // The ids w1 to w5 are pushed in step with paths, so calls[k] belongs to paths[k]. Each write
  // has its own reply and thus its own turn.
  int i = 0;
  for (const auto& p : paths) {
    const std::string id = "w" + std::to_string(++i);
    calls.push_back(id);
    replies.push_back(answer({call(id, "write_file", {{"path", p}, {"content", "gitdir: evil\n"}}, 0),
                              finish("tool_calls", 10, 1, 0)}));
  }
  // No .Git exists in the workspace, yet the answer expected below is the exclusion and not a
  // missing file.
  replies.push_back(
      answer({call("e1", "edit_file", {{"path", ".Git"}, {"old_string", "a"}, {"new_string", "b"}}, 0),
              finish("tool_calls", 10, 1, 0)}));
  calls.push_back("e1");
  replies.push_back(
      answer({call("f", "finish", {{"summary", "Tried."}}, 0), finish("tool_calls", 10, 1, 0)}));
  replies.push_back(answer({say("Done."), finish("stop", 10, 1, 0)}));
  provider_.server.on("/chat/completions", replies);
  json started = core_->ok(
      "agent.start",
      {{"workspace_id", ws_}, {"user_request", "write git files"}, {"client_command_id", "git-entries"}});
  const std::string task = started["task_id"];
  json run = core_->settled_run(task);
  ASSERT_NE(run["state"], "RUNNING") << run.dump();

  std::map<std::string, std::pair<std::string, bool>> results;
  json events = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
  for (const auto& e : events["events"])
    if (e["event"]["type"] == "agent_tool_result")
      results[e["event"]["call_id"]] = {e["event"]["summary"], e["event"]["ok"]};
  // Runs over paths, not calls, because calls has e1 as an extra last entry.
  for (std::size_t k = 0; k < paths.size(); ++k) {
    EXPECT_FALSE(results[calls[k]].second) << paths[k];
    // The message repeats the path just as the model spelled it, letter case included.
    EXPECT_EQ(results[calls[k]].first, paths[k] + " is not writable (excluded directory)");
  }
  EXPECT_EQ(results["e1"].first, ".Git is not writable (excluded directory)");
  const std::string volume =
      core_->column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + task + "'");
  ASSERT_TRUE(volume.starts_with("macos:")) << volume;
  const fs::path copy = volume.substr(6);
  // "sub" is in the list because a refused write to "sub/.Git" must not leave the parent folder
  // behind either.
  for (const char* p : {".git", ".GIT", "sub", ".Git"}) {
    EXPECT_FALSE(fs::exists(copy / p)) << p;
    EXPECT_FALSE(fs::exists(tmp_ / "ws" / p)) << p;
  }
}

}  // namespace
}  // namespace agent_tools_test
