// Requests to the person through the real binary: the ask_user tool of a
// plan-mode run with permissions waits in "agent.requests" until
// "agent.answer_request" answers it, the run is cancelled or killed, or the
// question's time runs out; the run's status says what waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_requests_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// Plays a scripted model that asks questions and follows each one from the request list to the end
// of its run. start() launches a run, pending() polls until the wanted number of requests is
// listed, and answer_request() replies to one by its id. What came of it is read from the request
// list, the tool result in conversation_items and the status events. The runs of a test share one
// list of scripted replies, so a test with several runs waits for each question before it starts
// the next run.
const json PERMISSIONS = {{"approval_policy", "on_request"},
                          {"sandbox", "workspace_write"},
                          {"reviewer", "user"},
                          {"network", false}};

// Used both for what the model sends and for what the listing should show, so a match means that
// text and options came through unchanged.
json question(const std::string& text) { return {{"question", text}, {"options", {"Yes", "No"}}}; }

// The turn that asks, then the turn that ends the run.
Reply asks(const std::string& call_id, std::vector<json> questions) {
  return answer({call(call_id, "ask_user", {{"questions", questions}}), finish("tool_calls", 10, 1, 0)});
}
// Text with no tool call: the run has nothing more to do and settles.
Reply done() { return answer({say("Planned."), finish("stop", 10, 1, 0)}); }

// Holds one engine with the provider and Docker socket it talks to. The engine can be dropped and
// opened again over the same data directory, which the timeout and kill tests rely on.
class AgentRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // One project for each of the three runs that wait at the same time.
    for (const char* ws : {"ws1", "ws2", "ws3"})
      tarn_test::write_file(tmp_ / ws / "main.py", "print('hi')\n");
    // The socket and the provider's routes come before open_core(), which hands both addresses to
    // the engine.
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    open_core();
  }
  void TearDown() override {
    // The engine's stderr is read through its client, so it has to be printed before the reset.
    if (HasFailure() && core_) std::cerr << core_->client.stderr_text() << "\n";
    core_.reset();
  }
  void open_core(Env env = {}) {
    core_ =
        std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(), std::move(env));
    // Given on every open, because the key store lasts only as long as the engine process.
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  }
  // A plan-mode run with permissions in a project of its own; its task and thread.
  std::pair<std::string, std::string> start(const std::string& ws, const std::string& command_id) {
    const std::string id = core_->ok("workspace.open", {{"root_path", (tmp_ / ws).string()}})["workspace_id"];
    const json started = core_->ok("agent.start", {{"workspace_id", id},
                                                   {"user_request", "Plan mode: lay out the parser"},
                                                   {"client_command_id", command_id},
                                                   {"permissions", PERMISSIONS}});
    // The run has only been started at this point; its question comes later, so callers wait with
    // pending() or settled_run().
    return {started["task_id"], started["thread_id"]};
  }
  // The pending requests once there are `n` (or after ~20 s).
  json pending(std::size_t n, const json& params = json::object()) {
    json listed;
    for (int i = 0; i < 800; ++i) {
      listed = core_->ok("agent.requests", params)["requests"];
      if (listed.size() == n) break;
      std::this_thread::sleep_for(25ms);
    }
    // The last list is returned even if the count was never reached, so callers check the size
    // themselves.
    return listed;
  }
  // Finds the item by call id alone, without the task, so runs within one test need different call
  // ids.
  std::string result_of(const std::string& call_id) {
    return core_->column(
        "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
        "json_extract(item, '$.call_id') = '" +
        call_id + "'");
  }
  // The run's status texts, in order.
  std::vector<std::string> statuses(const std::string& task) {
    std::vector<std::string> out;
    // The log is shared by all runs and read from its start, up to 1000 events; the loop keeps the
    // status texts of one task. An empty text is kept too, as it marks the end of a wait.
    json listed = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
    for (const auto& e : listed["events"]) {
      const json& ev = e["event"];
      if (ev["type"] == "agent_delta" && ev["task_id"] == task && ev["kind"] == "status")
        out.push_back(ev["text"]);
    }
    return out;
  }
  // A request is listed just before its run writes the waiting status: the
  // statuses once one is there (or none, after ten seconds).
  std::vector<std::string> statuses_once_shown(const std::string& task) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto out = statuses(task);
    while (out.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(25ms);
      out = statuses(task);
    }
    return out;
  }
  // Uses call() and not ok(), so that refusals come back to the test as replies.
  json answer_request(const std::string& id, const char* decision, json answers) {
    return core_->call("agent.answer_request",
                       {{"request_id", id}, {"decision", decision}, {"answers", answers}});
  }

  // Members are destroyed from last to first: the engine goes before the Docker socket and the
  // provider it uses, and the directory with its data goes last.
  tarn_test::TempDir tmp_{"tarn-e2e-requests"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
};

// Three runs wait at once; each request is listed in the order made, by
// thread when asked, and answered by its own id; refused answers leave it
// waiting, a second answer finds nothing.
TEST_F(AgentRequests, QuestionsWaitAreListedAndAnsweredByTheirOwnIds) {
  // Longer than the 1000 bytes a tool result keeps of one answer, so the cut shows.
  const std::string long_answer(1500, 'z');
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{asks("qa", {question("Which parser?"), question("Keep the old one?")}),
                         asks("qb", {question("Tabs?")}), asks("qc", {question("Name it?")}), done()});
  const auto [task_a, thread_a] = start("ws1", "a");
  // Run a has taken the first scripted reply once its request is listed. Starting b earlier could
  // give it a's questions and would leave the order of the list open.
  ASSERT_EQ(pending(1).size(), 1u);
  const auto [task_b, thread_b] = start("ws2", "b");
  ASSERT_EQ(pending(2).size(), 2u);
  const auto [task_c, thread_c] = start("ws3", "c");
  const json all = pending(3);
  ASSERT_EQ(all.size(), 3u) << all.dump();

  const json& a = all[0];
  EXPECT_EQ(a["task_id"], task_a);
  EXPECT_EQ(all[1]["task_id"], task_b);
  EXPECT_EQ(all[2]["task_id"], task_c);
  const std::string id_a = a["request_id"];
  // "req_" and 16 more characters make 20.
  EXPECT_TRUE(id_a.starts_with("req_") && id_a.size() == 20) << id_a;
  ASSERT_TRUE(a["created_at_unix_ms"].is_string()) << a.dump();
  EXPECT_EQ(a["created_at_unix_ms"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
  // The id and the time differ on every run; without them the rest can be compared as a whole.
  json shown = a;
  shown.erase("request_id");
  shown.erase("created_at_unix_ms");
  // Unset members are left out; the lists are always there.
  EXPECT_EQ(shown, json({{"task_id", task_a},
                         {"thread_id", thread_a},
                         {"kind", "question"},
                         {"call_id", "qa"},
                         {"files", json::array()},
                         {"questions", {question("Which parser?"), question("Keep the old one?")}},
                         {"auto_resolve", true},
                         {"decisions", {"answer", "deny"}}}));
  const json of_b = core_->ok("agent.requests", {{"thread_id", thread_b}})["requests"];
  ASSERT_EQ(of_b.size(), 1u);
  EXPECT_EQ(of_b[0], all[1]);
  // A thread nobody knows gives an empty list, not an error.
  EXPECT_EQ(core_->ok("agent.requests", {{"thread_id", "no-such-thread"}})["requests"], json::array());
  for (const auto& task : {task_a, task_b, task_c})
    EXPECT_EQ(statuses_once_shown(task), (std::vector<std::string>{"Needs input"}));

  // Refused answers: the request stays listed.
  struct Refused {
    const char* decision;
    json answers;
    const char* message;
  } refused[] = {
      {"allow_once", json::array(), "this request does not offer that answer"},
      {"allow_always", {"yes"}, "this request does not offer that answer"},
      {"answer", std::vector<std::string>(9, "x"), "at most 8 answers of at most 4000 bytes"},
      {"answer", {std::string(4001, 'x')}, "at most 8 answers of at most 4000 bytes"},
      {"deny", {std::string(4001, 'x')}, "at most 8 answers of at most 4000 bytes"},
  };
  // This request offers only "answer" and "deny", so both allow decisions fail. The limits are
  // passed by one each, 9 answers and 4001 bytes, and they hold for a denial as well.
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.decision) + " " + std::to_string(r.answers.size()));
    const json got = answer_request(id_a, r.decision, r.answers);
    EXPECT_EQ(got["ok"], false) << got.dump();
    EXPECT_EQ(got["error"]["code"], "INVALID_REQUEST");
    EXPECT_EQ(got["error"]["message"], r.message);
  }
  // Compared with the whole earlier list, ids and times included, to show that no refusal changed
  // or replaced a request.
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], all);
  // Eight answers of 4000 bytes are within the limits.
  const json eight = answer_request(
      id_a, "answer",
      std::vector<std::string>{"yes", " \n ", std::string(4000, 'x'), "4", "5", "6", "7", "8"});
  EXPECT_EQ(eight["body"], json({{"answered", true}})) << eight.dump();
  // The first accepted answer removes the request. A later one is no error but reports that
  // nothing was answered, the same as for the id below that was never given out.
  EXPECT_EQ(answer_request(id_a, "answer", {"again"})["body"], json({{"answered", false}}));
  EXPECT_EQ(answer_request(all[1]["request_id"], "deny", json::array())["body"], json({{"answered", true}}));
  EXPECT_EQ(answer_request(all[2]["request_id"], "answer", {"  " + long_answer + "\n"})["body"],
            json({{"answered", true}}));
  EXPECT_EQ(answer_request("req_0000000000000000", "deny", json::array())["body"],
            json({{"answered", false}}));

  for (const auto& task : {task_a, task_b, task_c}) {
    const json run = core_->settled_run(task);
    EXPECT_NE(run["state"], "RUNNING") << run.dump();
    EXPECT_NE(run["state"], "FAILED") << run.dump();
    // The empty status follows once the wait is over and takes "Needs input" away; before the
    // answers only the first text was there.
    EXPECT_EQ(statuses(task), (std::vector<std::string>{"Needs input", ""}));
  }
  // A blank answer and the answers past the questions are not used.
  EXPECT_EQ(result_of("qa"), "The user answered:\n- Which parser? yes");
  // A denial gives the agent the same text as a question that runs out of time.
  EXPECT_EQ(result_of("qb"),
            "No answer provided. The user did not answer; continue planning with sensible assumptions and "
            "name them "
            "in the plan.");
  // 1503 bytes were sent. The blanks and the newline are trimmed first, leaving 1500; 1000 are
  // kept and 500 are reported as not shown.
  EXPECT_EQ(result_of("qc"),
            "The user answered:\n- Name it? " + std::string(1000, 'z') + "\n… [500 more bytes not shown]");
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());
}

TEST_F(AgentRequests, BodiesThatDoNotReadAreRefused) {
  struct Case {
    const char* method;
    json body;
    const char* message;
  } cases[] = {
      {"agent.answer_request",
       {{"request_id", "req_1"}, {"decision", "allow"}},
       "invalid agent.answer_request body: unknown variant `allow`, expected one of `allow_once`, "
       "`allow_session`, "
       "`allow_always`, `deny`, `answer`"},
      {"agent.answer_request",
       {{"request_id", "req_1"}, {"decision", "deny"}, {"answers", nullptr}},
       "invalid agent.answer_request body: invalid type: null, expected a sequence"},
      {"agent.requests",
       {{"thread", "t1"}},
       "invalid agent.requests body: unknown field `thread`, expected `thread_id`"},
  };
  // Each body breaks one rule: an unknown decision, null in place of a list, a member name that
  // does not exist. No request has the id "req_1", yet the reply is an error and not "answered":
  // false, so the body is refused before any request is looked up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const json got = core_->call(c.method, c.body);
    EXPECT_EQ(got["ok"], false) << got.dump();
    EXPECT_EQ(got["error"]["message"], c.message) << got.dump();
  }
  // Left out, the answers are none; null, the thread is none.
  EXPECT_EQ(core_->ok("agent.answer_request", {{"request_id", "req_1"}, {"decision", "deny"}}),
            json({{"answered", false}}));
  EXPECT_EQ(core_->ok("agent.requests", {{"thread_id", nullptr}}), json({{"requests", json::array()}}));
}

// A question nobody answers in time tells the agent so, and leaves the list.
TEST_F(AgentRequests, AnUnansweredQuestionTimesOut) {
  // The wait is set through the environment of a new process, so the engine from SetUp has to go
  // first.
  core_.reset();
  open_core({{"TARN_TEST_QUESTION_WAIT_MS", "300"}});
  provider_.server.on("/chat/completions", std::vector<Reply>{asks("q1", {question("Tabs?")}), done()});
  const auto [task, thread] = start("ws1", "t");
  // The run can settle only because the 300 ms ran out. The request is not polled for, as it may
  // be gone before a poll sees it.
  const json run = core_->settled_run(task);
  EXPECT_NE(run["state"], "FAILED") << run.dump();
  EXPECT_EQ(result_of("q1"),
            "No answer provided. The user did not answer; continue planning with sensible assumptions and "
            "name them "
            "in the plan.");
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());
  EXPECT_EQ(statuses(task), (std::vector<std::string>{"Needs input", ""}));
}

TEST_F(AgentRequests, ACancelledWaitEndsTheRunAndLeavesNoRequest) {
  // The closing turn is scripted although it must not be used: a run that went on after the cancel
  // would fetch it and raise the request count checked at the end.
  provider_.server.on("/chat/completions", std::vector<Reply>{asks("q1", {question("Tabs?")}), done()});
  const auto [task, thread] = start("ws1", "t");
  // Cancelling only after the request is listed makes sure that the cancel hits the wait itself.
  const json waiting = pending(1);
  ASSERT_EQ(waiting.size(), 1u);
  core_->ok("task.cancel", {{"task_id", task}});
  EXPECT_EQ(core_->settled_run(task)["state"], "CANCELLED");
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());
  // The id was valid until the cancel; answering it now finds nothing and does not bring the run
  // back.
  EXPECT_EQ(answer_request(waiting[0]["request_id"], "answer", {"yes"})["body"], json({{"answered", false}}));
  EXPECT_EQ(statuses(task), (std::vector<std::string>{"Needs input", ""}));
  // No turn after the question.
  EXPECT_EQ(provider_.server.count("/chat/completions"), 1u);
}

TEST_F(AgentRequests, AKilledCoreForgetsItsRequestsAndItsRunIsInterrupted) {
  provider_.server.on("/chat/completions", std::vector<Reply>{asks("q1", {question("Tabs?")}), done()});
  const auto [task, thread] = start("ws1", "t");
  ASSERT_EQ(pending(1).size(), 1u);
  // The process gets no chance to close its request or settle its run, so what the next engine
  // shows comes from the data directory alone.
  core_->kill9();
  core_.reset();
  open_core();
  EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());
  // The run's row outlived the process although its request did not, and the new engine reports it
  // as interrupted, not as still running.
  EXPECT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "INTERRUPTED");
}

}  // namespace
}  // namespace agent_requests_test
