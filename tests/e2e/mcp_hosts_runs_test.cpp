// Configured MCP servers in scripted agent runs through the real tarn-core:
// the approved tools offered under their exposed names, a call asking the
// person first (once, for the conversation, always, or declined), a call
// that never answers, and a server's form put to the person; the reference
// server-everything's tools called the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/mcp/reference_servers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace mcp_hosts_runs_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// The exact text the model reads as the tool result when the person answers "deny". Both tests
// that decline a call compare against it, so a change of wording in the engine is changed here
// once.
const std::string DECLINED = "Declined by the user. Continue without it, or say what you need.";

// One scripted model reply that makes a single tool call and finishes with "tool_calls", so the
// run has to carry out the call and come back with another request. The `id` chosen here is what
// `answer_of` and the SQL queries later look for.
Reply calls(const std::string& id, const std::string& name, const json& args) {
  return answer({call(id, name, args), finish("tool_calls", 10, 1, 0)});
}
// The reply that ends a run: plain text and the finish reason "stop". A script needs one for each
// run that is meant to settle by itself, after that run's last tool call.
Reply done() { return answer({say("Done."), finish("stop", 10, 1, 0)}); }

// A question about a read-only echo call, with the four decisions.
void expect_echo_question(const json& q, const std::string& server, const std::string& message) {
  // The comparisons are exact, on the order of `decisions` too, since JSON arrays compare element
  // by element. The nested braces around the message build an object, {"message": ...}, while the
  // flat list of strings builds an array.
  EXPECT_EQ(q["kind"], "tool_call");
  EXPECT_EQ(q["server"], server);
  EXPECT_EQ(q["tool"], "echo");
  EXPECT_EQ(q["read_only"], true);
  EXPECT_EQ(q["arguments"], json({{"message", message}}));
  EXPECT_EQ(q["decisions"], json({"allow_once", "allow_conversation", "allow_always", "deny"}));
}

class McpHostsRuns : public ::testing::Test {
 protected:
  // The order matters: the core is given the fake Docker's socket path and the provider's address
  // when it is constructed, so both are ready before `open_core`. The small project file is what
  // `start` opens as the workspace.
  void SetUp() override {
    tarn_test::write_file(tmp_ / "ws" / "main.py", "print('hi')\n");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    open_core();
  }
  // The core's standard error is printed for a failed test, before the core is dropped and the
  // text goes with it. `core_` can be null here when a test stops between resetting it and opening
  // the next one.
  void TearDown() override {
    if (HasFailure() && core_) std::cerr << core_->client.stderr_text() << "\n";
    core_.reset();
  }
  // Opens a core on the same data directory each time, so a second call in a test sees what the
  // first core stored: servers, approvals, chats and the ledger. The new core is constructed
  // before the old pointer is released, so tests that want a clean stop call `core_.reset()`
  // first, and the kill tests call `kill9()`. `env` adds variables to the engine's environment for
  // that core alone.
  void open_core(Core::Env env = {}) {
    core_ =
        std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(), std::move(env));
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  }
  // The scripted server as "notes", refreshed, with `tools` approved.
  void server(const std::vector<std::string>& tools, std::uint32_t tool_timeout_ms = 600'000,
              json env = json::array(), json passthrough = json::array()) {
    // The default limit of 600,000 ms is ten minutes, far beyond the 20 s that the polling helpers
    // wait, so a test meets the tool timeout only when it passes a short one. `env` and
    // `passthrough` default to empty arrays because a default-constructed json would be null, not
    // a list.
    const std::string script = (tarn_test::source_dir() / "tests/support/mcp/scripted_mcp.py").string();
    core_->ok("mcp_hosts.save", {{"name", "notes"},
                                 {"transport", "stdio"},
                                 {"command", "python3"},
                                 {"args", {script, "host"}},
                                 {"tool_timeout_ms", tool_timeout_ms},
                                 {"env", env},
                                 {"env_passthrough", passthrough}});
    // The refresh comes between saving and approving: it is the step that brings in the server's
    // tools, and an approval is tied to the tool as it then was, as the test with the changed tool
    // shows.
    core_->ok("mcp_hosts.refresh", {{"name", "notes"}});
    for (const auto& t : tools) core_->ok("mcp_hosts.approve", {{"name", "notes"}, {"tool", t}});
  }
  // A run on the project using the server; its task and thread.
  std::pair<std::string, std::string> start(const std::string& command_id,
                                            std::optional<std::string> thread = {}) {
    // The workspace is opened at the first start and its id kept, so later runs of the test share
    // the project, also after the core has been reopened on the same data.
    if (workspace_.empty())
      workspace_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    // `host_` decides which configured server the run may use; tests with another server set it
    // before calling. The braces around it make a list of one name. Tests pass a different
    // `command_id` for each run they start.
    json body = {{"workspace_id", workspace_},
                 {"user_request", "Use the notes server"},
                 {"client_command_id", command_id},
                 {"mcp_hosts", {host_}}};
    // With a thread the run continues that chat. Without one the field is left out and the run
    // gets a chat of its own, which matters for permissions given for the conversation.
    if (thread) body["thread_id"] = *thread;
    const json started = core_->ok("agent.start", body);
    return {started["task_id"], started["thread_id"]};
  }
  // The pending questions once there are `n` (or after ~20 s).
  json pending(std::size_t n) {
    // Polls 800 times at 25 ms and stops only on exactly `n` questions. Otherwise the last listing
    // is returned, whatever its size, so callers check the size before indexing. Waiting for one
    // while two are listed takes the full time and then returns both.
    json listed;
    for (int i = 0; i < 800; ++i) {
      listed = core_->ok("mcp.requests", json::object())["requests"];
      if (listed.size() == n) break;
      std::this_thread::sleep_for(25ms);
    }
    return listed;
  }
  // Reads the stored tool item from the database instead of the event log, so a result counts once
  // it is part of the conversation. An empty string means "not there yet", and after about 20 s
  // "never came". The query names no task, so call ids must be unique within a test's data.
  std::string answer_of(const std::string& call_id) {
    for (int i = 0; i < 800; ++i) {
      const std::string text = core_->column(
          "SELECT json_extract(item, '$.content') FROM conversation_items WHERE json_extract(item, "
          "'$.call_id') "
          "= '" +
          call_id + "' AND json_extract(item, '$.role') = 'tool'");
      if (!text.empty()) return text;
      std::this_thread::sleep_for(25ms);
    }
    return "";
  }
  // A question that is no longer waiting is not an error: the request still succeeds and
  // `answered` is false. Tests rely on this to show that a question was consumed or withdrawn.
  json decide(const std::string& request_id, const std::string& decision) {
    return core_->ok("mcp.answer_request", {{"request_id", request_id}, {"decision", decision}});
  }
  // The one question waiting, answered with `decision`; null when there is not one.
  json answer_one(const std::string& decision) {
    // A googletest ASSERT cannot be used in a function that returns a value, so a wrong count is
    // recorded with EXPECT and null is returned; the caller's own ASSERT then stops the test. The
    // question is returned as it was listed before the answer, so its fields can still be checked
    // afterwards.
    json asked = pending(1);
    EXPECT_EQ(asked.size(), 1u) << asked.dump();
    if (asked.size() != 1) return nullptr;
    decide(asked[0]["request_id"], decision);
    return asked[0];
  }
  // Joins the task's status texts in log order. An empty text means the status was cleared and
  // shows as "[]", so a question that was asked and settled reads "[Awaiting approval][]". The
  // limit of 1000 counts events of all tasks, since the filter is applied here, after the listing.
  std::string statuses(const std::string& task) {
    std::string out;
    json listed = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
    for (const auto& e : listed["events"]) {
      const json& ev = e["event"];
      // The type is tested first because other events may have no `task_id` or `kind`, and reading
      // a missing key from a const json object is undefined. The short circuit keeps those reads
      // to `agent_delta` events.
      if (ev["type"] == "agent_delta" && ev["task_id"] == task && ev["kind"] == "status")
        out += "[" + ev["text"].get<std::string>() + "]";
    }
    return out;
  }

  // The task's tool events and statuses in the log's order, one line each:
  // "call <id> <summary>", "result <id> <ok> <summary>" and "[<status>]".
  std::vector<std::string> tool_events(const std::string& task) {
    std::vector<std::string> out;
    json listed = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
    for (const auto& e : listed["events"]) {
      const json& ev = e["event"];
      // `value` with a default lets events that belong to no task pass through as "" and be
      // skipped, whatever their type. Past this point the fields read depend on the event's type.
      if (ev.value("task_id", "") != task) continue;
      if (ev["type"] == "agent_tool_call")
        out.push_back("call " + ev["call_id"].get<std::string>() + " " + ev["summary"].get<std::string>());
      else if (ev["type"] == "agent_tool_result")
        out.push_back("result " + ev["call_id"].get<std::string>() + " " + (ev["ok"] ? "ok " : "failed ") +
                      ev["summary"].get<std::string>());
      else if (ev["type"] == "agent_delta" && ev["kind"] == "status")
        out.push_back("[" + ev["text"].get<std::string>() + "]");
    }
    return out;
  }

  // The order of the members is the order of teardown reversed: the core goes before the fake
  // Docker and the provider it talks to, and the temporary directory with its data and socket goes
  // last.
  tarn_test::TempDir tmp_{"tarn-e2e-mcp-hosts-runs"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
  std::string workspace_;
  // The server name that `start` puts in the run's request. It matches what `server` saves; tests
  // that configure another server overwrite it.
  std::string host_ = "notes";
};

// Two calls of the same tool in one run, answered differently. "allow_once" must cover the first
// call alone, so the second raises a new question with its own id, and the refusal becomes the
// call's result without ending the run.
TEST_F(McpHostsRuns, AskedOnceAskedAgainThenDeclined) {
  server({"echo"});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__echo", {{"message", "hi"}}),
                                         calls("c2", "mcp__notes__echo", {{"message", "again"}}), done()});
  const auto [task, thread] = start("a");
  json first = pending(1);
  ASSERT_EQ(first.size(), 1u);
  expect_echo_question(first[0], "notes", "hi");
  // The model was offered the tool under its exposed name.
  const std::string asked = provider_.server.requests().back().body;
  // The run is stopped at its question, so the last request the provider has seen is the one that
  // led to the call. Its body holds the tool's exposed name, and its description: a bracketed note
  // about where the server runs, followed by the server's own words.
  EXPECT_NE(asked.find("mcp__notes__echo"), std::string::npos);
  EXPECT_NE(asked.find("running on this computer.] Echoes the message back"), std::string::npos);
  EXPECT_EQ(decide(first[0]["request_id"], "allow_once")["answered"], true);
  EXPECT_EQ(answer_of("c1"), "Echo: hi");
  // Allowed once: the next call asks again; declined, it runs nothing.
  json second = pending(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0]["request_id"], first[0]["request_id"]);
  EXPECT_EQ(decide(second[0]["request_id"], "deny")["answered"], true);
  EXPECT_EQ(answer_of("c2"), DECLINED);
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  // One row for two calls: the ledger has the allowed call, and the declined one never gets a row.
  EXPECT_EQ(core_->column("SELECT COUNT(*) FROM mcp_calls"), "1");
  // The two searches give the same position when the first "Awaiting approval" is followed
  // directly by the empty status that clears it. A status in between would move the first search
  // to a later place or to none.
  EXPECT_EQ(statuses(task).find("[Awaiting approval][]"), statuses(task).find("[Awaiting approval]"));
  // A second answer to the same question finds nothing.
  EXPECT_EQ(decide(first[0]["request_id"], "allow_once")["answered"], false);
}

// A run is offered the tools approved when it started, the same ones at
// every model call: a tool approved meanwhile waits for the chat's next run.
TEST_F(McpHostsRuns, ARunKeepsTheToolsItStartedWith) {
  server({"echo"});
  // The provider holds back its first reply until this flag turns true, which freezes the run
  // between its first and second model calls. It is a shared pointer so that the copies of the
  // reply inside the script see the same flag.
  auto held = std::make_shared<std::atomic<bool>>(false);
  Reply first = calls("r1", "read_file", {{"path", "main.py"}});
  first.held = held;
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{first, calls("r2", "read_file", {{"path", "main.py"}}), done()});
  const auto [task, thread] = start("a");
  // Once the request has arrived, its list of tools is fixed. Approving "env" before that could
  // let the run start with both tools, and the test would prove nothing.
  ASSERT_TRUE(tarn_test::wait_until([&] { return provider_.server.count("/chat/completions") == 1; }));
  core_->ok("mcp_hosts.approve", {{"name", "notes"}, {"tool", "env"}});
  held->store(true);
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  // The second run is started in the same chat, so a difference in its tools comes from being a
  // new run and not from being a new conversation.
  const auto next = start("b", thread);
  EXPECT_EQ(core_->settled_run(next.first)["state"], "SUCCEEDED");

  // The offered tools of each model call, and the names of the server's among them.
  std::vector<json> offered;
  for (const auto& r : provider_.server.requests())
    if (r.target == "/chat/completions") offered.push_back(json::parse(r.body)["tools"]);
  // Picks out the names with this server's prefix, in the order offered, and leaves aside the
  // engine's own tools, which the request also carries.
  auto hosts = [](const json& tools) {
    std::vector<std::string> names;
    for (const auto& t : tools)
      if (t["function"]["name"].get<std::string>().starts_with("mcp__notes__"))
        names.push_back(t["function"]["name"]);
    return names;
  };
  // Three requests come from the first run (two calls and the closing text) and one from the
  // second. Indexes 0 to 2 are compared as whole tool lists, descriptions and schemas included;
  // index 3 is the first request that may show "env".
  ASSERT_EQ(offered.size(), 4u);
  EXPECT_EQ(hosts(offered[0]), std::vector<std::string>{"mcp__notes__echo"});
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(offered[i], offered[0]) << "call " << i;
  EXPECT_EQ(hosts(offered[3]), (std::vector<std::string>{"mcp__notes__echo", "mcp__notes__env"}));
}

// A kill after a configured server's call, at each step of its finish. The
// turn goes on while the finish commits beside it: killed after the turn's
// calls once that commit has landed, the result is stored with its item and
// the resumed run does not call it unfinished; killed inside the finish's
// commit, neither is stored, the ledger row is an unknown outcome and the
// resumed request tells the model the call did not complete. Either way the
// tool runs once.
TEST_F(McpHostsRuns, AKillAfterTheCallKeepsItsResultWithItsItem) {
  // `point` names the place where the core pauses, and so the moment of the kill. `kept` says
  // whether the finish had been committed by then, and decides each expectation below.
  struct Case {
    const char* point;
    bool kept;
  };
  for (const Case& c : {Case{"agent.turn.calls_done", true}, Case{"mcp_hosts.call.finishing", false}}) {
    SCOPED_TRACE(c.point);
    // Each case gets a fresh core with its own pause point. The store carries over, so the server
    // configured in the first case is still there in the second; the order of the two cases
    // therefore matters.
    core_.reset();
    open_core({{"TARN_TEST_PAUSE_AT", std::string(c.point) + ":1"}});
    if (c.kept) server({"echo"});  // the first case; it stays configured
    // The ids differ because both cases write into the same database, and the queries below find
    // items and events by call id alone.
    const std::string id = c.kept ? "k1" : "k2";
    provider_.server.on("/chat/completions",
                        std::vector<Reply>{calls(id, "mcp__notes__echo", {{"message", "hi"}}), done()});
    const auto [task, thread] = start(id);
    // Allowed once, so that the second case is asked again instead of running on a permission left
    // by the first.
    ASSERT_FALSE(answer_one("allow_once").is_null());
    ASSERT_TRUE(tarn_test::wait_until([&] {
      return core_->client.stderr_text().find(std::string("paused at ") + c.point) != std::string::npos;
    }));
    const std::string ledger = "SELECT status FROM mcp_calls WHERE task_id = '" + task + "'";
    // Stopped after the calls, the finish still lands: its job is on the pool.
    if (c.kept) {
      // The pause stops the turn but not the finish, which runs beside it. Killing before the row
      // says SUCCEEDED would make this case a race between the two outcomes.
      ASSERT_TRUE(tarn_test::wait_until([&] { return core_->column(ledger) == "SUCCEEDED"; }));
    }
    core_->kill9();
    // Opened without the pause variable, so the resumed run can pass the point where the earlier
    // one stopped.
    open_core();
    EXPECT_EQ(
        core_->column("SELECT json_extract(payload, '$.summary') FROM events WHERE json_extract(payload, "
                      "'$.type') = 'agent_tool_result' AND json_extract(payload, '$.call_id') = '" +
                      id + "'"),
        c.kept ? "Echo: hi" : "");
    EXPECT_EQ(
        core_->column("SELECT json_extract(item, '$.name') || ' ' || json_extract(item, '$.content') FROM "
                      "conversation_items WHERE json_extract(item, '$.call_id') = '" +
                      id + "'"),
        c.kept ? "mcp__notes__echo Echo: hi" : "");
    EXPECT_EQ(core_->column(ledger), c.kept ? "SUCCEEDED" : "UNKNOWN_OUTCOME");
    // The number of model requests so far is also the zero-based index of the next one. With
    // `before` = 1, the loop below skips request 0 and takes request 1. `n++` stands after the
    // target check, so requests to other addresses are not counted.
    const std::size_t before = provider_.server.count("/chat/completions");
    core_->ok("agent.resume", {{"task_id", task}});
    const json run = core_->settled_run(task);
    // Either end state will do: the test is about what the resumed model was told and that the
    // tool did not run again, not about how the run's outcome is judged.
    EXPECT_TRUE(run["state"] == "SUCCEEDED" || run["state"] == "UNVERIFIED") << run.dump();
    std::size_t n = 0;
    json resumed;
    for (const auto& r : provider_.server.requests())
      if (r.target == "/chat/completions" && n++ == before) resumed = json::parse(r.body);
    ASSERT_TRUE(resumed.is_object());
    std::string told;
    for (const auto& m : resumed["messages"])
      if (m["role"] == "tool" && m["tool_call_id"] == id) told = m["content"];
    EXPECT_TRUE(c.kept ? told == "Echo: hi" : told.starts_with("not completed")) << told;
    // Still one row for the task after the resume: neither a kept result nor an unknown outcome
    // leads to a second call.
    EXPECT_EQ(core_->column("SELECT COUNT(*) FROM mcp_calls WHERE task_id = '" + task + "'"), "1");
  }
}

// A finish that cannot be stored leaves its failure as the call's result,
// stored with the turn's next rows and read by the model, and the run goes
// on; the next call is stored with its own finish. Called by its exposed
// name, or through the catalogue's "invoke_connected_tool" (the server's
// tools are too many to offer directly): either way each result is the tool
// item of the call the model made.
TEST_F(McpHostsRuns, AFinishThatCannotBeStoredIsTheCallsResult) {
  // `called` is the name the model uses for the call: the tool's exposed name, or the catalogue
  // tool that wraps it. `route` is a label that also makes the call ids and the command id unique.
  struct Case {
    const char* route;
    std::string called;
  };
  // More tools than are offered directly: the catalogue's tools are offered.
  std::vector<std::string> tools{"echo"};
  // Gives "echo" and "pad0" to "pad29", 31 names in all. The 30 matches the SCRIPTED_PADDED value
  // handed to the server, so all the padded names exist there when they are approved.
  for (int i = 0; i < 30; ++i) tools.push_back("pad" + std::to_string(i));
  server(tools, 600'000, json::array({{{"key", "SCRIPTED_PADDED"}, {"value", "30"}}}));
  // Refuses the status update when the output contains "first", so storing "Echo: first" fails
  // while "Echo: second" goes through. An update with a null output does not match LIKE, so the
  // refused row can still be settled in another way. One trigger serves both routes, since both
  // send the same two messages.
  core_->sql(
      "CREATE TRIGGER no_first BEFORE UPDATE OF status ON mcp_calls WHEN NEW.output LIKE '%first%' BEGIN "
      "SELECT RAISE(ABORT, 'the ledger refused it'); END");
  for (const Case& c : {Case{"direct", "mcp__notes__echo"}, Case{"catalogue", "invoke_connected_tool"}}) {
    SCOPED_TRACE(c.route);
    const bool catalogue = c.called == "invoke_connected_tool";
    const std::string c0 = std::string(c.route) + "0", c1 = std::string(c.route) + "1";
    // Through the catalogue the tool's name and arguments travel as the arguments of the outer
    // call; directly, the arguments are sent as they are. The expected results are the same for
    // both.
    auto echo = [&](const std::string& id, const std::string& message) {
      const json args = {{"message", message}};
      return calls(id, c.called, catalogue ? json{{"name", "mcp__notes__echo"}, {"arguments", args}} : args);
    };
    provider_.server.on("/chat/completions",
                        std::vector<Reply>{echo(c0, "first"), echo(c1, "second"), done()});
    // The provider keeps its requests across both routes. Remembering the count here lets the loop
    // below look at this run's requests alone.
    const std::size_t seen = provider_.server.requests().size();
    const auto [task, thread] = start(c.route);
    // One answer covers both calls of the run. The next route starts a new chat, where this
    // permission does not hold, so it is asked and answered again.
    ASSERT_FALSE(answer_one("allow_conversation").is_null());
    EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
    const std::string failed = answer_of(c0);
    EXPECT_NE(failed.find("the ledger refused it"), std::string::npos) << failed;
    EXPECT_EQ(answer_of(c1), "Echo: second");
    // Each model request after a call carries that call's stored result.
    std::vector<std::string> told;
    const auto requests = provider_.server.requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.target != "/chat/completions") continue;
      const json body = json::parse(r.body);
      for (const auto& m : body["messages"])
        if (m["role"] == "tool") {
          // Plain text, or parts when the message carries a cache breakpoint.
          std::string text;
          if (m["content"].is_string())
            text = m["content"];
          else
            for (const auto& part : m["content"]) text += part.value("text", "");
          told.push_back(m["tool_call_id"].get<std::string>() + " " + text);
        }
    }
    // Requests repeat the history, so the first result appears twice. The first request has no
    // tool message, the second has that of `c0`, and the third has those of `c0` and `c1`: three
    // entries in this order. The repeated text must equal the stored item word for word.
    EXPECT_EQ(told, (std::vector<std::string>{c0 + " " + failed, c0 + " " + failed, c1 + " Echo: second"}));
    std::vector<std::string> shown;
    // Cuts each line after its third word, leaving out the summary. Searching from position 7
    // skips the space after "call" (at 4) or "result" (at 6) and finds the one after the id. For
    // "call direct0 mcp notes/echo" that is 12, the next space is at 16, and "call direct0 mcp"
    // remains.
    for (const auto& line : tool_events(task))
      if (!line.starts_with("[")) shown.push_back(line.substr(0, line.find(' ', line.find(' ', 7) + 1)));
    EXPECT_EQ(shown, (std::vector<std::string>{"call " + c0 + " mcp", "result " + c0 + " failed",
                                               "call " + c1 + " mcp", "result " + c1 + " ok"}));
    // The refused row is not left running.
    EXPECT_TRUE(tarn_test::wait_until(
        [&] { return core_->column("SELECT COUNT(*) FROM mcp_calls WHERE status = 'RUNNING'") == "0"; }));
    // The inner select fixes the order before the names are joined. The stored item keeps the name
    // the model called, so the catalogue route shows "invoke_connected_tool" and not the tool
    // behind it.
    EXPECT_EQ(core_->column("SELECT group_concat(json_extract(item, '$.call_id') || ' ' || "
                            "json_extract(item, '$.name'), ', ') FROM (SELECT item FROM conversation_items "
                            "WHERE task_id = '" +
                            task + "' AND json_extract(item, '$.role') = 'tool' ORDER BY seq)"),
              c0 + " " + c.called + ", " + c1 + " " + c.called);
  }
}

// "allow_always" is written to the stored server document, so it outlives both the chat and the
// process. The second run is in a new chat on a new core, and nobody answers a question there.
TEST_F(McpHostsRuns, AllowedAlwaysAsksNoMoreAfterARestart) {
  server({"echo"});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__echo", {{"message", "one"}}), done(),
                                         calls("c2", "mcp__notes__echo", {{"message", "two"}}), done()});
  const auto [task, thread] = start("a");
  ASSERT_FALSE(answer_one("allow_always").is_null());
  EXPECT_EQ(answer_of("c1"), "Echo: one");
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  // Searches the raw text of the stored document, so it depends on the JSON being written without
  // spaces as well as on the list holding exactly "echo".
  EXPECT_NE(core_->column("SELECT value FROM meta WHERE key = 'mcp.hosts.v1'").find(R"("always":["echo"])"),
            std::string::npos);
  core_.reset();
  open_core();
  const auto [task2, thread2] = start("b");
  // A result can only appear here if the call went ahead without a question, as the test gives no
  // answer after the restart. The empty list that follows shows that none was raised and left
  // waiting.
  EXPECT_EQ(answer_of("c2"), "Echo: two");
  EXPECT_EQ(core_->ok("mcp.requests", json::object())["requests"], json::array());
}

// Allowed for the conversation: the chat's later calls ask nothing, a new
// chat asks again.
TEST_F(McpHostsRuns, AllowedForTheConversationAsksOnlyInAnotherChat) {
  server({"echo"});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__echo", {{"message", "one"}}),
                                         calls("c2", "mcp__notes__echo", {{"message", "two"}}), done(),
                                         calls("c3", "mcp__notes__echo", {{"message", "three"}}), done()});
  const auto [task, thread] = start("a");
  ASSERT_FALSE(answer_one("allow_conversation").is_null());
  EXPECT_EQ(answer_of("c1"), "Echo: one");
  EXPECT_EQ(answer_of("c2"), "Echo: two");
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  // The exact string matters: one question and one clearing for two calls. A second question would
  // add another pair.
  EXPECT_EQ(statuses(task), "[Awaiting approval][]");
  // Each call's event comes before its question and its result, asked or not.
  EXPECT_EQ(tool_events(task),
            (std::vector<std::string>{"call c1 mcp notes/echo", "[Awaiting approval]", "[]",
                                      "result c1 ok Echo: one", "call c2 mcp notes/echo",
                                      "result c2 ok Echo: two"}));
  const auto [task2, thread2] = start("b");
  EXPECT_NE(thread2, thread);
  // Comparing the question's thread shows that it was raised for the new chat and is not a
  // leftover of the first one.
  EXPECT_EQ(answer_one("allow_once")["thread_id"], thread2);
  EXPECT_EQ(answer_of("c3"), "Echo: three");
  EXPECT_EQ(core_->settled_run(task2)["state"], "SUCCEEDED");
  EXPECT_EQ(core_->column("SELECT COUNT(*) FROM mcp_calls WHERE status = 'SUCCEEDED'"), "3");
}

// What the model reads of each outcome of a configured server's call; the
// run goes on after every one.
TEST_F(McpHostsRuns, TheModelReadsEachOutcomeAsItsText) {
  // "image" is left out of the approvals on purpose: one case below calls it to read the refusal
  // for a tool that the server may have but nobody approved.
  server({"oops", "broken", "big", "secret"});
  // 40,001 bytes, cut at the answer's 32,768 bytes on a character's edge.
  std::string big = "a";
  // One byte for "a" and 16,383 times two bytes for "é" make 32,767. Another "é" would end at
  // 32,769, over the limit of 32,768, so the cut falls one byte short of it. The single leading
  // byte is what makes the limit land inside a character.
  for (int i = 0; i < 16'383; ++i) big += "\u00e9";
  big += "\n\n\u2026 [18 more bytes not shown]";
  // `asks` is false where the call ends before a person is involved: an unapproved tool, or a
  // server the run does not know. `text` is the whole of what the model reads, compared exactly.
  struct Case {
    std::string tool;
    bool asks;
    std::string text;
  } cases[] = {
      {"mcp__notes__oops", true, "The tool failed.\nit went wrong\n(the tool reported an error)"},
      {"mcp__notes__broken", true, "the server broke the protocol: the tool exploded (-32603)"},
      {"mcp__notes__secret", true, "Authorization: [redacted]"},
      {"mcp__notes__big", true, big},
      {"mcp__notes__image", false, "notes/image is not approved"},
      {"mcp__other__echo", false, "unknown tool \"mcp__other__echo\""},
  };
  std::vector<Reply> replies;
  // The case's index is its call id, so case 0 is "c0". The run plays the cases in this order, one
  // per model turn, and the loop further down must answer them in the same order.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    replies.push_back(calls("c" + std::to_string(i), cases[i].tool, json::object()));
  replies.push_back(done());
  provider_.server.on("/chat/completions", replies);
  const auto [task, thread] = start("a");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Waiting for a question in the other cases would take the full polling time and then fail, as
    // none is ever raised.
    if (cases[i].asks) {
      ASSERT_FALSE(answer_one("allow_once").is_null()) << cases[i].tool;
    }
    EXPECT_EQ(answer_of("c" + std::to_string(i)), cases[i].text) << cases[i].tool;
  }
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  // A call that ends before it is sent still shows its call, then its result.
  std::vector<std::string> shown;
  // The same cut after three words as in the test of the refused finish. It needs ids of at least
  // two characters: in "call c0 mcp ..." the space after the id is at 7, exactly where the search
  // starts.
  for (const auto& line : tool_events(task))
    if (!line.starts_with("[")) shown.push_back(line.substr(0, line.find(' ', line.find(' ', 7) + 1)));
  EXPECT_EQ(shown,
            (std::vector<std::string>{"call c0 mcp", "result c0 failed", "call c1 mcp", "result c1 failed",
                                      "call c2 mcp", "result c2 ok", "call c3 mcp", "result c3 ok",
                                      "call c4 mcp", "result c4 failed", "call c5 mcp", "result c5 failed"}));
}

// A tool that does not answer is stopped by the server's time limit. Whether it acted is unknown,
// so the ledger says so and the call is not repeated; the model reads a short text and the run
// continues.
TEST_F(McpHostsRuns, NoAnswerInTimeIsAnUnknownOutcome) {
  // 1,500 ms is the limit that the ledger's note shows as "1.5 s". It is saved with the server, so
  // it holds for the echo call too, which answers well within it.
  server({"slow", "echo"}, 1'500);
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__slow", json::object()),
                                         calls("c2", "mcp__notes__echo", {{"message", "after"}}), done()});
  const auto [task, thread] = start("a");
  // The permission is for "slow" in this conversation, not for the server as a whole, which is why
  // the echo call below still raises a question.
  ASSERT_FALSE(answer_one("allow_conversation").is_null());
  EXPECT_EQ(answer_of("c1"), "No answer in time; the tool may have acted.");
  EXPECT_EQ(core_->column("SELECT status || '|' || note FROM mcp_calls WHERE tool = 'slow'"),
            "UNKNOWN_OUTCOME|no answer within 1.5 s; the tool may have acted. Not retried.");
  // Another tool of the conversation is asked about; a new process answers it.
  json next = pending(1);
  ASSERT_EQ(next.size(), 1u);
  decide(next[0]["request_id"], "allow_once");
  EXPECT_EQ(answer_of("c2"), "Echo: after");
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
}

// The tool itself asks the person something while it runs. The approval and the form go through
// the same list of requests, one after the other, but are answered differently: the first with a
// decision, the second with an action and content.
TEST_F(McpHostsRuns, AServersFormReachesThePerson) {
  server({"ask"});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__ask", json::object()), done()});
  const auto [task, thread] = start("a");
  ASSERT_FALSE(answer_one("allow_once").is_null());
  json form;
  // Looks for the kind instead of counting, because a listing could still show something other
  // than the form. A null json counts as empty, so the loop goes on until a form has been assigned
  // or about 20 s have passed.
  for (int i = 0; i < 800 && form.empty(); ++i) {
    const json listed = core_->ok("mcp.requests", json::object())["requests"];
    for (const auto& r : listed)
      if (r["kind"] == "elicitation") form = r;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(form.empty());
  EXPECT_EQ(form["message"], "Which colour?");
  EXPECT_EQ(form["schema"]["properties"]["colour"]["type"], "string");
  // A form offers no decisions and names no tool: a client tells it from an approval by `kind` and
  // by these two fields.
  EXPECT_EQ(form["decisions"], json::array());
  EXPECT_EQ(form["tool"], nullptr);
  const std::string id = form["request_id"];
  // Refused answers leave it waiting.
  json too_big = core_->call(
      "mcp.answer_request",
      {{"request_id", id}, {"action", "accept"}, {"content", {{"colour", std::string(65'537 - 13, 'r')}}}});
  // The content {"colour":""} takes 13 bytes without its value, so a value of 65,537 - 13
  // characters makes it 65,537 bytes, one more than 65,536. `call` is used here instead of `ok`
  // because an error is the expected reply.
  EXPECT_EQ(too_big["error"]["message"], "the form answer is too large");
  // A decision that would settle an approval is refused for a form. The correct answer below still
  // finds the question, which shows that neither refusal consumed it.
  json no_action = core_->call("mcp.answer_request", {{"request_id", id}, {"decision", "allow_once"}});
  EXPECT_EQ(no_action["error"]["message"], "an elicitation needs accept, decline or cancel");
  EXPECT_EQ(
      core_->ok("mcp.answer_request",
                {{"request_id", id}, {"action", "accept"}, {"content", {{"colour", "red"}}}})["answered"],
      true);
  // The tool returns what it received, so this shows the accepted content reaching the server, and
  // that the two refused attempts did not get there.
  EXPECT_EQ(answer_of("c1"), R"({"action": "accept", "content": {"colour": "red"}})");
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  EXPECT_NE(statuses(task).find("[Needs input][]"), std::string::npos) << statuses(task);
}

// Cancelling the task while the question waits declines the call: no row,
// no question left, the run cancelled.
TEST_F(McpHostsRuns, ACancelledTaskDeclinesTheWaitingCall) {
  server({"echo"});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__echo", {{"message", "hi"}}), done()});
  const auto [task, thread] = start("a");
  // The question must be listed before the cancel is sent; otherwise the run could end before its
  // call was ever made, and nothing would be declined.
  json asked = pending(1);
  ASSERT_EQ(asked.size(), 1u);
  core_->ok("task.cancel", {{"task_id", task}});
  EXPECT_EQ(core_->settled_run(task)["state"], "CANCELLED");
  EXPECT_EQ(core_->ok("mcp.requests", json::object())["requests"], json::array());
  EXPECT_EQ(decide(asked[0]["request_id"], "allow_once")["answered"], false);
  EXPECT_EQ(core_->column("SELECT COUNT(*) FROM mcp_calls"), "0");
  // The status is cleared although nobody answered, so a client does not keep showing a cancelled
  // run as waiting.
  EXPECT_EQ(statuses(task), "[Awaiting approval][]");
}

// A server sees PATH, HOME, its pass-through names and its own entries, and
// nothing else of the engine's environment.
TEST_F(McpHostsRuns, AServerSeesOnlyItsOwnEnvironment) {
  // The engine's environment is fixed when its process starts, so the core from `SetUp` is
  // replaced by one that carries the two extra variables.
  core_.reset();
  open_core({{"SCRIPTED_PASS", "passed"}, {"SCRIPTED_LEAK", "leaked"}});
  // Four situations at once: an own entry that is new, an own entry that replaces the inherited
  // HOME, a pass-through name the engine has, and one it does not have. The last must be left out
  // instead of arriving empty.
  server({"env"}, 600'000,
         {{{"key", "SCRIPTED_SET"}, {"value", "set"}}, {{"key", "HOME"}, {"value", "/nowhere"}}},
         {"SCRIPTED_PASS", "SCRIPTED_ABSENT"});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__env", json::object()), done()});
  start("a");
  ASSERT_FALSE(answer_one("allow_once").is_null());
  const json seen = json::parse(answer_of("c1"));
  std::set<std::string> names = seen["names"];
  names.erase("LC_CTYPE");  // the interpreter's own locale coercion
  // The whole set is compared, so anything further that slipped in would fail the test,
  // SCRIPTED_LEAK as much as an empty SCRIPTED_ABSENT.
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "PATH", "SCRIPTED_PASS", "SCRIPTED_SET"}));
  EXPECT_EQ(seen["values"]["SCRIPTED_PASS"], "passed");
  EXPECT_EQ(seen["values"]["SCRIPTED_SET"], "set");
  EXPECT_EQ(seen["values"]["HOME"], "/nowhere");
  EXPECT_NE(seen["values"]["PATH"].get<std::string>().find("/usr/bin"), std::string::npos);
}

// The reference server-everything on its pinned Node.js: its echo asked
// about and answered, its get-env allowed for the conversation seeing only
// PATH, HOME, the pass-through name and its own entry, a declined call none.
TEST_F(McpHostsRuns, TheReferenceServersToolsGoThroughTheQuestions) {
  core_.reset();
  open_core({{"EVERYTHING_PASS", "passed"}, {"EVERYTHING_LEAK", "leaked"}});
  // From here `start` names this server in its runs; the exposed tool names follow it, as
  // "mcp__everything__echo".
  host_ = "everything";
  core_->ok("mcp_hosts.save", {{"name", host_},
                               {"transport", "stdio"},
                               {"command", tarn_test::reference_node()},
                               {"args", {tarn_test::reference_mcp_server("everything"), "stdio"}},
                               {"env", {{{"key", "EVERYTHING_SET"}, {"value", "set"}}}},
                               {"env_passthrough", {"EVERYTHING_PASS"}}});
  core_->ok("mcp_hosts.refresh", {{"name", host_}});
  for (const char* tool : {"echo", "get-env"})
    core_->ok("mcp_hosts.approve", {{"name", host_}, {"tool", tool}});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__everything__echo", {{"message", "hi"}}),
                                         calls("c2", "mcp__everything__get-env", json::object()),
                                         calls("c3", "mcp__everything__echo", {{"message", "no"}}), done()});
  const auto [task, thread] = start("a");
  json first = pending(1);
  ASSERT_EQ(first.size(), 1u);
  expect_echo_question(first[0], "everything", "hi");
  const std::string offered = provider_.server.requests().back().body;
  EXPECT_NE(offered.find("mcp__everything__echo"), std::string::npos);
  EXPECT_NE(offered.find("Echoes back the input string"), std::string::npos);
  decide(first[0]["request_id"], "allow_once");
  EXPECT_EQ(answer_of("c1"), "Echo: hi");

  json second = pending(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["tool"], "get-env");
  decide(second[0]["request_id"], "allow_conversation");
  // Parsed without exceptions: text that is not JSON gives a discarded value, which is no object,
  // and the next check then fails with the text itself in its message.
  const json seen = json::parse(answer_of("c2"), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << answer_of("c2");
  std::set<std::string> names;
  for (const auto& [k, v] : seen.items()) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "PATH", "EVERYTHING_PASS", "EVERYTHING_SET"}))
      << seen.dump();
  EXPECT_EQ(seen["EVERYTHING_PASS"], "passed");
  EXPECT_EQ(seen["EVERYTHING_SET"], "set");

  // Echo asks again: its earlier answer was for one call, and the permission for the conversation
  // was given to "get-env" alone.
  json third = pending(1);
  ASSERT_EQ(third.size(), 1u);
  decide(third[0]["request_id"], "deny");
  EXPECT_EQ(answer_of("c3"), DECLINED);
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  // Ordered by row id, so the list shows the sequence of calls as well as their number. The
  // declined third call has no entry.
  EXPECT_EQ(core_->column("SELECT group_concat(tool, ',') FROM (SELECT tool FROM mcp_calls ORDER BY rowid)"),
            "echo,get-env");
  EXPECT_EQ(statuses(task).find("[Awaiting approval][]"), statuses(task).find("[Awaiting approval]"));
}

// A port on loopback that nothing listens on as it is asked.
int free_port() {
  // The port in the zeroed address is 0, which lets the kernel choose a free one, and
  // `getsockname` reads back which. Closing the socket releases it again, so the port is only
  // likely to be free when the server binds it; the caller retries for that reason.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(a.sin_port);
}

// server-everything in its Streamable HTTP mode on the port its PORT names,
// ready once its standard error says it listens. Its standard error is read
// to the end, so that the server never blocks on a full pipe.
class EverythingOverHttp {
 public:
  EverythingOverHttp() {
    // Another program may take the free port first: the server says so and ends.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) start(free_port());
    // `said_` is not cleared between attempts, so the message carries the standard error of all of
    // them, including what the server wrote when its port was taken.
    if (!ready_) throw std::runtime_error("server-everything did not listen: " + said_);
  }
  ~EverythingOverHttp() { stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  // Starts one attempt and returns when the server listens, when its standard error has ended, or
  // after 20 s. It does not report which; the constructor looks at `ready_`. Stopping first ends
  // the process and the reader of the attempt before.
  void start(int port) {
    stop();
    port_ = port;
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe failed");
    // These strings are kept as locals because `argv` and `envp` hold pointers into them, which
    // must stay valid until `posix_spawn` has returned.
    const std::string node = tarn_test::reference_node(),
                      script = tarn_test::reference_mcp_server("everything");
    const std::string port_env = "PORT=" + std::to_string(port), path_env = "PATH=/usr/bin:/bin";
    char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()),
                    const_cast<char*>("streamableHttp"), nullptr};
    // The child gets just these two variables and nothing of the test's own environment.
    char* envp[] = {const_cast<char*>(port_env.c_str()), const_cast<char*>(path_env.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The actions run in this order in the child: the write end becomes its standard error first,
    // and then both original pipe descriptors are closed. That leaves descriptor 2 as its one hold
    // on the pipe.
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addclose(&actions, err[1]);
    const int spawned = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the write end. While it stayed open the reader would never
    // see the end of the stream, and joining it in `stop` would hang.
    close(err[1]);
    // `posix_spawn` returns the error number itself, so any value other than 0 is a failure. No
    // reader exists yet, so the read end is closed here.
    if (spawned != 0) {
      close(err[0]);
      throw std::runtime_error("cannot start server-everything");
    }
    const std::string listening = "listening on port " + std::to_string(port);
    // The thread owns the read end from here on and closes it at the end. The text is searched as
    // a whole after each chunk because the line it looks for can be split over two reads. The port
    // is part of that line, so output of an earlier attempt on another port does not match.
    reader_ = std::thread([this, fd = err[0], listening] {
      char chunk[4096];
      for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        std::lock_guard lock(mu_);
        said_.append(chunk, static_cast<std::size_t>(n));
        if (said_.find(listening) != std::string::npos) ready_ = true;
        changed_.notify_all();
      }
      close(fd);
      // Reached at the end of the stream, which normally means the server has exited. Setting
      // `ended_` wakes `start` at once instead of leaving it to wait out the 20 s.
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 20s, [&] { return ready_ || ended_; });
  }
  // The process goes first and the reader second: the child's exit closes the last write end,
  // which gives the reader its end of stream. Joining before the kill would wait for as long as
  // the server lives. Calling it with nothing started does nothing harmful, since `pid_` is -1 and
  // the thread is not joinable.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    // Cleared after the join, because the reader sets the flag as its last act. Left true, it
    // would make the next `start` return before its server had said anything.
    std::lock_guard lock(mu_);
    ended_ = false;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::thread reader_;
  // Guards `said_`, `ready_` and `ended_`, which the reader thread writes while `start` waits on
  // `changed_` for one of the two flags.
  std::mutex mu_;
  std::condition_variable changed_;
  std::string said_;
  bool ready_ = false, ended_ = false;
};

// server-everything spoken to over Streamable HTTP: saved by its address,
// refreshed to its tools, its echo called in a run.
TEST_F(McpHostsRuns, TheReferenceServerOverStreamableHttp) {
  // The server is listening once this is constructed. It is a local of the test, so it serves for
  // the whole body and stops before `TearDown` drops the core.
  EverythingOverHttp everything;
  host_ = "everything";
  core_->ok("mcp_hosts.save", {{"name", host_}, {"transport", "http"}, {"url", everything.url()}});
  const json info = core_->ok("mcp_hosts.refresh", {{"name", host_}});
  EXPECT_EQ(info["status"], "connected") << info.dump();
  std::set<std::string> listed;
  for (const auto& t : info["tools"]) listed.insert(t["name"]);
  // Checks that these names are among the tools, not that they are all of them, so further tools
  // of the reference server do not matter.
  for (const char* tool : {"echo", "get-sum", "get-env", "trigger-long-running-operation"})
    EXPECT_TRUE(listed.contains(tool)) << tool << " " << info.dump();
  core_->ok("mcp_hosts.approve", {{"name", host_}, {"tool", "echo"}});
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{calls("c1", "mcp__everything__echo", {{"message", "over http"}}), done()});
  const auto [task, thread] = start("a");
  // The question is answered first and checked afterwards, which works because `answer_one`
  // returns it as it was asked.
  expect_echo_question(answer_one("allow_once"), "everything", "over http");
  EXPECT_EQ(answer_of("c1"), "Echo: over http");
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  EXPECT_EQ(core_->column("SELECT status FROM mcp_calls WHERE tool = 'echo'"), "SUCCEEDED");
  const json listed_after = core_->ok("mcp_hosts.list", nullptr)["servers"];
  ASSERT_EQ(listed_after.size(), 1u);
  EXPECT_EQ(listed_after[0]["status"], "connected");
}

// Answers of "allow always" land while removals, switches and saves of
// other servers overlap them: every writer holds the store from load to
// save, so none of them is lost.
TEST_F(McpHostsRuns, AlwaysAnswersAndOtherChangesOverlappingLoseNothing) {
  const std::vector<std::string> called = {"echo", "image", "big", "secret", "oops"};
  server(called);
  // Servers s0 to s19 exist only to be removed or switched off below. They are not refreshed here,
  // so their command does not have to be a real program.
  for (int i = 0; i < 20; ++i)
    core_->ok("mcp_hosts.save",
              {{"name", "s" + std::to_string(i)}, {"transport", "stdio"}, {"command", "x"}});
  // One run per tool, each on its own project, each waiting on its question.
  std::vector<Reply> replies;
  // All the calls come first and then all the endings, because the runs share one script. Each run
  // makes its first request and stops at its question, so the first five requests take the five
  // calls. Which run gets which call depends on arrival and is not assumed.
  for (std::size_t i = 0; i < called.size(); ++i)
    replies.push_back(calls("c" + std::to_string(i), "mcp__notes__" + called[i], json::object()));
  for (std::size_t i = 0; i < called.size(); ++i) replies.push_back(done());
  provider_.server.on("/chat/completions", replies);
  std::vector<std::string> tasks;
  for (std::size_t i = 0; i < called.size(); ++i) {
    const auto root = tmp_ / ("ws" + std::to_string(i));
    tarn_test::write_file(root / "main.py", "print('hi')\n");
    const json ws = core_->ok("workspace.open", {{"root_path", root.string()}});
    tasks.push_back(core_->ok("agent.start", {{"workspace_id", ws["workspace_id"]},
                                              {"user_request", "Use the notes server"},
                                              {"client_command_id", "run" + std::to_string(i)},
                                              {"mcp_hosts", {"notes"}}})["task_id"]);
  }
  const json asked = pending(called.size());
  // All the questions must be waiting before the changes begin, since the loop below takes the
  // five answers from this list by index.
  ASSERT_EQ(asked.size(), called.size());

  auto& client = core_->client;
  int sent = 0;
  // Sends without reading the reply, so that requests pile up and overlap in the core. `sent`
  // gives each its own id and also tells how many replies to collect.
  auto send = [&](const std::string& method, json body) {
    client.send(tarn_test::request("o" + std::to_string(sent++), method, std::move(body)));
  };
  // Mixes the kinds of writers: s0 to s14 are removed, s15 to s19 switched off, n0 to n9 saved,
  // and the five questions answered with "allow_always". With the four tool switches after the
  // loop that makes 20 + 10 + 5 + 4 = 39 requests.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "s" + std::to_string(i);
    if (i < 15)
      send("mcp_hosts.remove", {{"name", name}});
    else
      send("mcp_hosts.set_enabled", {{"name", name}, {"enabled", false}});
    if (i < 10)
      send("mcp_hosts.save", {{"name", "n" + std::to_string(i)}, {"transport", "stdio"}, {"command", "x"}});
    if (i < 5)
      send("mcp.answer_request", {{"request_id", asked[i]["request_id"]}, {"decision", "allow_always"}});
  }
  for (const char* tool : {"broken", "slow", "env", "ask"})
    send("mcp_hosts.set_tool_enabled", {{"name", "notes"}, {"tool", tool}, {"enabled", false}});
  // One frame is read for each request sent. They are not matched by id, so the order of the
  // replies does not matter, only that all 39 report success.
  for (int got = 0; got < sent; ++got) {
    auto frame = client.read(std::chrono::seconds(30));
    ASSERT_TRUE(frame) << got;
    EXPECT_EQ((*frame)["ok"], true) << frame->dump();
  }
  for (const auto& task : tasks) EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");

  const json listed = core_->ok("mcp_hosts.list", nullptr);
  std::map<std::string, json> servers;
  for (const auto& s : listed["servers"]) servers[s["name"]] = s;
  std::set<std::string> names;
  for (const auto& [name, s] : servers) names.insert(name);
  std::set<std::string> expected = {"notes"};
  for (int i = 0; i < 10; ++i) expected.insert("n" + std::to_string(i));
  for (int i = 15; i < 20; ++i) expected.insert("s" + std::to_string(i));
  // "notes", ten new servers and five kept ones: 16 names. A lost removal would leave an extra
  // name and a lost save would miss one. It is an ASSERT because indexing the map with a missing
  // name below would silently add it.
  ASSERT_EQ(names, expected);
  for (int i = 15; i < 20; ++i) EXPECT_EQ(servers["s" + std::to_string(i)]["enabled"], false) << i;
  for (const auto& t : servers["notes"]["tools"]) {
    // The tools switched off were exactly the ones not called, so `enabled` must agree with
    // membership in `called` for every tool the server lists.
    const bool is_called = std::find(called.begin(), called.end(), t["name"]) != called.end();
    EXPECT_EQ(t["enabled"], is_called) << t.dump();
  }
  const json document = json::parse(core_->column("SELECT value FROM meta WHERE key = 'mcp.hosts.v1'"));
  for (const auto& s : document["servers"])
    if (s["name"] == "notes") {
      // Compared as a set, since the overlapping answers may have been stored in any order.
      const std::set<std::string> always = s["always"];
      EXPECT_EQ(always, std::set<std::string>(called.begin(), called.end()));
    }
}

// Processes whose environment holds the text.
int processes_with(const std::string& text) {
  // Reads each /proc entry's environment as raw bytes, because its variables are separated by NUL.
  // Entries that are no process, cannot be read, or vanish meanwhile give an empty text and are
  // not counted. Callers search for a freshly generated tag, so other programs do not match.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A server's forms are bounded per call and per server: three runs whose
// tool asks 50 forms each get eight listed in all, at most four each, and
// the rest refused to the server. Forms too large for one frame together
// are still listed, each cut and saying so.
TEST_F(McpHostsRuns, AServersFormsAreBoundedAndListedWithinAFrame) {
  server({"swarm"}, 600'000, {{{"key", "SCRIPTED_HOSTILE"}, {"value", "1"}}});
  std::vector<Reply> replies;
  // As in the test of overlapping changes, three calls are followed by three endings, which suits
  // runs that all stop at their question first. The larger call and its ending come last and
  // belong to the run started at the end.
  for (int i = 0; i < 3; ++i)
    replies.push_back(calls("c" + std::to_string(i), "mcp__notes__swarm", {{"count", 50}}));
  for (int i = 0; i < 3; ++i) replies.push_back(done());
  replies.push_back(calls("big", "mcp__notes__swarm", {{"count", 3}, {"big", 1'500'000}}));
  replies.push_back(done());
  provider_.server.on("/chat/completions", replies);
  std::vector<std::string> tasks;
  for (int i = 0; i < 3; ++i) {
    const auto root = tmp_ / ("ws" + std::to_string(i));
    tarn_test::write_file(root / "main.py", "print('hi')\n");
    const json ws = core_->ok("workspace.open", {{"root_path", root.string()}});
    tasks.push_back(core_->ok("agent.start", {{"workspace_id", ws["workspace_id"]},
                                              {"user_request", "Use the notes server"},
                                              {"client_command_id", "run" + std::to_string(i)},
                                              {"mcp_hosts", {"notes"}}})["task_id"]);
  }
  // All three approvals are collected before any is answered. Once a call runs, its forms appear
  // in the same list and the count would no longer be of approvals.
  const json approvals = pending(3);
  ASSERT_EQ(approvals.size(), 3u);
  for (const auto& q : approvals) decide(q["request_id"], "allow_once");
  // Every form asked: eight listed, the other 142 refused (the server logs each refusal).
  auto refused = [&] {
    // The server's log gives a running count for each call, so the highest number per id is kept
    // and those are added up. The scan width of 31 leaves room for the terminating NUL in `id`,
    // and a result of 2 means that both the id and the number were read.
    std::map<std::string, int> last;
    const json lines = core_->ok("mcp_hosts.logs", {{"name", "notes"}})["lines"];
    for (const auto& line : lines) {
      char id[32];
      int n = 0;
      if (std::sscanf(line.get<std::string>().c_str(), "swarm %31[0-9-]: %d refused", id, &n) == 2)
        last[id] = std::max(last[id], n);
    }
    int sum = 0;
    for (const auto& [id, n] : last) sum += n;
    return sum;
  };
  EXPECT_TRUE(tarn_test::wait_until([&] { return refused() >= 142; }));
  // Three calls of 50 forms make 150, less the eight listed: 142. The wait accepts a larger number
  // so that too many refusals fail here at once instead of running into the timeout.
  EXPECT_EQ(refused(), 142);
  const json forms = pending(8);
  ASSERT_EQ(forms.size(), 8u);
  std::map<std::string, int> per_task;
  for (const auto& f : forms) {
    EXPECT_EQ(f["kind"], "elicitation");
    ++per_task[f["task_id"].get<std::string>()];
  }
  // With eight in all and at most four for a call, the forms may be spread as 4, 4 and 0, or as 4,
  // 3 and 1; the test does not fix which.
  for (const auto& [task, n] : per_task) EXPECT_LE(n, 4) << task;
  for (const auto& f : forms)
    core_->ok("mcp.answer_request", {{"request_id", f["request_id"]}, {"action", "decline"}});
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string text = answer_of("c" + std::to_string(i));
    int a = -1, r = -1;
    // Each call reports its own tally, and a declined form counts as answered. The two numbers
    // must make 50 for each call, and the answered ones must add up to the eight that were listed.
    ASSERT_EQ(std::sscanf(text.c_str(), "answered %d, refused %d", &a, &r), 2) << text;
    EXPECT_EQ(a + r, 50) << text;
    answered += a;
  }
  EXPECT_EQ(answered, 8);
  for (const auto& task : tasks) EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");

  // Two 1.5 MB messages and a 1.5 MB form: more than a frame together.
  const auto [task, thread] = start("big");
  ASSERT_FALSE(answer_one("allow_once").is_null());
  json big = pending(3);
  ASSERT_EQ(big.size(), 3u);
  // Asked with `call` so that the reply itself can be checked: it must be a success, not an error
  // about its size. Messages printed on failure are cut short because the texts are very long.
  const json listed = core_->call("mcp.requests", json::object());
  ASSERT_EQ(listed["ok"], true) << listed.dump().substr(0, 300);
  const json& shown = listed["body"]["requests"];
  ASSERT_EQ(shown.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const std::string message = shown[i]["message"];
    // The start of the message must survive and the note on the missing bytes must be in it, so a
    // reader can tell that it was shortened.
    EXPECT_EQ(message.rfind("mmm", 0), 0u);
    EXPECT_NE(message.find(" bytes left out)"), std::string::npos) << message.substr(message.size() - 60);
  }
  // A schema that is too large arrives as a shortened string instead of an object, so a client
  // must be ready for either type.
  ASSERT_TRUE(shown[2]["schema"].is_string()) << shown[2]["schema"].dump().substr(0, 200);
  EXPECT_NE(shown[2]["schema"].get<std::string>().find(" bytes left out)"), std::string::npos);
  for (const auto& f : big)
    core_->ok("mcp.answer_request", {{"request_id", f["request_id"]}, {"action", "cancel"}});
  // Cancelling counts as an answer too, and three forms stay within the limit of four for a call,
  // so none is refused.
  EXPECT_EQ(answer_of("big"), "answered 3, refused 0");
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
}

// The answer was about the tool as it was when the person was asked: one
// that changed, or was switched off, meanwhile is not called.
TEST_F(McpHostsRuns, AnAnswerAfterTheToolChangedCallsNothing) {
  // The path is given to the server while no file exists there. Writing the file and refreshing
  // makes the server's echo differ from the approved one, and removing it with another refresh
  // restores it.
  const std::string drift = (tmp_ / "drift").string();
  server({"echo"}, 600'000, {{{"key", "SCRIPTED_DRIFT"}, {"value", drift}}});
  // `change` is applied between the question and the answer, `undo` after the run has settled.
  // `text` is the refusal the model should read as the result of the call.
  struct Case {
    std::string name;
    std::function<void()> change, undo;
    std::string text;
  } cases[] = {
      {"changed",
       [&] {
         tarn_test::write_file(drift, "v2");
         core_->ok("mcp_hosts.refresh", {{"name", "notes"}});
       },
       [&] {
         std::filesystem::remove(drift);
         core_->ok("mcp_hosts.refresh", {{"name", "notes"}});
       },
       "notes/echo changed since it was approved; approve it again"},
      {"tool off",
       [&] {
         core_->ok("mcp_hosts.set_tool_enabled", {{"name", "notes"}, {"tool", "echo"}, {"enabled", false}});
       },
       [&] {
         core_->ok("mcp_hosts.set_tool_enabled", {{"name", "notes"}, {"tool", "echo"}, {"enabled", true}});
       },
       "notes/echo is turned off"},
      {"server off",
       [&] {
         core_->ok("mcp_hosts.set_enabled", {{"name", "notes"}, {"enabled", false}});
       },
       [&] {
         core_->ok("mcp_hosts.set_enabled", {{"name", "notes"}, {"enabled", true}});
       },
       "notes is turned off"},
  };
  // The runs follow one another here, so each call is directly followed by its ending, unlike the
  // tests whose runs wait side by side.
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    replies.push_back(calls("c" + std::to_string(i), "mcp__notes__echo", {{"message", "hi"}}));
    replies.push_back(done());
  }
  provider_.server.on("/chat/completions", replies);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto [task, thread] = start(c.name);
    json asked = pending(1);
    ASSERT_EQ(asked.size(), 1u) << c.name;
    c.change();
    // The strongest answer is given on purpose: even "allow_always" must neither run the call nor
    // leave a lasting permission, which the stored document shows at the end.
    decide(asked[0]["request_id"], "allow_always");
    EXPECT_EQ(answer_of("c" + std::to_string(i)), c.text) << c.name;
    EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED") << c.name;
    // Leaves the server and tool usable for the next case. After the first one no new approval is
    // given: with the original tool back, the old approval holds again and the next run gets its
    // question.
    c.undo();
  }
  EXPECT_EQ(core_->column("SELECT COUNT(*) FROM mcp_calls"), "0");
  // Nothing was allowed for good either.
  const json document = json::parse(core_->column("SELECT value FROM meta WHERE key = 'mcp.hosts.v1'"));
  // "notes" is the only server in this test's store, so index 0 is it.
  EXPECT_EQ(document["servers"][0]["always"], json::array());
}

// A call that runs ends when its run is cancelled, its server removed or
// switched off: its row settled, its run not kept waiting, its process gone.
TEST_F(McpHostsRuns, ARunningCallEndsWithItsRunOrItsServer) {
  const std::string script = (tarn_test::source_dir() / "tests/support/mcp/scripted_mcp.py").string();
  // `server` doubles as the case's name and picks the action taken below. `run_state` differs
  // because cancelling ends the run itself, while removing the server or switching it off ends
  // just the call and the run goes on to its closing text.
  struct Case {
    std::string server, run_state, note;
  } cases[] = {
      {"cancel", "CANCELLED", "canceled while the tool was running; it may have acted"},
      {"remove", "SUCCEEDED", "the server was removed while the tool was running; it may have acted"},
      {"off", "SUCCEEDED", "the server was switched off while the tool was running; it may have acted"},
  };
  std::vector<Reply> replies;
  for (const auto& c : cases) {
    replies.push_back(calls(c.server, "mcp__" + c.server + "__slow", json::object()));
    // A cancelled run asks for no more.
    if (c.run_state != "CANCELLED") replies.push_back(done());
  }
  provider_.server.on("/chat/completions", replies);
  for (const auto& c : cases) {
    // A new value for each case, passed to the server's process as a variable, so that
    // `processes_with` finds this server and not one of another case or another test.
    const std::string tag = tarn_engine::util::new_id("slow");
    core_->ok("mcp_hosts.save", {{"name", c.server},
                                 {"transport", "stdio"},
                                 {"command", "python3"},
                                 {"args", {script, "host"}},
                                 {"env", {{{"key", "SCRIPTED_TAG"}, {"value", tag}}}}});
    core_->ok("mcp_hosts.refresh", {{"name", c.server}});
    core_->ok("mcp_hosts.approve", {{"name", c.server}, {"tool", "slow"}});
    host_ = c.server;
    const auto [task, thread] = start(c.server);
    ASSERT_FALSE(answer_one("allow_once").is_null()) << c.server;
    const std::string row =
        "SELECT status || '|' || coalesce(note, '') FROM mcp_calls WHERE server = '" + c.server + "'";
    // The call must be running before it is disturbed; an earlier cancel or removal would meet a
    // call that has no row. The check after the wait then reports the actual row. `coalesce` is
    // needed because joining a null note would make the whole text null.
    tarn_test::wait_until([&] { return core_->column(row) == "RUNNING|"; });
    ASSERT_EQ(core_->column(row), "RUNNING|") << c.server;
    if (c.server == "cancel")
      core_->ok("task.cancel", {{"task_id", task}});
    else if (c.server == "remove")
      core_->ok("mcp_hosts.remove", {{"name", c.server}});
    else
      core_->ok("mcp_hosts.set_enabled", {{"name", c.server}, {"enabled", false}});
    EXPECT_EQ(core_->settled_run(task)["state"], c.run_state) << c.server;
    EXPECT_EQ(core_->column(row), "UNKNOWN_OUTCOME|" + c.note) << c.server;
    // The process may end a little after the row is settled, so this waits before the final count.
    tarn_test::wait_until([&] { return processes_with("SCRIPTED_TAG=" + tag) == 0; });
    EXPECT_EQ(processes_with("SCRIPTED_TAG=" + tag), 0) << c.server;
  }
}

// Standard error that is not UTF-8 is shown with U+FFFD and read on: the
// server's later lines are logged and its next call is answered.
TEST_F(McpHostsRuns, AServerLoggingBytesThatAreNotUtf8KeepsRunning) {
  server({"noisy"}, 600'000, {{{"key", "SCRIPTED_HOSTILE"}, {"value", "1"}}});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__noisy", json::object()),
                                         calls("c2", "mcp__notes__noisy", json::object()), done()});
  const auto [task, thread] = start("a");
  // Allowed for the conversation so that the second call runs without a question. Its answer is
  // what shows that the server was still being read after the first bad line.
  ASSERT_FALSE(answer_one("allow_conversation").is_null());
  EXPECT_EQ(answer_of("c1"), "logged");
  EXPECT_EQ(answer_of("c2"), "logged");
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  json lines;
  // Log lines travel apart from the tool's answers and may come in later, so the listing is polled
  // until both calls' closing lines are there. `lines` keeps the last listing for the checks and
  // their messages.
  tarn_test::wait_until([&] {
    lines = core_->ok("mcp_hosts.logs", {{"name", "notes"}})["lines"];
    return std::count(lines.begin(), lines.end(), json("after the bad line")) == 2;
  });
  EXPECT_EQ(std::count(lines.begin(), lines.end(), json("after the bad line")), 2) << lines.dump();
  // EF BF BD is U+FFFD in UTF-8. The line must be in the log with two of them in a row and the
  // readable words around them intact.
  EXPECT_NE(std::find(lines.begin(), lines.end(), json("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes")), lines.end())
      << lines.dump();
}

// The core is killed while a question waits, so it has no chance to tidy up. The server process
// must go by itself, and the next core must show the run as interrupted, with no question and no
// row for the call that was never allowed.
TEST_F(McpHostsRuns, AKilledCoreLeavesNoQuestionRowOrServer) {
  const std::string tag = "SCRIPTED_TAG=" + tarn_engine::util::new_id("kill");
  // "SCRIPTED_TAG=" is 13 characters long, so `substr(13)` leaves the bare value for the server's
  // entry, while the full text is what is searched for in the processes' environments.
  server({"echo", "slow"}, 600'000, {{{"key", "SCRIPTED_TAG"}, {"value", tag.substr(13)}}});
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{calls("c1", "mcp__notes__echo", {{"message", "hi"}}),
                                         calls("c2", "mcp__notes__slow", json::object()), done()});
  const auto [task, thread] = start("a");
  json first = pending(1);
  ASSERT_EQ(first.size(), 1u);
  decide(first[0]["request_id"], "allow_once");
  EXPECT_EQ(answer_of("c1"), "Echo: hi");
  // The second call waits for the person, its task's server running.
  ASSERT_EQ(pending(1).size(), 1u);
  // Counted before the kill, so that the zero afterwards means the process went away and not that
  // the tag was never found.
  EXPECT_EQ(processes_with(tag), 1);
  core_->kill9();
  // Allows up to about 10 s for the process to end, since nothing waits for it once its parent is
  // gone.
  for (int i = 0; i < 400 && processes_with(tag) > 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(processes_with(tag), 0);
  open_core();
  // Questions are not carried over to the next process: the person is not asked about a call whose
  // run is no longer going on.
  EXPECT_EQ(core_->ok("mcp.requests", json::object())["requests"], json::array());
  EXPECT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "INTERRUPTED");
  EXPECT_EQ(core_->column("SELECT COUNT(*) FROM mcp_calls WHERE tool = 'slow'"), "0");
}

}  // namespace
}  // namespace mcp_hosts_runs_test
