// The `tasks` and `task_attempts` rows and the one state machine every task
// moves through. All code reads tasks through `task_row` (or Tasks::get_task)
// and changes a task's state only through `transition`, inside its own write
// transaction, presenting the `state_version` it read; the database's single
// writer and that version guard are the only exclusion (no lock in memory).
// It sits below the operations, the background processes and the cloud
// sandbox, which read the rows too; the task operations are in tasks/.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/api/tasks.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::tasks {

using tarn_domain::api::TaskInfo;
using tarn_domain::api::TaskState;

struct TaskRow {
  TaskInfo info;
  std::int64_t state_version = 0;
  std::int64_t attempt_epoch = 0;
  std::int64_t deadline_at_ms = 0;
  bool cancel_requested = false;
};

// CORRUPTION "unknown task state {}" for anything but the fourteen names.
Result<TaskState> parse_state(std::string_view text);
std::string_view state_name(TaskState state);
bool is_terminal(TaskState state);
// Whether the state machine allows `from` to move to `to`.
bool allowed(TaskState from, TaskState to);

// The row on the caller's connection or open transaction; NOT_FOUND "unknown task".
Result<TaskRow> task_row(storage::Connection& c, std::string_view task_id);

// Moves the task when the machine allows it and its stored version is
// `expected_version`; appends its task_state_changed event. Neither commits
// nor wakes readers: the caller's transaction does.
Result<TaskRow> transition(storage::Connection& c, std::string_view task_id, std::int64_t expected_version,
                           TaskState target);

// Closes the current attempt and opens the next; the new epoch. No event,
// and the state version stays.
Result<std::int64_t> new_attempt(storage::Connection& c, std::string_view task_id, std::int64_t current_epoch,
                                 std::string_view reason);

}  // namespace tarn_engine::tasks
