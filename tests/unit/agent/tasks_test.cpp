// The task store in-process: the state machine's whole move table and its
// version guard, new attempts, and the settling of tasks caught in flight
// when the engine opens again.

#include <fmt/format.h>

#include <set>

#include "run_fixture.hpp"

namespace agent_test {
namespace tasks_test {
namespace {

using tarn_domain::api::TaskState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
namespace tasks = tarn_engine::tasks;

// Drives the store through the engine held by the base fixture. Tests create a task, place it in a
// state with force, then ask for a real transition with move.
class Tasks : public RunTest {
 protected:
  // Uses EXPECT because a gtest ASSERT cannot return from a function that yields a string. A
  // failed create is recorded and gives back an empty id.
  std::string create(std::string command) {
    tarn_domain::api::TaskCreateRequest r{ws_, "do it", std::move(command)};
    auto info = run(engine_->tasks().create_task(r, tarn_domain::json::to_value(r)));
    EXPECT_TRUE(info) << info.error().message;
    return info ? info->task_id : "";
  }
  // Puts the task straight into `state` (the table is tested, not the road there).
  void force(const std::string& id, TaskState state, int cancel_requested = 0) {
    // Leaves state_version alone, so a caller's idea of the version stays right after a forced
    // state. The cancel flag is written each time, so a call without it clears an earlier one.
    sql("UPDATE tasks SET state = '" + std::string(tasks::state_name(state)) +
        "', cancel_requested = " + std::to_string(cancel_requested) + " WHERE id = '" + id + "'");
  }
  // Runs one transition in its own write transaction and commits only if it succeeded; a refusal
  // is returned before the commit is reached. The version is the one the caller believes the task
  // is at.
  Result<tasks::TaskRow> move(const std::string& id, std::int64_t version, TaskState target) {
    // The captures live in the lambda object, not in the coroutine, so go must stay alive until
    // run has finished with it.
    auto go = [&]() -> asio::awaitable<Result<tasks::TaskRow>> {
      auto tx_r = co_await engine_->storage().write_tx();
      if (!tx_r) co_return std::unexpected(tx_r.error());
      auto step = [](tarn_engine::storage::Connection& c, auto& id, auto& version, auto& target) {
        return tasks::transition(c, id, version, target);
      };
      auto moved = co_await tx_r->run(step, id, version, target);
      if (!moved) co_return moved;
      auto committed = co_await tx_r->commit();
      if (!committed) co_return std::unexpected(committed.error());
      co_return moved;
    };
    return run(go());
  }
};

// Tries all 196 ordered pairs against both the pure check and the stored transition, so the two
// cannot drift apart. A state without an entry, such as COMPLETED, has no way out, and no state
// may move to itself.
TEST_F(Tasks, FourteenByFourteenMoves) {
  using enum TaskState;
  // The allowed targets of each state, in state order; every other pair is refused.
  const std::map<TaskState, std::set<TaskState>> allowed = {
      {QUEUED, {PREPARING, FAILED, CANCELLING}},
      {PREPARING, {RUNNING, RECOVERING, FAILED, CANCELLING}},
      {RUNNING, {VALIDATING, WAITING_INPUT, WAITING_APPROVAL, RECOVERING, FAILED, COMPLETED, CANCELLING}},
      {VALIDATING, {RUNNING, READY_FOR_REVIEW, RECOVERING, FAILED, CANCELLING}},
      {READY_FOR_REVIEW, {APPLYING, REJECTED, CANCELLING}},
      {WAITING_INPUT, {RUNNING, CANCELLING}},
      {WAITING_APPROVAL, {RUNNING, CANCELLING}},
      {RECOVERING, {PREPARING, RUNNING, FAILED, CANCELLING}},
      {APPLYING, {FAILED, COMPLETED, CANCELLING}},
      {CANCELLING, {CANCELLED}},
  };
  const std::string id = create("c-table");
  // Follows the stored version by hand, starting from the 1 of a new task.
  std::int64_t version = 1;
  // Taken after the create, so that only events from the moves below are counted.
  int events_before = static_cast<int>(
      count("SELECT COUNT(*) FROM events WHERE json_extract(payload, '$.type') = 'task_state_changed'"));
  int moves = 0;
  // The casts rely on the fourteen states being numbered 0 to 13 without gaps.
  for (int f = 0; f < 14; ++f)
    for (int t = 0; t < 14; ++t) {
      const auto from = static_cast<TaskState>(f), to = static_cast<TaskState>(t);
      // The contains test comes first because at throws for a state that has no entry.
      const bool ok = allowed.contains(from) && allowed.at(from).contains(to);
      EXPECT_EQ(tasks::allowed(from, to), ok) << tasks::state_name(from) << " -> " << tasks::state_name(to);
      // Needed for each pair, since an accepted move leaves the task in its target state.
      force(id, from);
      // The version passed is the current one, so a refusal can only come from the move table and
      // not from the version guard.
      auto moved = move(id, version, to);
      if (ok) {
        ASSERT_TRUE(moved) << moved.error().message;
        EXPECT_EQ(moved->info.state, to);
        EXPECT_EQ(moved->state_version, version + 1);
        EXPECT_EQ(moved->info.state_version, std::to_string(version + 1));
        // Advances only on success. If a refused move also raised the stored version, the next
        // allowed one would fail with a conflict.
        ++version;
        ++moves;
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().code, ErrorCode::InvalidTransition);
        EXPECT_EQ(moved.error().message, fmt::format("task cannot go from {} to {}", tasks::state_name(from),
                                                     tasks::state_name(to)));
      }
    }
  // Guards the table above against a slip: its sets hold 3+4+7+5+3+2+2+4+3+1 targets.
  EXPECT_EQ(moves, 34);
  // One event for each accepted move, and none for the 162 refused ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE json_extract(payload, '$.type') = 'task_state_changed'"),
            events_before + moves);
}

// Two real moves take the version from 1 to 3 before the guard is tried.
TEST_F(Tasks, VersionGuardAttemptsAndStoredState) {
  const std::string id = create("c-guard");
  auto first = move(id, 1, TaskState::PREPARING);
  ASSERT_TRUE(first);
  auto second = move(id, first->state_version, TaskState::RUNNING);
  ASSERT_TRUE(second);
  // Stands in for another writer: the row is now at 4 while the caller still holds 3.
  sql("UPDATE tasks SET state_version = 4 WHERE id = '" + id + "'");
  // RUNNING to VALIDATING is an allowed move, so the old version is the only ground for refusal.
  // The error is marked as safe to retry, and the state must be unchanged.
  auto stale = move(id, 3, TaskState::VALIDATING);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::VersionConflict);
  EXPECT_EQ(stale.error().retry_class, RetryClass::SAFE_RETRY);
  EXPECT_EQ(stale.error().message, "task is at version 4, not 3");
  EXPECT_EQ(text("SELECT state FROM tasks WHERE id = '" + id + "'"), "RUNNING");

  // Starts a new attempt in its own transaction and gives back the new epoch.
  auto epoch = [&]() -> asio::awaitable<Result<std::int64_t>> {
    auto tx_r = co_await engine_->storage().write_tx();
    if (!tx_r) co_return std::unexpected(tx_r.error());
    auto step = [](tarn_engine::storage::Connection& c, auto& id) {
      return tasks::new_attempt(c, id, 1, "recovery requested");
    };
    auto next = co_await tx_r->run(step, id);
    auto committed = co_await tx_r->commit();
    if (!committed) co_return std::unexpected(committed.error());
    co_return next;
  };
  EXPECT_EQ(run(epoch()).value(), 2);
  // Attempts and versions count separately: the epoch went from 1 to 2 while the version stayed at
  // 4. The old attempt row is closed and the new one carries the reason.
  EXPECT_EQ(count("SELECT state_version FROM tasks WHERE id = '" + id + "'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_attempts WHERE task_id = '" + id +
                  "' AND epoch = 1 AND ended_at_ms IS NOT NULL"),
            1);
  EXPECT_EQ(text("SELECT reason FROM task_attempts WHERE task_id = '" + id + "' AND epoch = 2"),
            "recovery requested");

  // Stored names are matched by case, so the lower-case form is reported as corruption instead of
  // being read as RUNNING. This comes late because the task can no longer be loaded afterwards.
  sql("UPDATE tasks SET state = 'running' WHERE id = '" + id + "'");
  auto broken = run(engine_->tasks().get_task(id));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::Corruption);
  EXPECT_EQ(broken.error().message, "unknown task state running");
  auto unknown = run(engine_->tasks().get_task("task_nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().message, "unknown task");
}

// Work caught in progress goes to RECOVERING under a new epoch, or to CANCELLED if a cancel was
// already requested or under way. Queued, reviewable and already recovering tasks keep both state
// and epoch.
TEST_F(Tasks, TasksInFlightSettleAtOpen) {
  struct Case {
    TaskState before;
    int cancel_requested;
    TaskState after;
    std::int64_t epoch;
  };
  const std::vector<Case> cases = {
      {TaskState::QUEUED, 0, TaskState::QUEUED, 1},
      {TaskState::PREPARING, 0, TaskState::RECOVERING, 2},
      {TaskState::RUNNING, 0, TaskState::RECOVERING, 2},
      {TaskState::VALIDATING, 0, TaskState::RECOVERING, 2},
      {TaskState::RUNNING, 1, TaskState::CANCELLED, 2},
      {TaskState::CANCELLING, 0, TaskState::CANCELLED, 2},
      {TaskState::READY_FOR_REVIEW, 0, TaskState::READY_FOR_REVIEW, 1},
      {TaskState::RECOVERING, 0, TaskState::RECOVERING, 1},
  };
  std::vector<std::string> ids;
  // All tasks are placed before the single reopen, so one opening has to settle the whole mix,
  // each by its own state and flag.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(create("c-open-" + std::to_string(i)));
    force(ids.back(), cases[i].before, cases[i].cancel_requested);
  }
  reopen();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto row = run(engine_->tasks().get_task(ids[i]));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->info.state, cases[i].after) << i;
    EXPECT_EQ(row->attempt_epoch, cases[i].epoch) << i;
    // Tasks left at epoch 1 have no second attempt row to look up. Cancelled and recovering tasks
    // share the same reason.
    if (cases[i].epoch == 2) {
      EXPECT_EQ(text("SELECT reason FROM task_attempts WHERE task_id = '" + ids[i] + "' AND epoch = 2"),
                "core restart");
    }
  }
}

}  // namespace
}  // namespace tasks_test
}  // namespace agent_test
