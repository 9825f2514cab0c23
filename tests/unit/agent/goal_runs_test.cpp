// A chat's goal across run ends, in-process with the test driver where the
// order of events must be held exactly: a run's end and a person's resume
// meeting at the start lock, a message waiting in the queue or a newer turn,
// a continuation whose start fails, and an ending the scripted provider
// cannot produce (a usage limit).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "run_fixture.hpp"
#include "tarn-engine/src/agent/goals/goals.hpp"

namespace agent_test {
namespace goal_runs_test {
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

// A run's end and a person's resume both ask for the next turn of an ended
// run at once: exactly one turn starts and the goal stays active (checked
// apart from the start, the second start would be refused as busy and block
// the goal).
TEST_F(GoalRuns, ARunsEndAndAResumeAtOnceStartOneTurn) {
  const std::string a = start_goal("g-race");
  update(a, GoalAction::pause);
  finish(a);
  until([&] { return text("SELECT state FROM agent_runs WHERE task_id = '" + a + "'") == "SUCCEEDED"; });
  EXPECT_EQ(runs_in(a), 1);
  sql("UPDATE agent_runs SET run_options = json_set(run_options, '$.goal.state', 'active', '$.goal.status', "
      "'active') WHERE task_id = '" +
      a + "'");
  int done = 0;
  std::vector<Result<void>> results;
  for (bool person : {false, true})
    asio::co_spawn(
        io_,
        [](tarn_engine::agent::goals::Goals& goals, std::string a, bool person, int& done,
           std::vector<Result<void>>& results) -> asio::awaitable<void> {
          results.push_back(co_await goals.continue_goal(a, a, person));
          ++done;
        }(goals(), a, person, done, results),
        asio::detached);
  until([&] { return done == 2; });
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(runs_in(a), 2);
  const std::string b = newest(a);
  EXPECT_EQ(goal_field(a, "state"), "active");
  EXPECT_EQ(goal_field(b, "state"), "active");
  EXPECT_EQ(goal_field(b, "continuations"), "1");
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
  // The run has left the map; its continuation ends just after.
  until([&] { return goal_field(a, "state") != "active"; });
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
}  // namespace goal_runs_test
}  // namespace agent_test
