// A chat's goal across run ends, in-process with the test driver where the
// order of events must be held exactly: a run's end and a person's resume
// meeting at the start lock, a message waiting in the queue or a newer turn,
// a continuation whose start fails, and an ending the scripted provider
// cannot produce (a usage limit).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "run_fixture.hpp"
#include "tarn-engine/src/agent/goals/goals.hpp"

namespace agent_test {
namespace {

using tarn_domain::api::GoalAction;
using tarn_domain::api::GoalGetResponse;
using tarn_domain::api::GoalUpdateRequest;
using tarn_domain::api::ThreadGoalStatus;

class GoalRuns : public RunTest {
 protected:
  tarn_engine::agent::goals::Goals& goals() { return engine_->agent_runs().goals(); }
  std::int64_t runs_in(const std::string& thread) {
    return count("SELECT count(*) FROM agent_runs WHERE thread_id = '" + thread + "'");
  }
  std::string newest(const std::string& thread) {
    return text("SELECT task_id FROM agent_runs WHERE thread_id = '" + thread +
                "' ORDER BY created_at_ms DESC, rowid DESC LIMIT 1");
  }
  std::string goal_field(const std::string& task, const std::string& key) {
    return text("SELECT COALESCE(json_extract(run_options, '$.goal." + key +
                "'), 'none') FROM agent_runs WHERE "
                "task_id = '" +
                task + "'");
  }
  GoalGetResponse update(const std::string& thread, GoalAction action) {
    auto r = run(goals().goal_update(GoalUpdateRequest{.thread_id = thread, .action = action}));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : GoalGetResponse{};
  }
  // The goal paused, then the chat's working turn ended: nothing goes on.
  void stop(const std::string& thread) {
    const std::string last = newest(thread);
    update(thread, GoalAction::pause);
    finish(last);
    EXPECT_EQ(newest(thread), last);
  }
  std::string start_goal(const std::string& command) {
    auto a = start(request(command, "Goal: ship it"));
    EXPECT_TRUE(a) << a.error().message;
    return a ? a->task_id : "";
  }
};

// A run ends while the person resumes its paused goal: both ask for the next
// turn and meet at the start lock. Exactly one turn starts and the goal
// stays active (checked apart, the second start would be refused as busy
// and block the goal).
TEST_F(GoalRuns, AResumeRacingARunsEndStartsOneTurn) {
  const std::string a = start_goal("g-race");
  update(a, GoalAction::pause);
  // Hold the start lock while the run ends and the resume arrives.
  auto held = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  bool locked = false;
  asio::co_spawn(
      io_,
      [](Engine& engine, std::shared_ptr<asio::steady_timer> held, bool& locked) -> asio::awaitable<void> {
        auto guard = co_await engine.agent_runs().start_lock().lock();
        locked = true;
        boost::system::error_code ec;
        co_await held->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }(*engine_, held, locked),
      asio::detached);
  until([&] { return locked; });
  release(a);
  until([&] { return !engine_->agent_runs().is_running(a); });
  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE task_id = '" + a + "'"), "SUCCEEDED");
  // The resume commits, finds the run ended and waits for the lock too.
  std::optional<Result<GoalGetResponse>> resumed;
  asio::co_spawn(
      io_,
      [](tarn_engine::agent::goals::Goals& goals, std::string thread,
         std::optional<Result<GoalGetResponse>>& out) -> asio::awaitable<void> {
        out =
            co_await goals.goal_update(GoalUpdateRequest{.thread_id = thread, .action = GoalAction::resume});
      }(goals(), a, resumed),
      asio::detached);
  until([&] { return goal_field(a, "state") == "active"; });
  EXPECT_FALSE(resumed);
  held->cancel();
  until([&] { return resumed.has_value(); });
  ASSERT_TRUE(*resumed) << resumed->error().message;
  EXPECT_EQ(runs_in(a), 2);
  const std::string b = newest(a);
  EXPECT_EQ(goal_field(a, "state"), "active");
  EXPECT_EQ(goal_field(b, "state"), "active");
  EXPECT_EQ(goal_field(b, "continuations"), "1");
  ASSERT_TRUE((*resumed)->goal);
  EXPECT_EQ((*resumed)->goal->task_id, b);
  EXPECT_EQ((*resumed)->goal->status, ThreadGoalStatus::active);
  stop(a);
}

// A message the person queued, or a newer turn, goes before the goal's own.
TEST_F(GoalRuns, AQueuedMessageOrANewerTurnHoldsTheNextTurn) {
  const std::string a = start_goal("g-queue");
  sql("INSERT INTO queued_messages (id, thread_id, payload, state, behavior, created_at_ms) VALUES ('q1', '" +
      a + "', '{}', 'pending', 'queue', 0)");
  finish(a);
  EXPECT_EQ(runs_in(a), 1);
  EXPECT_EQ(goal_field(a, "state"), "active");
  auto held = run(goals().goal_get(a));
  ASSERT_TRUE(held && held->goal);
  EXPECT_FALSE(held->goal->continuing);
  // Once sent, the goal shows as about to go on.
  sql("UPDATE queued_messages SET state = 'sent'");
  auto free = run(goals().goal_get(a));
  ASSERT_TRUE(free && free->goal);
  EXPECT_TRUE(free->goal->continuing);

  // A newer turn of the chat: the older run's end starts nothing.
  auto b = run(engine_->agent_runs().continue_thread(
      tarn_domain::api::AgentContinueRequest{
          .thread_id = a, .client_command_id = "g-queue-2", .message = "more"},
      json{{"thread_id", a}, {"client_command_id", "g-queue-2"}, {"message", "more"}}));
  ASSERT_TRUE(b) << b.error().message;
  // Its own end goes on with the goal it carried.
  finish(b->task_id);
  until([&] { return runs_in(a) == 3; });
  auto older = run(goals().continue_goal(a, a, true));
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_EQ(runs_in(a), 3);
  stop(a);
}

// A continuation whose start fails blocks the goal with the start's message.
TEST_F(GoalRuns, AFailedStartBlocksTheGoal) {
  const std::string a = start_goal("g-fail");
  faults_["start.after_task"] = "no room for another task";
  finish(a);
  EXPECT_EQ(runs_in(a), 1);
  EXPECT_EQ(goal_field(a, "state"), "blocked");
  EXPECT_EQ(goal_field(a, "note"), "no room for another task");
  // Asked by the person, the failure is the request's too; the goal stays blocked.
  sql("UPDATE agent_runs SET run_options = json_set(run_options, '$.goal.state', 'paused') WHERE task_id = "
      "'" +
      a + "'");
  auto resumed = run(goals().goal_update(GoalUpdateRequest{.thread_id = a, .action = GoalAction::resume}));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message, "no room for another task");
  EXPECT_EQ(goal_field(a, "state"), "blocked");

  // A start that fails after writing its run: that run, now the chat's
  // latest and carrying the goal, shows it blocked too.
  faults_.clear();
  faults_["start.after_run"] = "the run could not begin";
  auto again = run(goals().goal_update(GoalUpdateRequest{.thread_id = a, .action = GoalAction::resume}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the run could not begin");
  EXPECT_EQ(runs_in(a), 2);
  const std::string b = newest(a);
  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE task_id = '" + b + "'"), "FAILED");
  auto shown = run(goals().goal_get(a));
  ASSERT_TRUE(shown && shown->goal);
  EXPECT_EQ(shown->goal->task_id, b);
  EXPECT_EQ(shown->goal->status, ThreadGoalStatus::blocked);
  EXPECT_EQ(shown->goal->note, "the run could not begin");
}

// A run that fails on a usage limit stops the goal as usage-limited with the
// whole message (up to 4,000 bytes); the scripted provider has no such
// refusal, so the driver ends the run with it.
TEST_F(GoalRuns, AUsageLimitStopsTheGoalWithItsMessage) {
  const std::string a = start_goal("g-usage");
  const std::string message = "usage limit: " + std::string(1'500, 'x');
  scripts_[a] = Ending::failed(message);
  finish(a);
  EXPECT_EQ(runs_in(a), 1);
  EXPECT_EQ(goal_field(a, "state"), "usage_limited");
  EXPECT_EQ(goal_field(a, "status"), "blocked");
  EXPECT_EQ(goal_field(a, "note"), message);
}

}  // namespace
}  // namespace agent_test
