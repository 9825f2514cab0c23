// The chat list and chat search over real runs through the binary: a run whose
// last turn asked the person waits for an answer until the chat's next turn,
// a side chat never does, and that next turn is found by the next search.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"

namespace chat_runs_test {
namespace {

using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

class ChatRuns : public AgentE2e {
 protected:
  ChatRuns() : AgentE2e("tarn-e2e-chat-runs") {}
  static Reply asks(const std::string& id) {
    const json questions = {
        {"questions", json::array({{{"question", "Which colour?"}, {"options", {"red", "blue"}}}})}};
    return answer({call(id, "ask_user", questions, 0), finish("tool_calls", 10, 1, 0)});
  }
};

TEST_F(ChatRuns, AnAskingRunWaitsUntilItsNextTurnWhichTheNextSearchFinds) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  p.on("/chat/completions",
       std::vector<Reply>{asks("q1"), asks("q2"), answer({say("Painted it quokka blue."), finish(3, 2, 0)})});
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];

  const json base = core_->ok(
      "agent.start", {{"workspace_id", ws}, {"user_request", "paint the page"}, {"client_command_id", "b1"}});
  ASSERT_EQ(core_->settled_run(base["task_id"])["state"], "SUCCEEDED");
  EXPECT_EQ(core_->ok("threads.list", json::object())["needs_input"], json::array({base["thread_id"]}));

  // A side chat that asks too is never listed; the chat it came from still is.
  const json side = core_->ok("agent.start", {{"workspace_id", ws},
                                              {"user_request", "a question aside"},
                                              {"client_command_id", "s1"},
                                              {"fork_of", base["thread_id"]},
                                              {"side", true}});
  ASSERT_EQ(core_->settled_run(side["task_id"])["state"], "SUCCEEDED");
  EXPECT_EQ(core_->ok("threads.list", json::object())["needs_input"], json::array({base["thread_id"]}));

  // The answer starts the chat's next run, which asks nothing: the chat waits no more.
  const json next = core_->ok(
      "agent.continue", {{"thread_id", base["thread_id"]}, {"message", "blue"}, {"client_command_id", "b2"}});
  ASSERT_EQ(core_->settled_run(next["task_id"])["state"], "SUCCEEDED");
  EXPECT_EQ(core_->ok("threads.list", json::object())["needs_input"], json::array());

  const json hits = core_->ok("chat.search", {{"query", "quokka"}})["hits"];
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["thread_id"], base["thread_id"]) << hits.dump();
  EXPECT_EQ(hits[0]["task_id"], next["task_id"]) << hits.dump();
}

// Runs enter the index as they settle, before any search asks for them.
TEST_F(ChatRuns, SettledRunsAreIndexedWithoutASearch) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  p.on("/chat/completions", answer({say("Painted it wombat green."), finish(3, 2, 0)}));
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  std::vector<std::string> tasks;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "r" + std::to_string(i);
    const json run =
        core_->ok("agent.start",
                  {{"workspace_id", ws}, {"user_request", "paint wall " + id}, {"client_command_id", id}});
    ASSERT_EQ(core_->settled_run(run["task_id"])["state"], "SUCCEEDED");
    tasks.push_back(run["task_id"]);
  }
  const std::string indexed =
      "SELECT count(*) FROM product_indexed_runs i JOIN agent_runs a ON "
      "a.task_id = i.task_id AND a.updated_at_ms = i.updated_at_ms";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (core_->column(indexed) != "3") {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << core_->column(indexed);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(
      core_->column("SELECT count(DISTINCT task_id) FROM search_index WHERE search_index MATCH 'wombat'"),
      "3");
  const json hits = core_->ok("chat.search", {{"query", "wombat"}})["hits"];
  std::vector<std::string> found;
  for (const auto& h : hits) found.push_back(h["task_id"]);
  std::sort(found.begin(), found.end());
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(found, tasks) << hits.dump();
}

}  // namespace
}  // namespace chat_runs_test
