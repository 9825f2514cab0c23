// GCC 12 reports false array-bounds faults on std::string concatenation at -O2.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// The tool execution frame over a real task tree and working state and a real
// engine (SQLite, blob store, event log): the offer check, the file tools with
// the edit gate, the two work-log events of every call, the answer cut, and
// finish with its refusals, repeats and stored outputs.
#include "tarn-engine/src/agent/tools/execute.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/approvals/gate.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_call.hpp"
#include "tests/unit/agent_tools/tool_engine.hpp"

namespace execute_test {
namespace {

namespace api = tarn_domain::api;
namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::Engine;
using tarn_engine::agent::RunCtx;
using tarn_engine::agent::ToolOutcome;
using tarn_engine::agent::Work;

// The tools a test run starts with. Commands and the symbol tools are not among them, so tests
// that call those add the names to sent_tools first.
const std::vector<std::string> ALL = {"list_files", "read_file",   "search",       "edit_file",
                                      "write_file", "delete_file", "update_todos", "web_search",
                                      "web_read",   "github_repo", "ask_user",     "finish"};

// gtest builds a new fixture for each test, so changes to the tree, the permissions or the list of
// sent tools never reach the next one. Within a test, all calls share ctx_ and work_ and see what
// earlier calls did.
class Execute : public tarn_test::ToolEngine {
 protected:
  Execute() : ToolEngine("tarn-execute") {}
  void SetUp() override {
    ToolEngine::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // lines below would go on with an engine or ids that may not be there.
    if (HasFatalFailure()) return;
    ctx_.task_id = task_id_;
    ctx_.thread_id = "th1";
    ctx_.workspace_id = workspace_id_;
    // The run's row carries the same task and thread ids as ctx_, so the two have to be changed
    // together.
    sql("INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
        "allow_exec, "
        "state, created_at_ms, updated_at_ms, thread_id) VALUES ('" +
        ctx_.task_id + "', 'openrouter', 'e', 'm', 1, 'node', 1, 'RUNNING', 1, 1, 'th1')");
    // Files are put straight into the working tree and not through a tool, so they leave no events
    // and do not count as dirty.
    work_.tree.put("a.txt", "one\ntwo\nthree\n", 0644);
    work_.tree.put("src/main.rs", "fn main() {}\n", 0644);
    work_.sent_tools = ALL;
    // Shows up as "turn": 3 in the event of every call, which the first test compares.
    work_.turns = 3;
  }
  // Keeps just the two work-log types, in the order they were stored, so other events of the
  // engine do not shift the positions. With two events to a call, the n-th call has its pair at
  // 2n-2 and 2n-1: the sixth call's are 10 and 11.
  std::vector<json> events() {
    std::vector<json> out;
    for (const auto& p : column("SELECT payload FROM events ORDER BY seq")) {
      json e = json::parse(p);
      if (e["type"] == "agent_tool_call" || e["type"] == "agent_tool_result") out.push_back(e);
    }
    return out;
  }
  // Turns the arguments into text first, the form in which a model's call arrives.
  ToolOutcome call(const std::string& name, json args, const std::string& id = "c") {
    return call_text(name, args.dump(), id);
  }
  // Takes the arguments as raw text, so a test can also send broken JSON or something that is not
  // an object.
  ToolOutcome call_text(const std::string& name, const std::string& args, const std::string& id = "c") {
    const api::AgentToolCallItem item{id, name, args};
    auto r = tarn_test::run_async(io_, tarn_test::execute_call(*engine_, ctx_, work_, item));
    // An error here means that the frame itself failed. A tool that refuses still returns an
    // outcome, with ok false and the reason as its text, and so passes this check. After an error
    // the empty outcome lets the test go on to its own checks.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : ToolOutcome{};
  }

  RunCtx ctx_;
  Work work_;
};

TEST_F(Execute, FileToolsChangeTheTreeAndShowTwoEventsEach) {
  auto read = call("read_file", {{"path", "a.txt"}, {"start_line", 2}, {"end_line", 3}}, "c1");
  EXPECT_TRUE(read.ok);
  EXPECT_TRUE(read.text.starts_with("a.txt (lines 2-3 of 3):\n    2\ttwo\n    3\tthree")) << read.text;
  auto edit = call("edit_file", {{"path", "a.txt"}, {"old_string", "two\n"}, {"new_string", "2\n"}}, "c2");
  EXPECT_TRUE(edit.ok) << edit.text;
  EXPECT_EQ(edit.text, "edited a.txt (1 replacement)");
  // The next call sees the change.
  EXPECT_EQ(call("search", {{"pattern", "^2$"}}, "c3").text, "a.txt:2: 2\n");
  auto wrote = call("write_file", {{"path", "docs/new.md"}, {"content", "# hi\n"}}, "c4");
  // The size is in bytes, line end included: "# hi" and its newline make 5.
  EXPECT_EQ(wrote.text, "created docs/new.md (5 bytes)");
  auto gone = call("delete_file", {{"path", "src/main.rs"}}, "c5");
  EXPECT_EQ(gone.text, "deleted src/main.rs");
  // Once a file is deleted, get returns a null pointer for its path.
  EXPECT_EQ(work_.tree.get("src/main.rs"), nullptr);
  // Edited, created and deleted paths all count as dirty. The failed delete below adds none, as
  // its file never existed.
  EXPECT_EQ(work_.dirty, (std::set<std::string, std::less<>>{"a.txt", "docs/new.md", "src/main.rs"}));
  auto missing = call("delete_file", {{"path", "nope.txt"}}, "c6");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "nope.txt does not exist");

  const auto ev = events();
  // Six calls with two events each. The assertion is fatal since the checks below use fixed
  // positions up to 11.
  ASSERT_EQ(ev.size(), 12u);
  // The summary of a call is made from its arguments: the path and the two line numbers become
  // a.txt:2-3.
  EXPECT_EQ(ev[0], json({{"type", "agent_tool_call"},
                         {"task_id", ctx_.task_id},
                         {"turn", 3},
                         {"call_id", "c1"},
                         {"name", "read_file"},
                         {"summary", "read a.txt:2-3"}}));
  // The summary of a result is the first line of the answer, without the file's lines that follow
  // it.
  EXPECT_EQ(ev[1], json({{"type", "agent_tool_result"},
                         {"task_id", ctx_.task_id},
                         {"call_id", "c1"},
                         {"ok", true},
                         {"summary", "a.txt (lines 2-3 of 3):"}}));
  EXPECT_EQ(ev[2]["summary"], "edit a.txt");
  // Position 6 is the call event of c4, the fourth call.
  EXPECT_EQ(ev[6]["summary"], "write docs/new.md (5 bytes)");
  EXPECT_EQ(ev[11], json({{"type", "agent_tool_result"},
                          {"task_id", ctx_.task_id},
                          {"call_id", "c6"},
                          {"ok", false},
                          {"summary", "nope.txt does not exist"}}));
}

TEST_F(Execute, OfferCheckBindsWhatTheModelCalls) {
  // A plan-mode turn was sent only the looking tools.
  work_.sent_tools = {"list_files", "read_file", "search", "update_todos", "ask_user", "finish"};
  // A full copy, compared at the end to show that no refused call touched a file.
  const auto before = work_.tree;
  // Mixes built-in tools left out of this turn, a game tool, a connected tool and name_project.
  // All get the answer for a name that does not exist, so the model is not told that the tool is
  // there in other turns.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"edit_file", {{"path", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}}},
           {"write_file", {{"path", "b.txt"}, {"content", "x"}}},
           {"delete_file", {{"path", "a.txt"}}},
           {"game_build", json::object()},
           {"mcp__srv__tool", json::object()},
           {"name_project", {{"name", "x"}}}}) {
    auto out = call(name, args);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.text, "unknown tool \"" + name + "\"") << name;
  }
  // edit_file is not offered here either, yet the complaint is about the JSON: the arguments are
  // parsed before the offer is checked.
  EXPECT_EQ(call_text("edit_file", "{broken").text, "arguments are not valid JSON");
  EXPECT_EQ(work_.tree, before);
  EXPECT_TRUE(work_.dirty.empty());
  // Refused calls still show their two events, the bare name as summary.
  const auto ev = events();
  // Six refused calls and the one with broken JSON make seven, with two events each.
  ASSERT_EQ(ev.size(), 14u);
  EXPECT_EQ(ev[0]["summary"], "edit_file");
  EXPECT_EQ(ev[1]["ok"], false);
  // Made after the count above so as not to change it; a tool that was sent still works.
  EXPECT_TRUE(call("list_files", json::object()).ok);
}

// A read-only chat that asks nothing refuses every change, whether its
// permissions come from the thread's stored state or, without a readable
// row, from the run's own; the stored ones win over the run's.
TEST_F(Execute, ReadOnlyChatRefusesEditsAndReadsStillWork) {
  // Needs both halves: read_only forbids the change, and never rules out asking the user to allow
  // it.
  api::RunPermissions read_only;
  read_only.sandbox = api::SandboxLevel::read_only;
  read_only.approval_policy = api::ApprovalPolicy::never;
  const auto before = work_.tree;
  const std::string refusal(tarn_engine::agent::approvals::REFUSED_NEVER);
  // Run once for each source of permissions. Each tool opens with its own line and then gives the
  // shared reason. The paths and contents are valid, so nothing but the permissions can stop the
  // calls.
  auto refuses_all = [&] {
    EXPECT_EQ(call("edit_file", {{"path", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}}).text,
              "Not edited.\n" + refusal);
    EXPECT_EQ(call("write_file", {{"path", "a.txt"}, {"content", "x"}}).text, "Not written.\n" + refusal);
    EXPECT_EQ(call("delete_file", {{"path", "a.txt"}}).text, "Not deleted.\n" + refusal);
  };
  // No row is stored for the thread yet, so only the run's own permissions can refuse.
  ctx_.permissions = read_only;
  refuses_all();
  // A row now exists but cannot be parsed. The run's own permissions must still apply, so a
  // damaged row does not open the chat for changes.
  sql("INSERT INTO meta (key, value) VALUES ('permissions.thread.v1:th1', 'not json')");
  refuses_all();
  // The run's permissions go back to their defaults before the thread's are stored, so the last
  // round can be refused only by the stored ones.
  ctx_.permissions = api::RunPermissions{};
  ASSERT_TRUE(tarn_test::run_async(io_, engine_->permissions().set_thread_permissions("th1", read_only)));
  refuses_all();
  EXPECT_EQ(work_.tree, before);
  EXPECT_TRUE(work_.dirty.empty());
  EXPECT_TRUE(call("read_file", {{"path", "a.txt"}}).ok);
  EXPECT_TRUE(call("search", {{"pattern", "one"}}).ok);
  // The result summary is the first line only.
  EXPECT_EQ(events().back()["summary"], "a.txt:1: one");
}

TEST_F(Execute, AnswersAndSummariesAreCut) {
  std::string big;
  // Each line is 5 + 40 + 1 = 46 bytes, so the file has 92,000, well over the limit of 32,768 for
  // an answer.
  for (int i = 0; i < 2000; ++i) big += "line " + std::string(40, 'x') + "\n";
  work_.tree.put("big.txt", big, 0644);
  auto out = call("read_file", {{"path", "big.txt"}, {"start_line", 1}, {"end_line", 2000}});
  EXPECT_TRUE(out.ok);
  // Fatal on failure, because substr throws when its start lies beyond the end of the text.
  ASSERT_GT(out.text.size(), 32768u);
  // Exactly 32,768 bytes of the answer are kept, and the note about the cut follows on a line of
  // its own.
  EXPECT_TRUE(out.text.substr(32768).starts_with("\n\u2026 [")) << out.text.substr(32768);
  // A first line of more than 300 bytes gives a cut summary.
  work_.tree.put("long.txt", std::string(500, 'q') + "\n", 0644);
  EXPECT_TRUE(call("search", {{"pattern", "q+"}, {"path", "long.txt"}}).ok);
  const std::string summary = events().back()["summary"];
  EXPECT_TRUE(summary.starts_with("long.txt:1: qqq")) << summary;
  EXPECT_TRUE(summary.ends_with(" more bytes not shown]")) << summary;
  // The summary keeps 300 bytes before the note: "long.txt:1: " takes 12 and the letters fill the
  // other 288. A line end at 300 shows that the cut falls exactly there.
  EXPECT_EQ(summary.find('\n'), 300u);
}

TEST_F(Execute, FinishRefusesThenKeepsOutputsAndRepeats) {
  // Four suggestions, one more than allowed. The next call has a single one that is a byte too
  // long: 501 is refused, while 500 passes further down.
  EXPECT_EQ(call("finish", {{"summary", "s"}, {"suggestions", {"a", "b", "c", std::string(1, 'd')}}}).text,
            "Use at most 20 outputs and 3 short suggestions.");
  EXPECT_EQ(call("finish", {{"summary", "s"}, {"suggestions", {std::string(501, 'd')}}}).text,
            "Use at most 20 outputs and 3 short suggestions.");
  // src is only a folder in the tree, by way of src/main.rs. An output has to be a file.
  EXPECT_EQ(call("finish", {{"summary", "s"}, {"outputs", {"a.txt", "src"}}}).text,
            "Output src does not exist in this project.");
  // a.txt stood first in the refused list and does exist, yet nothing was stored: the outputs are
  // all checked before one is kept.
  EXPECT_TRUE(column("SELECT id FROM artifacts").empty());
  EXPECT_TRUE(column("SELECT task_id FROM run_deliverables").empty());

  auto done = call(
      "finish", {{"summary", "Built it."}, {"outputs", {"a.txt"}}, {"suggestions", {std::string(500, 's')}}});
  EXPECT_TRUE(done.ok);
  // A successful finish ends the turn.
  EXPECT_TRUE(done.ends_turn);
  EXPECT_EQ(done.text, "Noted. The app now runs the verification.");
  // An output is kept in two places: a row of its own in artifacts, and in the run's declaration,
  // which holds the whole list as JSON text.
  EXPECT_EQ(column("SELECT path FROM artifacts"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(column("SELECT outputs FROM run_deliverables"), std::vector<std::string>{"[\"a.txt\"]"});

  // "Unchanged." without outputs or suggestions keeps the first declaration.
  EXPECT_TRUE(call("finish", {{"summary", "  Unchanged.. "}}).ok);
  // The summary had capitals, spaces around it and two full stops, and was still read as the bare
  // word.
  EXPECT_EQ(column("SELECT outputs FROM run_deliverables"), std::vector<std::string>{"[\"a.txt\"]"});
  // With outputs it registers and declares them again.
  EXPECT_TRUE(call("finish", {{"summary", "unchanged"}, {"outputs", {"src/main.rs"}}}).ok);
  // The declaration is replaced and not added to: there is still one row, now with the new list.
  EXPECT_EQ(column("SELECT outputs FROM run_deliverables"), std::vector<std::string>{"[\"src/main.rs\"]"});
  // Artifacts, by contrast, add up: a.txt from the first finish stays beside src/main.rs.
  EXPECT_EQ(column("SELECT path FROM artifacts ORDER BY path").size(), 2u);
}

TEST_F(Execute, TodosAskAndToolsNotBuilt) {
  api::AssistantItem alone{"", {api::AgentToolCallItem{"c", "update_todos", "{}"}}, std::nullopt};
  work_.items.push_back(alone);
  work_.items.push_back(api::ToolItem{"c", "update_todos", true, ""});
  const json todos = {{"todos", {{{"text", "a"}, {"status", "pending"}}}}};
  // The call works all the same; the advice is only added to the answer.
  EXPECT_EQ(
      call("update_todos", todos).text,
      "Updated. Send the next updates in the same message as a step's call: on its own, this one cost a full "
      "model turn.");
  api::AssistantItem two{
      "",
      {api::AgentToolCallItem{"c", "update_todos", "{}"}, api::AgentToolCallItem{"d", "read_file", "{}"}},
      std::nullopt};
  // The newest assistant message now has a second call beside the update, so the advice goes away.
  // The earlier lone update is still in the history and no longer matters.
  work_.items.push_back(two);
  EXPECT_EQ(call("update_todos", todos).text, "Updated.");

  auto asked = call("ask_user", {{"questions", {{{"question", "Which?"}, {"options", {"a", "b"}}}}}});
  // The call does not wait for the user: it ends the turn, as finish does.
  EXPECT_TRUE(asked.ends_turn);
  EXPECT_EQ(asked.text, "Shown to the user. The turn ends here; their answer comes as the next message.");

  // Without this the call below would be refused as an unknown tool and would never reach the
  // approval rule.
  work_.sent_tools.push_back("run_command");
  // A chat that asks nothing does not run an escalated command.
  api::RunPermissions never;
  never.approval_policy = api::ApprovalPolicy::never;
  ASSERT_TRUE(tarn_test::run_async(io_, engine_->permissions().set_thread_permissions("th1", never)));
  EXPECT_EQ(call("run_command", {{"command", "ls"}, {"sandbox_permissions", "require_escalated"}}).text,
            "Not run.\n" + std::string(tarn_engine::agent::approvals::REFUSED_NEVER));
  // web_search was sent to the model, so it passes the offer check. The tool itself refuses, with
  // a reason the model can act on.
  EXPECT_EQ(call("web_search", {{"query", "x"}}).text,
            "The web is off for this run: work from the project's files.");
}

// The symbol tools build the run's index on first use and answer from it,
// with the task graph's context (a syntax fallback, with the reason, while
// the task's language server cannot start) cached in the run's Work until a
// file changes; without the sce context mode they are unknown names.
TEST_F(Execute, SymbolToolsAnswerFromTheTaskIndex) {
  // Both names have to be sent as well, or the offer check would turn the calls away before the
  // index is built.
  work_.sent_tools.push_back("read_symbol");
  work_.sent_tools.push_back("find_references");
  work_.tree.put("src/lib.rs", "/// Doubles.\npub fn double(x: i32) -> i32 {\n    x * 2\n}\n", 0644);
  work_.tree.put("src/use.rs", "fn twice() -> i32 {\n    double(double(1))\n}\n", 0644);
  // Opens each answer below that lists occurrences. It holds the reason for the fallback, so these
  // texts depend on an engine that finds no Docker socket.
  const std::string fallback =
      "HEURISTIC syntax fallback, not resolved references/calls: no Docker socket found.\n";
  auto read = call("read_symbol", {{"name", "double"}});
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.text,
            "src/lib.rs:1-4 function double\n/// Doubles.\npub fn double(x: i32) -> i32 {\n    x * 2\n}"
            "\n\n\n" +
                fallback +
                "2 occurrences of \"double\" (by name, not type-checked):\nsrc/lib.rs in function double: "
                "lines 2\nsrc/use.rs in function twice: lines 2\n");
  // The index did not exist before the first symbol call. The assertion is fatal because the next
  // line looks inside the optional.
  ASSERT_TRUE(work_.index.has_value());
  EXPECT_EQ(work_.index->version(), 1u);
  auto missing = call("read_symbol", {{"name", "triple"}, {"path", "src/lib.rs"}});
  EXPECT_FALSE(missing.ok);
  // Given a path, the lookup is limited to that file, and the message names it.
  EXPECT_EQ(missing.text, "no definition named \"triple\" in src/lib.rs");
  // A change made between calls is seen by the next one.
  work_.tree.put("src/main.rs", "fn main() { double(3); }\n", 0644);
  auto refs = call("find_references", {{"name", "double"}});
  EXPECT_TRUE(refs.ok);
  // The new line in src/main.rs brings the count from 2 to 3, and the files are listed by path.
  EXPECT_EQ(refs.text,
            fallback +
                "3 occurrences of \"double\" (by name, not type-checked):\nsrc/lib.rs in function double: "
                "lines 2\nsrc/main.rs in function main: lines 1\nsrc/use.rs in function twice: lines 2\n");
  // One change to the files means one new version. The failed lookup in between did not raise it.
  EXPECT_EQ(work_.index->version(), 2u);
  // Asked again over the same files: answered from the run's cache.
  EXPECT_EQ(call("find_references", {{"name", "double"}}).text, refs.text);
  // One row for each answer with a graph: two worked out, one from the cache. The lookup of
  // "triple" found no definition and left none.
  EXPECT_EQ(column("SELECT kind || ' ' || detail FROM agent_efficiency_events ORDER BY id"),
            (std::vector<std::string>{
                R"(graph_fallback {"name":"double","path":null,"reason":"no Docker socket found"})",
                R"(graph_fallback {"name":"double","path":null,"reason":"no Docker socket found"})",
                R"(graph_cache_hit {"name":"double","path":null})"}));

  // Both names are still in sent_tools, so it is the context mode that makes them unknown.
  ctx_.code_context = api::ContextMode::baseline;
  EXPECT_EQ(call("read_symbol", {{"name", "double"}}).text, "unknown tool \"read_symbol\"");
}

// The stream reader refuses arguments that are not an object before the
// frame sees them; the frame's own reading of operator arguments still
// holds for whatever reaches it. Each row: what is sent, what is answered,
// and the two work-log lines.
TEST_F(Execute, OperatorCallsAreReadCheckedAndSentWhole) {
  // Larger than the 32,768 bytes at which other answers are cut, so a cut would show. The server's
  // handler holds it by reference, so it has to be declared before the server.
  const std::string big(40'000, 'x');
  tarn_test::HttpServer endpoint([&](const tarn_test::HttpRequest&) {
    return tarn_test::HttpReply{200, {}, " {\"z\":\"" + big + "\", \"a\": [1, 2]} "};
  });
  ::setenv("TARN_HOST_OPERATOR_URL", endpoint.url("").c_str(), 1);
  ::setenv("TARN_HOST_OPERATOR_TOKEN", std::string(64, '7').c_str(), 1);
  // Clears the variables even when an ASSERT leaves the test early, so later tests do not find the
  // address of a stopped server. It is declared after the server and so runs before the server is
  // taken down.
  struct Unset {
    ~Unset() {
      ::unsetenv("TARN_HOST_OPERATOR_URL");
      ::unsetenv("TARN_HOST_OPERATOR_TOKEN");
    }
  } unset;
  for (const char* name : {"computer_use", "browser_use", "chrome_tabs", "host_shell", "computer_status"})
    work_.sent_tools.push_back(name);
  // The reply had spaces around it and z before a. The answer is the same JSON written anew,
  // compact and with sorted keys.
  const std::string answer = "{\"a\":[1,2],\"z\":\"" + big + "\"}";
  const std::string& task = ctx_.task_id;
  // An empty body means that the call must not reach the endpoint. It also stands for failure: the
  // loop expects ok to be true exactly when a body is given.
  struct Case {
    std::string name;
    std::string arguments;
    std::string text;          // the answer, or the failure
    std::optional<json> body;  // what the endpoint got, if anything
    std::string call_line;
    std::string result_line;  // when it succeeded
  };
  const std::string asking = "Requesting user-approved computer or browser access";
  // In the row with "ls -la", the cwd is a number and is dropped, the unknown key is left out, and
  // the missing reason is sent as null. A command given as a list is passed on, but the log line
  // after the colon stays empty. The browser and tab tools put whatever JSON they get under
  // action, even a bare string or an array.
  const std::vector<Case> cases = {
      {"computer_status", "{}", answer, json{{"task", task}}, "Checking computer access",
       "Computer access checked"},
      {"computer_status", R"({"verbose":true})", "Status takes no arguments", std::nullopt,
       "Checking computer access", ""},
      {"computer_status", "null", "Status takes no arguments", std::nullopt, "Checking computer access", ""},
      {"computer_status", "{", "Invalid status arguments", std::nullopt, "Checking computer access", ""},
      {"host_shell", R"(["ls"])", "Invalid command arguments", std::nullopt,
       "Run on your computer (awaiting approval): ", ""},
      {"host_shell", R"({"command":"ls -la","cwd":7,"other":1})", answer,
       json{{"command", "ls -la"}, {"reason", nullptr}, {"task", task}},
       "Run on your computer (awaiting approval): ls -la", "Ran on your computer: ls -la"},
      {"host_shell", R"({"command":["ls"],"cwd":"/tmp","reason":"Look."})", answer,
       json{{"command", json::array({"ls"})}, {"cwd", "/tmp"}, {"reason", "Look."}, {"task", task}},
       "Run on your computer (awaiting approval): ", "Ran on your computer: "},
      {"browser_use", R"("observe")", answer,
       json{{"action", "observe"}, {"kind", "browser"}, {"task", task}}, asking,
       "Approved operator action completed"},
      {"computer_use", "{bad", "Invalid operator arguments", std::nullopt, asking, ""},
      {"chrome_tabs", R"({"action":"group","tabs":["c1","c2","c3"]})", answer,
       json{
           {"action", {{"action", "group"}, {"tabs", {"c1", "c2", "c3"}}}}, {"kind", "tabs"}, {"task", task}},
       "Grouping 3 tabs in Chrome (awaiting approval)", "Grouped 3 tabs in Chrome"},
      {"chrome_tabs", "[1]", answer, json{{"action", json::array({1})}, {"kind", "tabs"}, {"task", task}},
       "Using your Chrome tabs", "Used your Chrome tabs"},
  };
  // The number of requests the endpoint should have had so far; it grows only with rows that have
  // a body.
  std::size_t sent = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    const std::string id = "o" + std::to_string(++n);
    // Events add up over all rows, so each row looks only at the two that follow this position.
    const std::size_t events_before = events().size();
    auto out = call_text(c.name, c.arguments, id);
    // Whole: the operator bounds its answer, the frame does not cut it.
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.ok, c.body.has_value());
    EXPECT_FALSE(out.ends_turn);
    auto seen = endpoint.requests();
    if (c.body) {
      // Fatal, because back() on an empty list is undefined, and with a wrong count the last
      // request could belong to an earlier row.
      ASSERT_EQ(seen.size(), sent + 1);
      EXPECT_EQ(json::parse(seen.back().body), *c.body);
      // The token from the environment travels in the authorization header.
      EXPECT_EQ(seen.back().headers["authorization"], "Bearer " + std::string(64, '7'));
      ++sent;
    } else {
      // A refusal must come before anything is sent.
      EXPECT_EQ(seen.size(), sent);
    }
    const auto ev = events();
    ASSERT_EQ(ev.size(), events_before + 2);
    EXPECT_EQ(ev[events_before]["summary"], c.call_line);
    EXPECT_EQ(ev[events_before + 1]["summary"], c.body ? c.result_line : c.text);
    EXPECT_EQ(ev[events_before + 1]["ok"], c.body.has_value());
  }
  // The six rows with a body, in table order: one status call, two shell commands, then one
  // browser and two tab actions, which share a path.
  const std::vector<std::string> paths = {"/status", "/shell", "/shell", "/action", "/action", "/action"};
  std::vector<std::string> got;
  for (const auto& r : endpoint.requests()) got.push_back(r.target);
  EXPECT_EQ(got, paths);
}

// A newline at the end closes the last line and does not begin another, so "a" and "a\n" both
// count 1. The bytes need not be valid UTF-8.
TEST(LineCount, AsTheGateCounts) {
  using tarn_engine::agent::line_count;
  EXPECT_EQ(line_count(""), 0u);
  EXPECT_EQ(line_count("a"), 1u);
  EXPECT_EQ(line_count("a\n"), 1u);
  EXPECT_EQ(line_count("a\nb\nc"), 3u);
  EXPECT_EQ(line_count("\xff\n\xfe"), 2u);
}

}  // namespace

namespace {

// The search tool counts what GNU grep counts on the same files, for RE2
// patterns that both read alike; its own rules (no match across a line end,
// RE2's message for a broken pattern) are checked beside them.
class SearchCounts : public Execute {};

// Counts line ends, which works because the answer gives each match a line of its own, ended by a
// newline. The step past each newline keeps the loop from finding the same one for ever.
std::size_t matches_in(const std::string& answer) {
  if (answer == "no matches") return 0;
  std::size_t n = 0;
  for (std::size_t at = 0; (at = answer.find('\n', at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(SearchCounts, AgreeWithGrep) {
  const fs::path dir = tmp_ / "fixture";
  fs::create_directories(dir / "src");
  // The fixture's two files exist only in the tree. Left in, they would add matches that grep
  // cannot see on disk.
  work_.tree.remove("a.txt");
  work_.tree.remove("src/main.rs");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"src/a.rs", "fn main() {\n    let a b = 1;\n}\nFN shout()\n"},
      {"src/b.py", "def main():\n    return 'a'\n# a\nb\n"},
      {"notes.txt", "Main street\nmain\n  main  \nno\n"},
  };
  for (const auto& [path, text] : files) {
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before grep runs. Binary mode keeps the bytes equal to those in the tree.
    std::ofstream(dir / path, std::ios::binary) << text;
    work_.tree.put(path, text, 0644);
  }
  struct Case {
    // A leading "-i " is not part of the pattern: the command builder takes it off and passes it
    // to grep as an option, in place of RE2's (?i).
    std::string re2, grep;  // grep -E -P-free spelling of the same pattern
  };
  const Case cases[] = {{"main", "main"},  {"(?i)main", "-i main"}, {"^main$", "^main$"},
                        {"^fn", "^fn"},    {"(?i)^fn", "-i ^fn"},   {"a\\sb", "a[[:space:]]b"},
                        {"[0-9]", "[0-9]"}};
  for (const auto& c : cases) {
    // grep -c prints a path and a count of matching lines for each file, and awk adds up the last
    // field. For "main" that is 1 in a.rs, 1 in b.py and 2 in notes.txt, 4 in all; without case
    // "Main street" makes it 5.
    const std::string cmd = "cd " + dir.string() + " && grep -rE -c " +
                            (c.grep.starts_with("-i ") ? "-i '" + c.grep.substr(3) : "'" + c.grep) +
                            "' . | awk -F: '{s+=$NF} END {print s}'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    auto out = call("search", {{"pattern", c.re2}});
    EXPECT_TRUE(out.ok) << c.re2;
    // stoul stops at the newline that awk prints after the sum.
    EXPECT_EQ(matches_in(out.text), std::stoul(buf)) << c.re2 << "\n" << out.text;
  }
  // "a\sb" never joins "a" at a line's end to "b" on the next line.
  EXPECT_EQ(call("search", {{"pattern", "a\\sb"}, {"path", "src/b.py"}}).text, "no matches");
  auto broken = call("search", {{"pattern", "("}});
  EXPECT_FALSE(broken.ok);
  // RE2's own message is passed on and ends with the part of the pattern at fault, here the lone
  // bracket.
  EXPECT_EQ(broken.text, "invalid pattern: missing ): (");
}

}  // namespace
}  // namespace execute_test
