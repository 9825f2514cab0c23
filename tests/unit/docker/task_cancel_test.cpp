// "task.cancel" through the real binary: each starting state, the events and
// versions it leaves, and a kill -9 after the CANCELLING commit.
#include "tests/unit/docker/task_sandbox_support.hpp"

namespace task_cancel_test {
namespace {

using namespace tarn_test;

class TaskCancel : public TaskSandboxTest {};

TEST_F(TaskCancel, EachStartingState) {
  const std::string queued = new_task();
  const std::string running = new_task();
  ok("task.prepare", {{"task_id", running}});
  const std::string completed = new_task();
  const std::string cancelling = new_task();
  // Written straight into the table, so these two tasks get their state without an event or a new
  // version. The expected events and versions below depend on that.
  sql("UPDATE tasks SET state = 'COMPLETED' WHERE id = '" + completed + "'");
  sql("UPDATE tasks SET state = 'CANCELLING' WHERE id = '" + cancelling + "'");

  json a = ok("task.cancel", {{"task_id", queued}});
  EXPECT_EQ(a["state"], "CANCELLED");
  // From version 1, the steps to CANCELLING and CANCELLED each add one. The prepared task takes
  // the same two steps from 3 to 5.
  EXPECT_EQ(a["state_version"], "3");
  EXPECT_EQ(states_of(queued), (std::vector<std::string>{"QUEUED", "CANCELLING", "CANCELLED"}));

  json b = ok("task.cancel", {{"task_id", running}});
  EXPECT_EQ(b["state"], "CANCELLED");
  EXPECT_EQ(b["state_version"], "5");

  // Comparing the whole answer with one taken beforehand shows that cancelling a finished task
  // changes no field, its version included.
  json before = ok("task.get", {{"task_id", completed}});
  EXPECT_EQ(ok("task.cancel", {{"task_id", completed}}), before);
  EXPECT_EQ(states_of(completed), (std::vector<std::string>{"QUEUED"}));

  json d = ok("task.cancel", {{"task_id", cancelling}});
  EXPECT_EQ(d["state"], "CANCELLED");
  // Already CANCELLING, so one step remains: version 1 becomes 2, and one event follows instead of
  // two.
  EXPECT_EQ(d["state_version"], "2");
  EXPECT_EQ(states_of(cancelling), (std::vector<std::string>{"QUEUED", "CANCELLED"}));

  auto flag = [&](const std::string& id) {
    return rows("SELECT cancel_requested FROM tasks WHERE id = '" + id + "'")[0][0];
  };
  EXPECT_EQ(flag(queued), "1");
  EXPECT_EQ(flag(cancelling), "1");
  EXPECT_EQ(flag(completed), "0");

  // A cancelled task is answered as it is.
  EXPECT_EQ(ok("task.cancel", {{"task_id", queued}}), a);
  EXPECT_EQ(states_of(queued).size(), 3u);

  json e = err("task.cancel", {{"task_id", "task_0000000000000000"}});
  EXPECT_EQ(e["code"], "NOT_FOUND");
  EXPECT_EQ(e["message"], "unknown task");
  EXPECT_EQ(err("task.cancel", json::object())["message"],
            "invalid task.cancel body: missing field `task_id`");
}

TEST_F(TaskCancel, KilledAfterCancellingTheNextOpenFinishes) {
  const std::string task = new_task();
  stop();
  start({{"TARN_TEST_PAUSE_AT", "task.cancel.cancelling"}});
  // Sent without waiting for an answer, because the engine pauses at the named point and is killed
  // there.
  ASSERT_TRUE(core_->send(request("k1", "task.cancel", {{"task_id", task}})));
  kill_when_paused();
  // Read from the database after the kill: the state and the request flag were both committed by
  // then.
  EXPECT_EQ(rows("SELECT state, cancel_requested FROM tasks WHERE id = '" + task + "'"),
            (std::vector<std::vector<std::string>>{{"CANCELLING", "1"}}));
  // Started without the pause setting, so opening can carry the cancel through; the test sends no
  // second cancel.
  start();
  json got = ok("task.get", {{"task_id", task}});
  EXPECT_EQ(got["state"], "CANCELLED");
  EXPECT_EQ(got["attempt_epoch"], "2");
}

}  // namespace
}  // namespace task_cancel_test
