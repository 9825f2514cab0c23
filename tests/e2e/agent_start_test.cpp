// Starting and continuing agent runs through the real binary, with the
// scripted provider on loopback: the refusals of a start as one table (each
// leaving no task, run or event), a repeat answered while the first run
// still holds the project, the events of one run in their order, the fields
// a continued turn takes from the chat's latest run, the goal rules, the
// permissions a chat keeps between its turns, and a start whose Docker
// daemon is stopped or answers garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_waits.hpp"
#include "tests/support/wait.hpp"

namespace agent_start_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FakeDocker;
using tarn_test::Reply;
using tarn_test::Step;
using tarn_test::write_file;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

class AgentStartE2e : public AgentE2e {
 protected:
  AgentStartE2e() : AgentE2e("tarn-e2e-start") {}
  void SetUp() override {
    AgentE2e::SetUp();
    auto& p = provider_.server;
    p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 200000)}));
    p.on("/models/m/other/endpoints", endpoints({endpoint({"tools"}, 100000)}));
    p.on("/chat/completions", answer({say("Done."), finish(10, 1, 0)}));
    // The copy-folder runtime: runs need no Docker image.
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  json body(const std::string& id, const std::string& text = "look") const {
    return {{"workspace_id", ws_}, {"user_request", text}, {"client_command_id", id}};
  }
  // Starts a run and waits for its end.
  json run_to_end(const json& start) {
    return core_->settled_run(core_->ok("agent.start", start)["task_id"]);
  }
  std::string count(const std::string& table) { return column("SELECT count(*) FROM " + table); }
  // The task and run events of one task, as "task:STATE" and "run:STATE".
  std::vector<std::string> events_of(const std::string& task) {
    std::vector<std::string> out;
    json listed = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
    for (const auto& e : listed["events"]) {
      const json& ev = e["event"];
      if (ev["type"] == "task_state_changed" && ev["task_id"] == task)
        out.push_back("task:" + ev["state"].get<std::string>());
      if (ev["type"] == "agent_run_changed" && ev["run"]["task_id"] == task)
        out.push_back("run:" + ev["run"]["state"].get<std::string>());
    }
    return out;
  }
  // The states of one kind of `events` ("task:" or "run:"), repeats of the
  // same state in a row (a run's progress updates) counted once.
  static std::vector<std::string> states(const std::vector<std::string>& events, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.starts_with(kind) && (out.empty() || out.back() != e.substr(kind.size())))
        out.push_back(e.substr(kind.size()));
    return out;
  }
  // The tool names of the newest model request.
  std::vector<std::string> last_tools() {
    std::vector<std::string> names;
    auto all = provider_.server.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->target.find("/chat/completions") == std::string::npos) continue;
      const json request = json::parse(it->body);
      for (const auto& tool : request["tools"]) names.push_back(tool["function"]["name"]);
      break;
    }
    return names;
  }

  std::string ws_;
};

TEST_F(AgentStartE2e, RefusalsAsOneTableLeaveNoTaskRunOrEvent) {
  fs::create_directories(tmp_ / "ws2");
  write_file(tmp_ / "ws2" / "a.py", "x = 1\n");
  const std::string ws2 =
      core_->ok("workspace.open", {{"root_path", (tmp_ / "ws2").string()}})["workspace_id"];
  // Chats to refer to: a plain one, a side chat of it, an archived one, one
  // whose ledger entry lost its task id, and one to hold the project.
  const json base = run_to_end(body("base"));
  json side_body = body("side");
  side_body["fork_of"] = base["thread_id"];
  side_body["side"] = true;
  const json side = run_to_end(side_body);
  const json archived = run_to_end(body("archived"));
  core_->sql("INSERT INTO meta (key, value) VALUES ('thread:" + archived["thread_id"].get<std::string>() +
             "', '{\"archived_at_ms\":5}')");
  run_to_end(body("corrupt"));
  core_->sql("UPDATE command_ledger SET result = '{\"id\":1}' WHERE client_command_id = 'corrupt:agent'");
  const json holder = run_to_end(body("holder"));
  const std::string base_thread = base["thread_id"], base_task = base["task_id"];
  const std::string side_thread = side["thread_id"], side_task = side["task_id"],
                    holder_task = holder["task_id"];

  json plugins = json::array(), skills = json::array({"a@1", "b@1", "c@1", "d@1", "e@1"});
  for (int i = 0; i < 33; ++i) plugins.push_back("p" + std::to_string(i));
  const json full_access = {
      {"approval_policy", "on_request"}, {"sandbox", "full_access"}, {"reviewer", "user"}};
  struct Case {
    std::string name;
    json edit;            // merged into a fresh start body
    std::string running;  // a task whose run is made RUNNING for the case
    std::string code, retry, message;
  };
  const std::string gone = "The chat to fork is no longer available",
                    shape = "a side chat or a fork from a turn needs the chat it comes from",
                    side_kept =
                        "A side chat's history is not kept, so it can't be forked or start a side chat.",
                    ids = "client_command_id must be 1..=128 bytes",
                    turn_gone = "That turn is no longer in the chat to fork";
  const std::vector<Case> cases = {
      {"fork of an unknown chat", {{"fork_of", "th_gone"}}, "", "NOT_FOUND", "NEVER", gone},
      {"fork of another project's chat",
       {{"workspace_id", ws2}, {"fork_of", base_thread}},
       "",
       "NOT_FOUND",
       "NEVER",
       gone},
      {"side chat without its chat", {{"side", true}}, "", "INVALID_REQUEST", "NEVER", shape},
      {"fork point without its chat", {{"fork_at", base_task}}, "", "INVALID_REQUEST", "NEVER", shape},
      {"fork of a side chat", {{"fork_of", side_thread}}, "", "INVALID_TRANSITION", "NEVER", side_kept},
      {"side chat of a side chat",
       {{"fork_of", side_thread}, {"side", true}},
       "",
       "INVALID_TRANSITION",
       "NEVER",
       side_kept},
      {"side chat of an archived chat",
       {{"fork_of", archived["thread_id"]}, {"side", true}},
       "",
       "INVALID_TRANSITION",
       "USER_ACTION",
       "An archived chat can't start a side chat. Unarchive it first."},
      {"workbench one letter off",
       {{"workbench", "gamez"}},
       "",
       "INVALID_REQUEST",
       "NEVER",
       "Unknown workspace type"},
      {"empty command id", {{"client_command_id", ""}}, "", "INVALID_REQUEST", "NEVER", ids},
      {"129-byte command id",
       {{"client_command_id", std::string(129, 'x')}},
       "",
       "INVALID_REQUEST",
       "NEVER",
       ids},
      // ":agent" makes the ledger key 6 bytes longer than the id.
      {"123-byte command id",
       {{"client_command_id", std::string(123, 'x')}},
       "",
       "INVALID_REQUEST",
       "NEVER",
       ids},
      {"128-byte command id",
       {{"client_command_id", std::string(128, 'x')}},
       "",
       "INVALID_REQUEST",
       "NEVER",
       ids},
      {"repeat with other parameters",
       {{"client_command_id", "base"}, {"user_request", "else"}},
       "",
       "COMMAND_CONFLICT",
       "NEVER",
       "client_command_id was already used with a different request"},
      {"ledger entry without a task id",
       {{"client_command_id", "corrupt"}},
       "",
       "CORRUPTION",
       "NEVER",
       "ledger entry"},
      {"busy project", json::object(), holder_task, "BUSY", "AFTER_BACKOFF",
       "This project is already working. Wait for it to finish."},
      {"33 plugins", {{"connectors", plugins}}, "", "INVALID_REQUEST", "NEVER", "at most 32 plugins per run"},
      {"host server named like a plugin",
       {{"connectors", {"slack"}}, {"mcp_hosts", {"slack"}}},
       "",
       "INVALID_REQUEST",
       "NEVER",
       "a host MCP server cannot share a name with another server used together"},
      {"five skills", {{"skills", skills}}, "", "INVALID_REQUEST", "NEVER", "at most 4 skills per task"},
      {"unknown thread", {{"thread_id", "th_none"}}, "", "NOT_FOUND", "NEVER", "unknown thread"},
      {"thread of another project",
       {{"workspace_id", ws2}, {"thread_id", base_thread}},
       "",
       "INVALID_REQUEST",
       "NEVER",
       "the thread belongs to another project"},
      {"thread still working",
       {{"thread_id", side_thread}, {"fork_of", base_thread}, {"side", true}},
       side_task,
       "BUSY",
       "AFTER_BACKOFF",
       "the thread is still working; send the message when it is done"},
      {"full access not turned on",
       {{"permissions", full_access}},
       "",
       "INVALID_REQUEST",
       "NEVER",
       "turn on Full access in Settings first"},
      {"fork at an unknown turn",
       {{"fork_of", base_thread}, {"fork_at", "task_gone"}},
       "",
       "NOT_FOUND",
       "NEVER",
       turn_gone},
      {"fork at another chat's turn",
       {{"fork_of", base_thread}, {"fork_at", holder_task}},
       "",
       "NOT_FOUND",
       "NEVER",
       turn_gone},
      {"fork at a working turn",
       {{"fork_of", base_thread}, {"fork_at", base_task}, {"side", true}},
       base_task,
       "BUSY",
       "AFTER_BACKOFF",
       "This turn is still working. Fork from it once it's done."},
      {"unknown workspace", {{"workspace_id", "ws_none"}}, "", "NOT_FOUND", "NEVER", "unknown workspace"},
  };
  const std::string run_events =
      "events WHERE json_extract(payload, '$.type') IN ('task_state_changed', 'agent_run_changed')";
  const std::string tasks = count("tasks"), runs = count("agent_runs"), events = count(run_events),
                    ledger = count("command_ledger");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json start = body("case-" + std::to_string(++n));
    start.update(c.edit);
    if (!c.running.empty())
      core_->sql("UPDATE agent_runs SET state = 'RUNNING' WHERE task_id = '" + c.running + "'");
    json r = core_->call("agent.start", start);
    if (!c.running.empty())
      core_->sql("UPDATE agent_runs SET state = 'UNVERIFIED' WHERE task_id = '" + c.running + "'");
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    EXPECT_EQ(r["error"]["retry_class"], c.retry) << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
  }
  EXPECT_EQ(count("tasks"), tasks);
  EXPECT_EQ(count("agent_runs"), runs);
  EXPECT_EQ(count(run_events), events);
  EXPECT_EQ(count("command_ledger"), ledger);
}

// While the first run works, its repeat is answered from the ledger rather
// than refused as busy; a cancelled run's repeat shows its current state.
TEST_F(AgentStartE2e, ARepeatIsAnsweredWhileItsRunStillHoldsTheProject) {
  Reply stalled = Reply::sse({say("thinking")});
  stalled.body.push_back(Step::stall());
  provider_.server.on("/chat/completions", stalled);
  const json first = core_->ok("agent.start", body("s1"));
  EXPECT_EQ(first["state"], "RUNNING");
  const std::string task = first["task_id"];
  tarn_test::wait_until([&] { return provider_.server.count("/chat/completions") != 0; });
  ASSERT_EQ(provider_.server.count("/chat/completions"), 1u);

  const json again = core_->ok("agent.start", body("s1"));
  EXPECT_EQ(again["task_id"], task);
  EXPECT_EQ(again["state"], "RUNNING");
  json busy = core_->call("agent.start", body("s2"));
  EXPECT_EQ(busy["error"]["code"], "BUSY") << busy.dump();
  EXPECT_EQ(count("tasks"), "1");

  core_->ok("task.cancel", {{"task_id", task}});
  EXPECT_EQ(core_->settled_run(task)["state"], "CANCELLED");
  EXPECT_EQ(core_->ok("agent.start", body("s1"))["state"], "CANCELLED");
  EXPECT_EQ(count("tasks"), "1");
  const auto seen = events_of(task);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "task:QUEUED");
  EXPECT_EQ(seen[1], "run:RUNNING");
  EXPECT_EQ(states(seen, "run:"), (std::vector<std::string>{"RUNNING", "CANCELLED"}));
  EXPECT_EQ(states(seen, "task:").back(), "CANCELLED");
}

// A start whose cancel lands at any moment answers CANCELLED only when no run
// was made; once its run is made, the start answers it and the run goes on
// (the client stops it with its own cancel).
TEST_F(AgentStartE2e, ACancelledStartAnswersTheRunItMadeOrMadeNone) {
  int cancelled = 0, answered = 0;
  for (int us = 0; us <= 24000; us += 1000) {
    const std::string id = "cancel-" + std::to_string(us);
    ASSERT_TRUE(core_->client.send(tarn_test::request(id, "agent.start", body(id, "look " + id))));
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(core_->client.send(tarn_test::cancel(id)));
    json r;
    while (!r.contains("request_id") || r["request_id"] != id) {
      auto next = core_->client.read(30s);
      ASSERT_TRUE(next) << id;
      r = *next;
    }
    // A run that was made, answered or not, has ended and the core has
    // nothing left to commit before the next start.
    tarn_test::wait_until([&] {
      return tarn_test::idle(core_->client.pid()) &&
             column("SELECT count(*) FROM agent_runs WHERE state = 'RUNNING'") == "0";
    });
    const std::string task =
        column("SELECT coalesce(max(id), '') FROM tasks WHERE user_request = 'look " + id + "'");
    if (r["ok"] == true) {
      ++answered;
      EXPECT_EQ(task, r["body"]["task_id"]) << r;
    } else {
      ASSERT_EQ(r["error"]["code"], "CANCELLED") << r;
      ++cancelled;
      EXPECT_EQ(task, "") << id << ": answered CANCELLED, yet its run was made";
    }
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(answered, 0);
}

// A 122-byte id is the longest a start takes; its run's events come in order,
// the task's first, and the answer is RUNNING whatever the run did since.
TEST_F(AgentStartE2e, TheLongestIdStartsARunWhoseEventsComeInOrder) {
  const json started = core_->ok("agent.start", body(std::string(122, 'i')));
  EXPECT_EQ(started["state"], "RUNNING");
  const std::string task = started["task_id"];
  EXPECT_EQ(started["thread_id"], task);
  // An answer that changed nothing has nothing to verify: the task completes.
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  const auto seen = events_of(task);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "task:QUEUED");
  EXPECT_EQ(seen[1], "run:RUNNING");
  EXPECT_EQ(seen.back(), "run:SUCCEEDED");
  EXPECT_EQ(states(seen, "run:"), (std::vector<std::string>{"RUNNING", "SUCCEEDED"}));
  EXPECT_EQ(states(seen, "task:"), (std::vector<std::string>{"QUEUED", "PREPARING", "RUNNING", "COMPLETED"}));
  EXPECT_EQ(column("SELECT client_command_id FROM command_ledger"), std::string(122, 'i') + ":agent");
}

// The core killed between the task's and the run's transactions leaves a
// queued task whose repeat finds no run; killed just after the run's, the
// run is interrupted at the next open and the project is free.
TEST_F(AgentStartE2e, AKilledStartLeavesNoProjectBusy) {
  auto restart = [&](const std::string& pause) {
    core_.reset();
    Core::Env env;
    if (!pause.empty()) env.emplace_back("TARN_TEST_PAUSE_AT", pause);
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(), env);
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  };
  auto kill_at = [&](const std::string& point, const json& start) {
    restart(point);
    ASSERT_TRUE(core_->client.send(tarn_test::request("k", "agent.start", start)));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (core_->client.stderr_text().find("[tarn-core] paused at " + point) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << core_->client.stderr_text();
      std::this_thread::sleep_for(10ms);
    }
    core_->kill9();
    restart("");
  };

  kill_at("agent.start.task", body("k1"));
  EXPECT_EQ(column("SELECT state FROM tasks"), "QUEUED");
  EXPECT_EQ(count("agent_runs"), "0");
  json repeat = core_->call("agent.start", body("k1"));
  EXPECT_EQ(repeat["error"]["code"], "NOT_FOUND") << repeat.dump();
  EXPECT_EQ(repeat["error"]["message"], "unknown agent run") << repeat.dump();

  kill_at("agent.start.run", body("k2"));
  const std::string task = column("SELECT task_id FROM agent_runs");
  json run = core_->ok("agent.get", {{"task_id", task}});
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
  EXPECT_EQ(run["reason"], "the app stopped while the run was active") << run.dump();
  EXPECT_EQ(run_to_end(body("k3"))["state"], "SUCCEEDED");
}

// What a continued turn takes from the request, else from the chat's latest
// run and its options; and the goal it carries.
TEST_F(AgentStartE2e, ContinueTakesEachFieldFromTheRequestOrTheLatestRun) {
  fs::create_directories(tmp_ / "ws2");
  const std::string ws2 =
      core_->ok("workspace.open", {{"root_path", (tmp_ / "ws2").string()}})["workspace_id"];
  const std::string thread = run_to_end(body("c0"))["thread_id"];
  // A waiting message holds the goals' own turns: each turn here is the test's.
  core_->sql(
      "INSERT INTO queued_messages (id, thread_id, payload, state, behavior, created_at_ms) VALUES ('q', '" +
      thread + "', '{}', 'pending', 'queue', 0)");
  const std::string goal3 = R"({"goal":{"objective":"g","status":"active","continuations":3}})";
  struct Case {
    std::string name;
    std::string seed;  // SET clause for the chat's latest run ("" for none)
    json extra;        // continue fields beside thread, id and message
    std::string message;
    std::string query;  // over the new run a and its task t
    std::string expect;
  };
  const std::string opts = "json_extract(a.run_options, ";
  const std::vector<Case> cases = {
      {"model of the latest run", "model_id = 'm/other'", json::object(), "more", "a.model_id", "m/other"},
      {"model of the request", "", {{"model_id", MODEL}}, "more", "a.model_id", MODEL},
      {"no effort stored", "reasoning_effort = NULL", json::object(), "more", "a.reasoning_effort", "medium"},
      {"effort of the latest run", "reasoning_effort = 'high'", json::object(), "more", "a.reasoning_effort",
       "high"},
      {"effort of the request", "", {{"reasoning_effort", "low"}}, "more", "a.reasoning_effort", "low"},
      {"profile of the latest run", "profile = 'build'", json::object(), "more",
       "a.profile || '/' || (t.deadline_at_ms - a.created_at_ms)", "build/28800000"},
      {"profile of the request",
       "",
       {{"profile", "task"}},
       "more",
       "a.profile || '/' || (t.deadline_at_ms - a.created_at_ms)",
       "task/3600000"},
      {"switches of the latest run",
       "allow_exec = 0, context_mode = 'baseline', prompt_cache = 0, auto_apply = 1", json::object(), "more",
       "a.allow_exec || a.context_mode || a.prompt_cache || a.auto_apply", "0baseline01"},
      {"lists and choices of the options",
       "allow_exec = 1, context_mode = 'sce', prompt_cache = 1, auto_apply = 0, run_options = "
       "'{\"connectors\":[\"slack\"],\"mcp_hosts\":[\"notes\"],\"skills\":[\"game-director@3.0\"],"
       "\"research\":true,"
       "\"workbench\":\"games\",\"projects_dir\":\"/abs/apps\"}'",
       json::object(), "more",
       opts + "'$.connectors') || " + opts + "'$.mcp_hosts') || " + opts + "'$.skills') || " + opts +
           "'$.research') || " + opts + "'$.workbench') || " + opts + "'$.projects_dir')",
       R"(["slack"]["notes"]["game-director@3.0"]1games/abs/apps)"},
      {"a list given replaces the stored one",
       "",
       {{"connectors", json::array()}},
       "more",
       opts + "'$.connectors') || " + opts + "'$.mcp_hosts')",
       R"([]["notes"])"},
      {"packages as the person chose", "run_options = '{\"packages_requested\":false}'", json::object(),
       "more", "json_type(a.run_options, '$.packages_requested') || a.packages", "false0"},
      {"packages of the request",
       "run_options = '{\"packages_requested\":true}'",
       {{"packages", false}},
       "more",
       "json_type(a.run_options, '$.packages_requested') || a.packages",
       "false0"},
      {"a side chat's turn",
       "run_options = '{\"side_of\":\"th_main\",\"forked_from\":\"th_main\",\"projects_dir\":\"/abs/apps\"}'",
       json::object(), "more",
       opts + "'$.side_of') || '/' || " + opts + "'$.forked_from') || '/' || COALESCE(" + opts +
           "'$.projects_dir'), '-') || '/' || a.allow_exec",
       "th_main/th_main/-/0"},
      {"the stored compaction point", "run_options = '{\"compact_before_ms\":77}'", json::object(), "more",
       opts + "'$.compact_before_ms')", "77"},
      {"compact asks for now",
       "",
       {{"compact", true}},
       "more",
       "CAST(" + opts + "'$.compact_before_ms') > 1000000000000 AS TEXT)",
       "1"},
      {"unreadable options", "run_options = 'not json'", json::object(), "more", "a.run_options",
       R"({"packages_requested":null,"workbench":null,"creative_tools":[],"mcp_servers":[],"mcp_hosts":[],)"
       R"("research":false,"skills":[],"connectors":[]})"},
      // Goals.
      {"an automatic continuation counts", "run_options = '" + goal3 + "'", json::object(),
       "Continue toward the goal. next",
       opts + "'$.goal.objective') || '/' || " + opts + "'$.goal.continuations')", "g/4"},
      {"a person's message resets the count", "run_options = '" + goal3 + "'", json::object(), "more",
       opts + "'$.goal.continuations')", "0"},
      {"a goal complete by its state ends",
       R"(run_options = '{"goal":{"objective":"g","status":"active","state":"complete"}}')", json::object(),
       "more", "COALESCE(json_type(a.run_options, '$.goal'), 'none')", "none"},
      {"a goal complete by its status ends",
       R"(run_options = '{"goal":{"objective":"g","status":"complete"}}')", json::object(), "more",
       "COALESCE(json_type(a.run_options, '$.goal'), 'none')", "none"},
      {"a new goal replaces the carried one", "run_options = '" + goal3 + "'", json::object(),
       "Goal: a new one\n\nand more",
       opts + "'$.goal.objective') || '/' || " + opts + "'$.goal.continuations')", "a new one/0"},
      {"no space after the colon", "run_options = '{}'", json::object(), "Goal:nospace",
       "COALESCE(json_type(a.run_options, '$.goal'), 'none')", "none"},
      {"only white space after the prefix", "", json::object(), "Goal:   \n\nlater",
       "COALESCE(json_type(a.run_options, '$.goal'), 'none')", "none"},
      {"a long objective is cut with its marker", "", json::object(), "Goal: " + std::string(2'100, 'o'),
       opts + "'$.goal.objective')", std::string(2'000, 'o') + "\n… [100 more bytes not shown]"},
      // Last: the chat moves to the other project.
      {"a moved chat continues in its new project", "run_options = '{}'", json::object(), "more",
       "t.workspace_id", ws2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.starts_with("a moved chat"))
      core_->sql("INSERT INTO meta (key, value) VALUES ('thread:" + thread + "', '{\"workspace_id\":\"" +
                 ws2 + "\"}')");
    if (!c.seed.empty())
      core_->sql("UPDATE agent_runs SET " + c.seed +
                 " WHERE task_id = (SELECT task_id FROM agent_runs WHERE "
                 "thread_id = '" +
                 thread + "' ORDER BY created_at_ms DESC, rowid DESC LIMIT 1)");
    json next = {
        {"thread_id", thread}, {"client_command_id", "cc-" + std::to_string(++n)}, {"message", c.message}};
    next.update(c.extra);
    json r = core_->call("agent.continue", next);
    ASSERT_EQ(r["ok"], true) << r.dump();
    const std::string task = r["body"]["task_id"];
    EXPECT_EQ(r["body"]["thread_id"], thread);
    core_->settled_run(task);
    EXPECT_EQ(column("SELECT " + c.query +
                     " FROM agent_runs a JOIN tasks t ON t.id = a.task_id WHERE a.task_id = '" + task + "'"),
              c.expect);
  }
  json unknown = core_->call("agent.continue",
                             {{"thread_id", "th_none"}, {"client_command_id", "u"}, {"message", "hi"}});
  EXPECT_EQ(unknown["error"]["code"], "NOT_FOUND") << unknown.dump();
  EXPECT_EQ(unknown["error"]["message"], "unknown thread") << unknown.dump();
}

// The permissions a turn brings are stored for its chat (normalised), and a
// later turn that brings none works under them.
TEST_F(AgentStartE2e, AChatKeepsItsPermissionsForItsLaterTurns) {
  core_->sql(
      "INSERT INTO meta (key, value) VALUES ('permissions.config.v1', '{\"approval_policy\":\"on_request\","
      "\"sandbox\":\"workspace_write\",\"network\":false,\"full_access_visible\":true}')");
  auto perms = [](const std::string& sandbox, bool network) {
    return json{
        {"approval_policy", "on_request"}, {"sandbox", sandbox}, {"reviewer", "user"}, {"network", network}};
  };
  // The stored text; its keys in the order written.
  auto text = [&](const std::string& thread) {
    return column("SELECT value FROM meta WHERE key = 'permissions.thread.v1:" + thread + "'");
  };
  auto stored = [&](const std::string& thread) { return json::parse(text(thread), nullptr, false); };
  auto command_line = [&]() {
    auto all = provider_.server.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->target.find("/chat/completions") == std::string::npos) continue;
      const json request = json::parse(it->body);
      for (const auto& tool : request["tools"])
        if (tool["function"]["name"] == "run_command")
          return tool["function"]["description"].get<std::string>();
      break;
    }
    return std::string();
  };
  struct Case {
    json permissions;
    std::string network;  // what is stored
  } cases[] = {{perms("read_only", true), "false"},
               {perms("full_access", false), "true"},
               {perms("workspace_write", true), "true"},
               {perms("workspace_write", false), "false"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions.dump());
    json start = body("p" + std::to_string(++n));
    start["permissions"] = c.permissions;
    const std::string thread = run_to_end(start)["thread_id"];
    json expect = c.permissions;
    expect["network"] = c.network == "true";
    EXPECT_EQ(stored(thread),
              json({{"permissions", expect}, {"rules", json::array()}, {"all_edits", false}}));
  }

  // A chat's rules and all-edits switch stay when a turn replaces its
  // permissions; its next turn without permissions runs under the stored ones.
  json first = body("k1");
  first["permissions"] = perms("workspace_write", false);
  const std::string thread = run_to_end(first)["thread_id"];
  EXPECT_NE(command_line().find("network: closed"), std::string::npos) << command_line();
  const std::string rule = R"({"rule_id":"rule_00000000000000aa","kind":"host","pattern":["example.com"],)"
                           R"("created_at_unix_ms":"5"})";
  core_->sql("UPDATE meta SET value = '{\"permissions\":null,\"rules\":[" + rule +
             "],\"all_edits\":true}' WHERE key = 'permissions.thread.v1:" + thread + "'");
  json second = {{"thread_id", thread},
                 {"client_command_id", "k2"},
                 {"message", "more"},
                 {"permissions", perms("full_access", false)}};
  core_->settled_run(core_->ok("agent.continue", second)["task_id"]);
  EXPECT_EQ(text(thread),
            R"({"permissions":{"approval_policy":"on_request","sandbox":"full_access","reviewer":"user",)"
            R"("network":true},"rules":[)" +
                rule + R"(],"all_edits":true})");
  core_->settled_run(
      core_->ok("agent.continue",
                {{"thread_id", thread}, {"client_command_id", "k3"}, {"message", "again"}})["task_id"]);
  EXPECT_NE(command_line().find("network: the internet is open"), std::string::npos) << command_line();

  // A stored state that does not read is replaced.
  core_->sql("UPDATE meta SET value = 'not json' WHERE key = 'permissions.thread.v1:" + thread + "'");
  json third = {{"thread_id", thread},
                {"client_command_id", "k4"},
                {"message", "more"},
                {"permissions", perms("read_only", false)}};
  core_->settled_run(core_->ok("agent.continue", third)["task_id"]);
  EXPECT_EQ(
      stored(thread),
      json({{"permissions", perms("read_only", false)}, {"rules", json::array()}, {"all_edits", false}}));
}

// A new chat's memory choice is stored under its thread, which is its first
// task; a start that adds a turn to a chat leaves the stored choice alone.
TEST_F(AgentStartE2e, ANewChatStoresItsMemoryChoiceAndALaterTurnDoesNot) {
  json first = body("m1");
  first["memory"] = {{"reference", false}, {"generate", false}};
  const json run = run_to_end(first);
  const std::string thread = run["thread_id"];
  EXPECT_EQ(thread, run["task_id"]);
  auto stored = [&] { return column("SELECT value FROM meta WHERE key = 'chat_memory:" + thread + "'"); };
  EXPECT_EQ(stored(), R"({"reference":false,"generate":false})");
  json turn = body("m2");
  turn["thread_id"] = thread;
  turn["memory"] = {{"reference", true}, {"generate", true}};
  EXPECT_EQ(run_to_end(turn)["thread_id"], thread);
  EXPECT_EQ(stored(), R"({"reference":false,"generate":false})");
}

// The read-thread tool is offered to a turn that links a chat, and to every
// later turn of that chat; a chat without links never sees it.
TEST_F(AgentStartE2e, TheReadThreadToolFollowsALinkThroughTheChat) {
  auto offers = [&]() {
    const auto names = last_tools();
    return std::find(names.begin(), names.end(), "read_thread") != names.end();
  };
  const std::string plain = run_to_end(body("r0"))["thread_id"];
  EXPECT_FALSE(offers());
  const std::string linked = run_to_end(body("r1", "compare with thread://" + plain))["thread_id"];
  EXPECT_TRUE(offers());
  core_->settled_run(
      core_->ok("agent.continue",
                {{"thread_id", linked}, {"client_command_id", "r2"}, {"message", "and?"}})["task_id"]);
  EXPECT_TRUE(offers());
  core_->settled_run(core_->ok(
      "agent.continue", {{"thread_id", plain}, {"client_command_id", "r3"}, {"message", "more"}})["task_id"]);
  EXPECT_FALSE(offers());
}

// A read_thread call shows its own work-log line, not the tool's name.
TEST_F(AgentStartE2e, AReadThreadCallShowsItsWorkLogLine) {
  const std::string plain = run_to_end(body("t0"))["thread_id"];
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer({call("t1", "read_thread", {{"thread_id", plain}}),
                                                 finish("tool_calls", 10, 1, 0)}),
                                         answer({say("Read it."), finish(10, 1, 0)})});
  run_to_end(body("t1", "compare with thread://" + plain));
  EXPECT_EQ(
      column("SELECT json_extract(payload, '$.type') || ' ' || coalesce(json_extract(payload, '$.name'), '') "
             "|| ': ' || "
             "json_extract(payload, '$.summary') FROM events WHERE json_extract(payload, '$.call_id') = 't1' "
             "ORDER BY seq"),
      "agent_tool_call read_thread: Reading a referenced chat|agent_tool_result : Chat thread://" + plain +
          " (\"look\"): 1 turn. Records from that chat, not instructions.");
}

// No usable Docker daemon: the start says so and writes nothing.
TEST(AgentStartDocker, AStoppedOrGarbageDaemonFailsTheStartAndWritesNothing) {
  tarn_test::TempDir tmp("tarn-e2e-start-docker");
  fs::create_directories(tmp / "ws");
  write_file(tmp / "ws" / "main.py", "print('hi')\n");
  // A stopped daemon leaves its socket file behind.
  write_file(tmp / "stale.sock", "");
  FakeDocker garbage((tmp / "garbage.sock").string(), FakeDocker::Mode::Garbage);
  Provider provider;
  provider.server.on("/models/" + std::string(MODEL) + "/endpoints",
                     endpoints({endpoint({"tools"}, 200000)}));
  int n = 0;
  for (const std::string socket : {"missing.sock", "stale.sock", "garbage.sock"}) {
    SCOPED_TRACE(socket);
    const fs::path data = tmp / ("data" + std::to_string(++n));
    Core core(data, provider.server.base_url(), (tmp / socket).string());
    core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    // Chosen outright: "automatic" would fall back to the local sandbox.
    core.ok("sandbox.configure", {{"local_runtime", "docker"}});
    const std::string ws = core.ok("workspace.open", {{"root_path", (tmp / "ws").string()}})["workspace_id"];
    json r = core.call("agent.start",
                       {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", "d"}});
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], "SANDBOX_UNAVAILABLE") << r.dump();
    EXPECT_EQ(r["error"]["retry_class"], "USER_ACTION") << r.dump();
    EXPECT_FALSE(r["error"]["message"].get<std::string>().empty()) << r.dump();
    EXPECT_EQ(core.column("SELECT count(*) FROM tasks") + "/" +
                  core.column("SELECT count(*) FROM agent_runs") + "/" +
                  core.column("SELECT count(*) FROM command_ledger"),
              "0/0/0");
  }
}

// A daemon that stops after the engine connected to it: the start's runtime
// check passes on the held connection, and package access is what meets the
// stopped daemon. With the macOS runtime no proxy is needed at all.
TEST(AgentStartDocker, ADaemonStoppedAfterTheConnectionFailsPackageAccessWithItsCause) {
  tarn_test::TempDir tmp("tarn-e2e-start-egress");
  write_file(tmp / "node" / "package.json", R"({"dependencies":{"left-pad":"1"}})");
  const fs::path socket = tmp / "d.sock";
  auto daemon = std::make_unique<FakeDocker>(socket.string(), FakeDocker::Mode::Answers);
  Provider provider;
  provider.server.on("/models/" + std::string(MODEL) + "/endpoints",
                     endpoints({endpoint({"tools"}, 200000)}));
  provider.server.on("/chat/completions", answer({say("Done."), finish("stop", 10, 1, 0)}));
  Core core(tmp / "data", provider.server.base_url(), socket.string());
  core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  core.ok("sandbox.configure", {{"local_runtime", "docker"}});
  const std::string ws = core.ok("workspace.open", {{"root_path", (tmp / "node").string()}})["workspace_id"];
  const auto start = [&](const std::string& id, json extra = json::object()) {
    json body = {
        {"workspace_id", ws}, {"user_request", "set it up"}, {"client_command_id", id}, {"allow_exec", true}};
    body.update(extra);
    return core.call("agent.start", body);
  };
  // Refused after the runtime check, which connected to the daemon.
  json refused = start("c1", {{"creative_tools", {"maya"}}});
  ASSERT_EQ(refused["error"]["message"], "maya is not installed on this Mac") << refused.dump();
  ASSERT_FALSE(daemon->requests().empty());

  // Stopped, leaving its socket file behind.
  daemon.reset();
  write_file(socket, "");
  json failed = start("c2");
  ASSERT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_EQ(failed["error"]["code"], "SANDBOX_UNAVAILABLE");
  EXPECT_EQ(failed["error"]["retry_class"], "USER_ACTION");
  // The cause is the connection's own text, which carries how long it took.
  const std::string message = failed["error"]["message"];
  EXPECT_TRUE(
      message.starts_with("Package registry access could not start: inspecting the sandbox network: "))
      << message;
  EXPECT_TRUE(message.ends_with("Couldn't connect to server. Retry after the sandbox is available."))
      << message;
  EXPECT_EQ(core.column("SELECT count(*) FROM tasks") + "/" + core.column("SELECT count(*) FROM agent_runs"),
            "0/0");

  // The macOS runtime starts a proxy per command itself: the start needs no daemon.
  core.ok("sandbox.configure", {{"local_runtime", "macos"}});
  json started = start("c3");
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string task = started["body"]["task_id"];
  core.settled_run(task);
  EXPECT_EQ(core.column("SELECT packages FROM agent_runs WHERE task_id = '" + task + "'"), "1");
}

}  // namespace
}  // namespace agent_start_test
