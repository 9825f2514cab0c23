// The approval gate through the real binary on the local (bubblewrap)
// runtime: a scripted model runs escalated commands, connects to hosts the
// egress proxy refuses and edits files in a read-only chat, and the test
// answers as the person through "agent.requests" and "agent.answer_request".
// What the model is told back, the rules saved and what is asked are checked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/wait.hpp"

namespace approvals_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

const std::string REFUSED =
    "Refused: this chat asks nothing (approval policy: never), so what the sandbox does not allow fails. "
    "Continue "
    "without it, or tell the user which permission it needs.";
const std::string DECLINED =
    "Declined by the user. Do not try it again another way; continue without it, or say what you need.";
const std::string ONCE = "Approved by the user: once.";

json perms(const char* policy, const char* sandbox) {
  return {{"approval_policy", policy}, {"sandbox", sandbox}, {"reviewer", "user"}, {"network", false}};
}
Reply turn(const std::string& id, const std::string& name, const json& args) {
  return Reply::sse({call(id, name, args), finish("tool_calls", 10, 2, 0.0), "[DONE]"});
}
json escalated(const std::string& command) {
  return {{"command", command}, {"sandbox_permissions", "require_escalated"}};
}
std::string standing_rule(const std::string& id, const std::string& kind, const std::string& word) {
  return fmt::format(R"({{"rule_id":"rule_{:0>16}","kind":"{}","pattern":["{}"],"created_at_unix_ms":"5"}})",
                     id, kind, word);
}
std::string command_rule(const std::string& id, const std::vector<std::string>& words) {
  return fmt::format(R"({{"rule_id":"rule_{:0>16}","kind":"command","pattern":{},"created_at_unix_ms":"5"}})",
                     id, json(words).dump());
}
Reply review(const char* decision, const char* risk, const char* why) {
  return answer({call("r1", "review_decision", {{"decision", decision}, {"risk", risk}, {"rationale", why}}),
                 finish("tool_calls", 10, 1, 0.0)});
}
json with_reviewer(json permissions) {
  permissions["reviewer"] = "auto_review";
  return permissions;
}

class ApprovalsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "home");
    tarn_test::write_file(tmp_ / "ws" / "main.py", "print('hi')\n");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                   Env{{"HOME", (tmp_ / "home").string()}, {"SHELL", "/usr/bin/dash"}});
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    workspace_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  }
  void TearDown() override { core_.reset(); }

  // Starts a run under `permissions` whose model makes these calls, one per
  // turn, then ends; its task id.
  std::string start(const json& permissions, std::vector<Reply> turns, const std::string& id = "s1",
                    const json& extra = json::object()) {
    turns.push_back(answer({say("done"), finish(10, 2, 0.0)}));
    provider_.server.on("/chat/completions", std::move(turns));
    json body = {{"workspace_id", workspace_},
                 {"user_request", "work"},
                 {"client_command_id", id},
                 {"permissions", permissions}};
    body.update(extra);
    const json started = core_->ok("agent.start", body);
    thread_ = started["thread_id"];
    return started["task_id"];
  }
  // The task's tool answers as its conversation keeps them, in order.
  std::vector<std::string> answers(const std::string& task) {
    const json all =
        json::parse(core_->column("SELECT json_group_array(json_extract(item, '$.content')) FROM (SELECT "
                                  "item FROM conversation_items WHERE "
                                  "task_id = '" +
                                  task + "' AND json_extract(item, '$.role') = 'tool' ORDER BY seq)"));
    return all.get<std::vector<std::string>>();
  }
  // The next request waiting for the person (one not seen before), or null
  // after ~20 s.
  json next_request() {
    for (int i = 0; i < 400; ++i) {
      const json listed = core_->ok("agent.requests", json::object())["requests"];
      for (const auto& r : listed)
        if (std::find(seen_.begin(), seen_.end(), r["request_id"]) == seen_.end()) {
          seen_.push_back(r["request_id"]);
          return r;
        }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  void answer_with(const json& request, const char* decision) {
    ASSERT_TRUE(request.is_object()) << "nothing was asked";
    EXPECT_EQ(
        core_->ok("agent.answer_request", {{"request_id", request["request_id"]}, {"decision", decision}}),
        json({{"answered", true}}));
  }
  json thread_row() {
    return json::parse(
        core_->column("SELECT value FROM meta WHERE key = 'permissions.thread.v1:" + thread_ + "'"), nullptr,
        false);
  }
  std::string standing() {
    return core_->column("SELECT value FROM meta WHERE key = 'permissions.rules.v1'");
  }
  std::int64_t operations(const std::string& task) {
    return std::stoll(core_->column("SELECT COUNT(*) FROM operations WHERE task_id = '" + task + "'"));
  }

  tarn_test::TempDir tmp_{"tarn-e2e-approvals", "/var/tmp/tarn-sandbox-tests"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
  std::string workspace_;
  std::string thread_;
  std::vector<json> seen_;
};

// What is settled without anyone: the policy "never" refuses and asks
// nothing, a saved rule still lets its commands run there, and full access
// ignores the escalation.
TEST_F(ApprovalsE2e, NeverRefusesSavedRulesStillRunAndFullAccessAsksNothing) {
  core_->sql("INSERT INTO meta (key, value) VALUES ('permissions.rules.v1', '[" +
             standing_rule("1", "command", "echo") + "]')");
  const std::string never =
      start(perms("never", "workspace_write"), {turn("c1", "run_command", escalated("ls /")),
                                                turn("c2", "run_command", escalated("echo hi && echo there")),
                                                turn("c3", "run_command", escalated("echo hi; ls"))});
  EXPECT_EQ(core_->settled_run(never)["state"], "UNVERIFIED");
  EXPECT_EQ(answers(never), (std::vector<std::string>{"Not run.\n" + REFUSED,
                                                      "exit code 0\nAllowed by a saved rule.\nhi\nthere\n",
                                                      "Not run.\n" + REFUSED}));
  EXPECT_EQ(operations(never), 1);
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());

  core_->ok("permissions.configure", {{"full_access_visible", true}});
  const std::string full =
      start(perms("on_request", "full_access"), {turn("c1", "run_command", escalated("cat main.py"))}, "s2");
  EXPECT_EQ(core_->settled_run(full)["state"], "UNVERIFIED");
  EXPECT_EQ(answers(full), std::vector<std::string>{"exit code 0\nprint('hi')\n"});
  EXPECT_TRUE(seen_.empty());
}

// The person's decisions on escalated commands: each is told to the model
// under the status line, a chat or standing rule is saved from it, and a
// command a saved rule covers runs later without asking.
TEST_F(ApprovalsE2e, CommandDecisionsAreToldAndSaved) {
  json first_escalation = escalated("echo one");
  first_escalation["justification"] = "  It prints.  ";
  first_escalation["prefix_rule"] = {"echo"};
  const std::string task =
      start(perms("on_request", "workspace_write"),
            {turn("c1", "run_command", first_escalation), turn("c2", "run_command", escalated("echo two")),
             turn("c3", "run_command", escalated("printf 'a b'")),
             turn("c4", "run_command", escalated("cat main.py")),
             turn("c5", "run_command", escalated("printf x; cat main.py"))});

  const json asked = next_request();
  ASSERT_TRUE(asked.is_object());
  EXPECT_TRUE(asked["request_id"].get<std::string>().starts_with("req_")) << asked.dump();
  EXPECT_TRUE(asked["created_at_unix_ms"].is_string()) << asked.dump();
  EXPECT_EQ(asked["task_id"], task);
  EXPECT_EQ(asked["thread_id"], thread_);
  EXPECT_EQ(asked["call_id"], "c1");
  EXPECT_EQ(asked["kind"], "command");
  EXPECT_EQ(asked["command"], "echo one");
  EXPECT_EQ(asked["prefix"], json({"echo"}));
  EXPECT_EQ(asked["reason"], "It prints.");
  EXPECT_EQ(asked["auto_resolve"], false);
  EXPECT_EQ(asked["decisions"], json({"allow_once", "allow_session", "allow_always", "deny"}));
  answer_with(asked, "allow_session");

  const json printf_asked = next_request();
  ASSERT_TRUE(printf_asked.is_object());
  EXPECT_EQ(printf_asked["call_id"], "c3");  // c2 was not asked
  EXPECT_EQ(printf_asked["prefix"], json({"printf"}));
  EXPECT_FALSE(printf_asked.contains("reason"));
  answer_with(printf_asked, "allow_always");

  answer_with(next_request(), "deny");
  const json no_prefix = next_request();
  ASSERT_TRUE(no_prefix.is_object());
  EXPECT_FALSE(no_prefix.contains("prefix"));
  EXPECT_EQ(no_prefix["decisions"], json({"allow_once", "deny"}));
  answer_with(no_prefix, "allow_once");

  EXPECT_EQ(core_->settled_run(task)["state"], "UNVERIFIED");
  EXPECT_EQ(answers(task),
            (std::vector<std::string>{
                "exit code 0\nApproved by the user for this chat: commands that start with `echo`.\none\n",
                "exit code 0\nAllowed by a saved rule.\ntwo\n",
                "exit code 0\nApproved by the user always: commands that start with `printf`.\na b",
                "Not run.\n" + DECLINED,
                "exit code 0\n" + ONCE + "\nxprint('hi')\n",
            }));
  const json row = thread_row();
  ASSERT_EQ(row["rules"].size(), 1u) << row.dump();
  EXPECT_EQ(row["rules"][0]["kind"], "command");
  EXPECT_EQ(row["rules"][0]["pattern"], json({"echo"}));
  const json always = json::parse(standing(), nullptr, false);
  ASSERT_EQ(always.size(), 1u) << standing();
  EXPECT_EQ(always[0]["pattern"], json({"printf"}));
  EXPECT_EQ(operations(task), 4);
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());
}

// Hosts the proxy refused a command: at most three per run are looked at,
// each is asked with its destination unless a saved rule allows it by then,
// and the command runs again with the approved ones, three runs at most.
TEST_F(ApprovalsE2e, RefusedHostsAreAskedAndTheCommandRunsAgain) {
  std::string line;
  for (const char* url : {"http://h1.test/", "https://h2.test/", "https://h3.test:8443/", "https://h4.test/"})
    line += fmt::format("curl -s -o /dev/null --max-time 5 {}; ", url);
  line += "echo tried";
  const std::string task =
      start(perms("on_request", "workspace_write"), {turn("c1", "run_command", {{"command", line}})});

  const json h1 = next_request();
  ASSERT_TRUE(h1.is_object());
  EXPECT_EQ(h1["kind"], "network");
  EXPECT_EQ(h1["host"], "h1.test");
  EXPECT_EQ(h1["destination"], "http://h1.test");
  EXPECT_EQ(h1["command"], line);
  EXPECT_EQ(h1["decisions"], json({"allow_always", "allow_once", "allow_session", "deny"}));
  // Saved meanwhile (another chat's answer): h2 is then allowed without asking.
  core_->sql("INSERT INTO meta (key, value) VALUES ('permissions.rules.v1', '[" +
             standing_rule("2", "host", "h2.test") + "]')");
  answer_with(h1, "allow_once");
  const json h3 = next_request();
  ASSERT_TRUE(h3.is_object());
  EXPECT_EQ(h3["destination"], "h3.test:8443");
  answer_with(h3, "allow_session");
  const json h4 = next_request();
  ASSERT_TRUE(h4.is_object());
  EXPECT_EQ(h4["destination"], "https://h4.test");
  answer_with(h4, "deny");

  EXPECT_EQ(core_->settled_run(task)["state"], "UNVERIFIED");
  EXPECT_EQ(answers(task),
            std::vector<std::string>{"exit code 0\n" + ONCE +
                                     "\nApproved by the user for this chat: connections to h3.test.\n"
                                     "Ran the command again with access to h1.test, h2.test, h3.test.\n" +
                                     DECLINED + "\nThe command could not reach h4.test.\ntried\n"});
  EXPECT_EQ(seen_.size(), 3u);
  EXPECT_EQ(operations(task), 2);
  EXPECT_EQ(thread_row()["rules"][0]["pattern"], json({"h3.test"}));
}

// Every refused host approved: the third run is the last, whatever it meets.
TEST_F(ApprovalsE2e, ACommandRunsThreeTimesAtMost) {
  const std::string line =
      "n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count; "
      "curl -s -o /dev/null --max-time 5 https://run$n.test/; echo run $n";
  const std::string task =
      start(perms("on_request", "workspace_write"), {turn("c1", "run_command", {{"command", line}})});
  for (const char* host : {"run1.test", "run2.test"}) {
    const json asked = next_request();
    ASSERT_TRUE(asked.is_object());
    EXPECT_EQ(asked["host"], host);
    answer_with(asked, "allow_once");
  }
  EXPECT_EQ(core_->settled_run(task)["state"], "UNVERIFIED");
  EXPECT_EQ(answers(task),
            std::vector<std::string>{"exit code 0\n" + ONCE +
                                     "\nRan the command again with access to run1.test.\n" + ONCE +
                                     "\nRan the command again with access to run2.test.\nrun 3\n"});
  EXPECT_EQ(operations(task), 3);
  EXPECT_EQ(seen_.size(), 2u);
}

// Edits in a read-only chat: once is told under the tool's first line; for
// the chat sets all edits, so the next one is not asked; a denial changes
// nothing.
TEST_F(ApprovalsE2e, ReadOnlyEditsAskThePerson) {
  const std::string task =
      start(perms("on_request", "read_only"),
            {turn("c1", "write_file", {{"path", "a.txt"}, {"content", "one\ntwo\n"}}),
             turn("c2", "delete_file", {{"path", "main.py"}}),
             turn("c3", "edit_file", {{"path", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
             turn("c4", "write_file", {{"path", "b.txt"}, {"content", "b"}})});
  const json write = next_request();
  ASSERT_TRUE(write.is_object());
  EXPECT_EQ(write["kind"], "file_change");
  EXPECT_EQ(write["decisions"], json({"allow_once", "allow_session", "deny"}));
  EXPECT_EQ(write["files"], json::parse(R"([{"path":"a.txt","change":"create","added":2,"removed":0}])"));
  answer_with(write, "allow_once");
  const json remove = next_request();
  ASSERT_TRUE(remove.is_object());
  EXPECT_EQ(remove["files"], json::parse(R"([{"path":"main.py","change":"delete","added":0,"removed":1}])"));
  answer_with(remove, "deny");
  const json edit = next_request();
  ASSERT_TRUE(edit.is_object());
  EXPECT_EQ(edit["files"], json::parse(R"([{"path":"a.txt","change":"edit","added":1,"removed":1}])"));
  answer_with(edit, "allow_session");

  core_->settled_run(task);
  const auto told = answers(task);
  ASSERT_EQ(told.size(), 4u);
  EXPECT_TRUE(told[0].find("\n" + ONCE) != std::string::npos) << told[0];
  EXPECT_EQ(told[1], "Not deleted.\n" + DECLINED);
  EXPECT_TRUE(told[2].ends_with("\nApproved by the user for this chat: all edits.") ||
              told[2].find("\nApproved by the user for this chat: all edits.\n") != std::string::npos)
      << told[2];
  EXPECT_EQ(told[3].find("Approved"), std::string::npos) << told[3];
  EXPECT_EQ(seen_.size(), 3u);
  EXPECT_EQ(thread_row()["all_edits"], true);
}

// A command past a frame cannot hide what other chats ask: the list still
// answers, with that command cut to its start and the bytes left out named.
TEST_F(ApprovalsE2e, AHugeCommandIsCutAndEveryChatsRequestsStayListed) {
  const std::size_t MiB = 1 << 20;
  const std::string huge = "echo " + std::string(5 * MiB, 'a');
  // The call's arguments come in deltas of 1 MiB: one event line may hold 4 MiB.
  const std::string args = escalated(huge).dump();
  std::vector<std::string> events;
  for (std::size_t at = 0; at < args.size(); at += MiB) {
    json tc = {{"index", 0}, {"function", {{"arguments", args.substr(at, MiB)}}}};
    if (at == 0) {
      tc["id"] = "c1";
      tc["type"] = "function";
      tc["function"]["name"] = "run_command";
    }
    events.push_back(json({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {tc}}}}}}}}).dump());
  }
  events.push_back(finish("tool_calls", 10, 2, 0.0));
  events.push_back("[DONE]");
  provider_.server.on("/chat/completions", {Reply::sse(events), turn("c2", "run_command", escalated("ls /")),
                                            answer({say("done"), finish(10, 2, 0.0)})});
  // One chat works in a project at a time: the other chat has its own.
  tarn_test::write_file(tmp_ / "ws2" / "main.py", "print('hi')\n");
  const std::string other =
      core_->ok("workspace.open", {{"root_path", (tmp_ / "ws2").string()}})["workspace_id"];
  auto start_chat = [&](const std::string& id, const std::string& workspace) {
    return core_->ok("agent.start", {{"workspace_id", workspace},
                                     {"user_request", "work"},
                                     {"client_command_id", id},
                                     {"permissions", perms("on_request", "workspace_write")}});
  };
  // Until `count` requests wait (about 20 s at most).
  auto waiting = [&](std::size_t count) {
    json r;
    for (int i = 0; i < 400; ++i) {
      r = core_->call("agent.requests", json::object());
      if (r["ok"] != true || r["body"]["requests"].size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  };
  const json big_chat = start_chat("big", workspace_);
  json listed = waiting(1);
  ASSERT_EQ(listed["ok"], true) << listed.dump().substr(0, 300);
  const json small_chat = start_chat("small", other);
  listed = waiting(2);
  ASSERT_EQ(listed["ok"], true) << listed.dump().substr(0, 300);
  const json& requests = listed["body"]["requests"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["thread_id"], big_chat["thread_id"]);
  EXPECT_EQ(requests[1]["thread_id"], small_chat["thread_id"]);
  EXPECT_EQ(requests[1]["command"], "ls /");
  // A start of the command and the note of what it leaves out; where the note begins.
  auto cut_at = [&](const std::string& cut) {
    const auto note = cut.rfind("\n… (");
    EXPECT_NE(note, std::string::npos);
    if (note == std::string::npos) return std::size_t{0};
    EXPECT_EQ(cut.substr(0, note), huge.substr(0, note));
    EXPECT_EQ(cut.substr(note), "\n… (" + std::to_string(huge.size() - note) + " bytes left out)");
    return note;
  };
  EXPECT_GT(cut_at(requests[0]["command"]), 3 * MiB) << "the frame is used, not emptied";
  // The chat's own list is cut the same way.
  const json own = core_->call("agent.requests", {{"thread_id", big_chat["thread_id"]}});
  ASSERT_EQ(own["ok"], true);
  ASSERT_EQ(own["body"]["requests"].size(), 1u);
  EXPECT_EQ(own["body"]["requests"][0]["request_id"], requests[0]["request_id"]);
  EXPECT_GT(cut_at(own["body"]["requests"][0]["command"]), 3 * MiB);

  for (const auto& r : requests) answer_with(r, "deny");
  for (const json* chat : {&big_chat, &small_chat})
    EXPECT_EQ(core_->settled_run((*chat)["task_id"])["state"], "UNVERIFIED");
  EXPECT_EQ(answers(big_chat["task_id"]), std::vector<std::string>{"Not run.\n" + DECLINED});
}

// A run in the project folder whose edits wait for the person, who saves the
// files themselves meanwhile: the approved changes write nothing over their
// saves, and the model is told each file changed on disk.
TEST_F(ApprovalsE2e, AnApprovedLiveEditKeepsWhatThePersonSavedMeanwhile) {
  const fs::path ws = tmp_ / "ws";
  tarn_test::write_file(ws / "a.txt", "one\n");
  tarn_test::write_file(ws / "b.txt", "bee\n");
  const std::string task =
      start(perms("on_request", "read_only"),
            {turn("c1", "edit_file", {{"path", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
             turn("c2", "delete_file", {{"path", "b.txt"}})},
            "s1", {{"auto_apply", true}});
  struct Case {
    std::string path;
    std::string saved;
  };
  const std::vector<Case> cases = {{"a.txt", "mine\n"}, {"b.txt", "kept\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const json asked = next_request();
    ASSERT_TRUE(asked.is_object());
    ASSERT_EQ(asked["files"][0]["path"], c.path);
    tarn_test::write_file(ws / c.path, c.saved);
    answer_with(asked, "allow_once");
  }
  core_->settled_run(task);
  const auto told = answers(task);
  ASSERT_EQ(told.size(), 2u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(tarn_test::read_file(ws / cases[i].path), cases[i].saved);
    EXPECT_TRUE(told[i].starts_with("not changed: " + cases[i].path +
                                    " was changed on disk (by the user) since you last saw it."))
        << told[i];
  }
  // Neither file counts as the run's change.
  EXPECT_EQ(core_->column("SELECT changes FROM agent_checkpoints WHERE task_id = '" + task + "'"), "[]");
}

// A run cancelled while the person is asked: it ends CANCELLED, the command
// never ran and its request is no longer listed.
TEST_F(ApprovalsE2e, CancelWhileAskedLeavesNoRequest) {
  const std::string task =
      start(perms("on_request", "workspace_write"), {turn("c1", "run_command", escalated("echo never"))});
  ASSERT_TRUE(next_request().is_object());
  core_->ok("task.cancel", {{"task_id", task}});
  EXPECT_EQ(core_->settled_run(task)["state"], "CANCELLED");
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());
  EXPECT_EQ(operations(task), 0);
}

// With the reviewer, an approval runs the command unasked with the review's
// line; anything else goes to the person with the review in the request.
TEST_F(ApprovalsE2e, TheReviewerApprovesOrHandsOverToThePerson) {
  const json reviewed = with_reviewer(perms("on_request", "workspace_write"));
  // The run's turns and the reviewer's calls share the provider, in this order.
  const std::string task = start(
      reviewed, {turn("c1", "run_command", escalated("echo one")), review("approve", "low", "Only prints."),
                 turn("c2", "run_command", escalated("echo two")), review("approve", "high", "Could leak.")});
  const json asked = next_request();
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["call_id"], "c2");
  EXPECT_EQ(asked["review"], json({{"status", "denied"}, {"risk", "high"}, {"rationale", "Could leak."}}));
  answer_with(asked, "allow_once");
  EXPECT_EQ(core_->settled_run(task)["state"], "UNVERIFIED");
  EXPECT_EQ(answers(task),
            (std::vector<std::string>{
                "exit code 0\nAuto-review approved (low risk): Only prints.\none\n",
                "exit code 0\nAuto-review denied (high risk): Could leak.\n" + ONCE + "\ntwo\n"}));
  EXPECT_EQ(seen_.size(), 1u);
}

// A command longer than the reviewer is shown goes to the person unreviewed,
// saying why: padding must not hide its tail from an approval. A short one
// is still reviewed.
TEST_F(ApprovalsE2e, ACommandPastTheReviewersCutIsAskedOfThePerson) {
  const std::string padded = "echo head" + std::string(4000, ' ') + "; echo tail";
  const std::string task =
      start(with_reviewer(perms("on_request", "workspace_write")),
            {turn("c1", "run_command", escalated(padded)), turn("c2", "run_command", escalated("echo short")),
             review("approve", "low", "Only prints.")});
  const json asked = next_request();
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["call_id"], "c1");
  EXPECT_EQ(asked["command"], padded);
  EXPECT_EQ(asked["review"],
            json({{"status", "failed"}, {"rationale", "This command is too long to review automatically."}}));
  answer_with(asked, "allow_once");
  EXPECT_EQ(core_->settled_run(task)["state"], "UNVERIFIED");
  EXPECT_EQ(answers(task),
            (std::vector<std::string>{
                "exit code 0\nAuto-review could not decide: This command is too long to review "
                "automatically.\n" +
                    ONCE + "\nhead\ntail\n",
                "exit code 0\nAuto-review approved (low risk): Only prints.\nshort\n"}));
  EXPECT_EQ(seen_.size(), 1u);
  // The reviewer was called once, for the short command only.
  std::vector<std::string> reviewed;
  for (const auto& r : provider_.server.requests())
    if (r.target.starts_with("/chat/completions") &&
        r.body.find("You review one action") != std::string::npos)
      reviewed.push_back(r.body);
  ASSERT_EQ(reviewed.size(), 1u);
  EXPECT_NE(reviewed[0].find("echo short"), std::string::npos);
  EXPECT_EQ(provider_.server.count("/chat/completions"), 4u);
}

// Rules saved before these checks: a launcher without its program, an
// evaluator, and prefixes that the line hands more code to run past the
// saved words (find's -exec, git's -c). Each such line, which would have run
// with the network unasked, is asked; a line a sound rule covers still runs.
TEST_F(ApprovalsE2e, SavedPrefixesCoverOnlyWhatTheyShowed) {
  const std::vector<std::vector<std::string>> rules = {{"env", "LANG=C"}, {"timeout", "5"},
                                                       {"eval", "echo"},  {"find", "."},
                                                       {"git"},           {"env", "LANG=C", "echo"}};
  std::string row;
  for (std::size_t i = 0; i < rules.size(); ++i)
    row += (i == 0 ? "" : ",") + command_rule(std::to_string(i + 1), rules[i]);
  core_->sql("INSERT INTO meta (key, value) VALUES ('permissions.rules.v1', '[" + row + "]')");
  const std::vector<std::string> lines = {
      "env LANG=C sh -c 'echo ran'",  "timeout 5 sh -c 'echo ran'",
      "eval echo '$(echo ran)'",      "find . -maxdepth 0 -exec sh -c 'echo ran' ';'",
      "git -c alias.x='!echo ran' x",
  };
  std::vector<Reply> turns;
  for (std::size_t i = 0; i < lines.size(); ++i)
    turns.push_back(turn("c" + std::to_string(i + 1), "run_command", escalated(lines[i])));
  turns.push_back(turn("c9", "run_command", escalated("env LANG=C echo covered")));
  const std::string task = start(perms("on_request", "workspace_write"), std::move(turns));
  for (const auto& line : lines) {
    const json asked = next_request();
    ASSERT_TRUE(asked.is_object()) << line << " ran unasked";
    EXPECT_EQ(asked["command"], line);
    answer_with(asked, "deny");
  }
  EXPECT_EQ(core_->settled_run(task)["state"], "UNVERIFIED");
  std::vector<std::string> want(lines.size(), "Not run.\n" + DECLINED);
  want.push_back("exit code 0\nAllowed by a saved rule.\ncovered\n");
  EXPECT_EQ(answers(task), want);
  EXPECT_EQ(operations(task), 1);
}

// A run cancelled while the reviewer thinks about the first of two hosts
// the proxy refused its command: the approval that comes back afterwards
// runs nothing again, and the reviewer is not asked about the second host.
TEST_F(ApprovalsE2e, CancelDuringAReviewAsksNothingMoreAndRunsNothing) {
  const std::string line =
      "curl -s -o /dev/null --max-time 5 https://h1.test/; curl -s -o /dev/null --max-time 5 "
      "https://h2.test/; echo tried";
  Reply slow = review("approve", "low", "Fetches what the task needs.");
  slow.held = std::make_shared<std::atomic<bool>>(false);
  const std::string task = start(with_reviewer(perms("on_request", "workspace_write")),
                                 {turn("c1", "run_command", {{"command", line}}), slow});
  for (int i = 0; i < 2000 && provider_.server.count("/chat/completions") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(provider_.server.count("/chat/completions"), 2u) << "the reviewer was not called";
  // The review answers once the cancel has stopped the run (the task is
  // CANCELLING) and while the cancel waits for it to let go.
  ASSERT_TRUE(core_->client.send(tarn_test::request("cancel", "task.cancel", {{"task_id", task}})));
  const std::string state_of = "SELECT state FROM tasks WHERE id = '" + task + "'";
  tarn_test::wait_until([&] { return core_->column(state_of) == "CANCELLING"; });
  ASSERT_EQ(core_->column(state_of), "CANCELLING");
  slow.held->store(true);
  std::optional<json> cancelled;
  while (!cancelled) {
    auto frame = core_->client.read(30s);
    ASSERT_TRUE(frame) << "no answer to the cancel";
    if ((*frame)["kind"] == "response" && (*frame)["request_id"] == "cancel") cancelled = std::move(frame);
  }
  EXPECT_EQ((*cancelled)["ok"], true) << cancelled->dump();
  EXPECT_EQ(core_->settled_run(task)["state"], "CANCELLED");
  EXPECT_EQ(operations(task), 1);
  EXPECT_EQ(provider_.server.count("/chat/completions"), 2u);
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());
}

}  // namespace
}  // namespace approvals_test
