// A side chat whose run is still working, closed through the real binary:
// the close stops the run (its model stream stalled) and then deletes the
// side chat, leaving the chat it was opened from.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/agent_e2e.hpp"

namespace agent_side_chat_test {
namespace {

using nlohmann::json;
using tarn_test::Reply;
using tarn_test::Step;
using namespace tarn_test::agent_e2e;
using namespace std::chrono_literals;

class AgentSideChat : public AgentE2e {
 protected:
  AgentSideChat() : AgentE2e("tarn-e2e-side-chat") {}
};

TEST_F(AgentSideChat, ClosingAWorkingSideChatStopsItsRunThenDeletesIt) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  // The stream sends one piece of text and then hangs without a finish, so the side chat's run has
  // visible output yet can't end by itself.
  Reply stalled = Reply::sse({say("thinking aside")});
  stalled.body.push_back(Step::stall());
  // Replies go out in request order: the base chat's only model call takes the first, the side
  // chat's takes the stalled one.
  p.on("/chat/completions", std::vector<Reply>{answer({say("Base done."), finish(3, 2, 0)}), stalled});
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  json base =
      core_->ok("agent.start", {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", "b1"}});
  // The base run has to settle before the side chat starts, or the two could take each other's
  // scripted reply.
  ASSERT_NE(core_->settled_run(base["task_id"])["state"], "RUNNING");

  // `side` is refused without `fork_of`, and a reused command id with a different request would be
  // a conflict, hence `s1` beside `b1`.
  json side = core_->ok("agent.start", {{"workspace_id", ws},
                                        {"user_request", "a question aside"},
                                        {"client_command_id", "s1"},
                                        {"fork_of", base["thread_id"]},
                                        {"side", true}});
  const std::string task = side["task_id"];
  // Waits up to 10 s (200 polls of 50 ms) for the streamed text to reach the events table, so the
  // close meets a run already inside its model stream.
  for (int i = 0;
       i < 200 && column("SELECT count(*) FROM events WHERE payload LIKE '%thinking aside%'") != "1"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "RUNNING");
  ASSERT_EQ(core_->ok("agent.side_chats", {{"thread_id", base["thread_id"]}})["chats"].size(), 1u);

  EXPECT_EQ(core_->ok("agent.side_close", {{"thread_id", side["thread_id"]}})["removed"], true);
  // Read with no wait after the close: the row stays, marked deleted, and SQLite renders the true
  // `IS NOT NULL` as 1, giving "CANCELLED 1".
  EXPECT_EQ(column("SELECT state || ' ' || (deleted_at_ms IS NOT NULL) FROM agent_runs WHERE task_id = '" +
                   task + "'"),
            "CANCELLED 1");
  EXPECT_EQ(core_->ok("agent.side_chats", {{"thread_id", base["thread_id"]}})["chats"], json::array());
  EXPECT_EQ(column("SELECT deleted_at_ms IS NULL FROM agent_runs WHERE task_id = '" +
                   base["task_id"].get<std::string>() + "'"),
            "1");
}

}  // namespace
}  // namespace agent_side_chat_test
