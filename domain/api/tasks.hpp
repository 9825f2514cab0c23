// Task records: the state set (it travels in "task_state_changed" and is the
// text of the `state` column of `tasks`), one task as the client sees it, the
// task list's element, and the parameters of the task methods.
//
// Every record here declares all its fields as required and written: a field
// without a value is null. Readers refuse undeclared keys and also take the
// array form (one element per field, in declaration order). TaskInfo is also
// the stored result of "task.create" in the command ledger, read back on a
// repeat.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class TaskState : std::uint8_t {
  QUEUED,
  PREPARING,
  RUNNING,
  VALIDATING,
  READY_FOR_REVIEW,
  WAITING_INPUT,
  WAITING_APPROVAL,
  RECOVERING,
  FAILED,
  APPLYING,
  COMPLETED,
  REJECTED,
  CANCELLING,
  CANCELLED,
};
TARN_JSON_ENUM(TaskState, "QUEUED", "PREPARING", "RUNNING", "VALIDATING", "READY_FOR_REVIEW", "WAITING_INPUT",
               "WAITING_APPROVAL", "RECOVERING", "FAILED", "APPLYING", "COMPLETED", "REJECTED", "CANCELLING",
               "CANCELLED");

// Versions, epochs and times are decimal integers in text.
struct TaskInfo {
  std::string task_id;
  std::string workspace_id;
  std::string snapshot_id;
  std::string user_request;
  TaskState state = TaskState::QUEUED;
  std::string state_version;
  std::string attempt_epoch;
  std::string execution_owner;
  std::string image;
  std::string created_at_unix_ms;
  std::string deadline_at_unix_ms;

  bool operator==(const TaskInfo&) const = default;
};
TARN_JSON_RECORD(TaskInfo, TARN_FIELD(task_id), TARN_FIELD(workspace_id), TARN_FIELD(snapshot_id),
                 TARN_FIELD(user_request), TARN_FIELD(state), TARN_FIELD(state_version),
                 TARN_FIELD(attempt_epoch), TARN_FIELD(execution_owner), TARN_FIELD(image),
                 TARN_FIELD(created_at_unix_ms), TARN_FIELD(deadline_at_unix_ms));

struct TaskSummary {
  TaskInfo task;
  bool sandbox_ready = false;
  bool agent_active = false;

  bool operator==(const TaskSummary&) const = default;
};
TARN_JSON_RECORD(TaskSummary, TARN_FIELD(task), TARN_FIELD(sandbox_ready), TARN_FIELD(agent_active));

// TaskListResponse is among the one-member records (params_records.hpp).

// The one-key parameter of the task and run methods that name a task.
struct TaskRef {
  std::string task_id;

  bool operator==(const TaskRef&) const = default;
};
TARN_JSON_RECORD(TaskRef, TARN_FIELD(task_id));

struct TaskCreateRequest {
  std::string workspace_id;
  std::string user_request;
  std::string client_command_id;

  bool operator==(const TaskCreateRequest&) const = default;
};
TARN_JSON_RECORD(TaskCreateRequest, TARN_FIELD(workspace_id), TARN_FIELD(user_request),
                 TARN_FIELD(client_command_id));

struct TaskListRequest {
  std::string workspace_id;

  bool operator==(const TaskListRequest&) const = default;
};
TARN_JSON_RECORD(TaskListRequest, TARN_FIELD(workspace_id));

struct TaskCaptureRequest {
  std::string task_id;
  std::string summary;

  bool operator==(const TaskCaptureRequest&) const = default;
};
TARN_JSON_RECORD(TaskCaptureRequest, TARN_FIELD(task_id), TARN_FIELD(summary));

}  // namespace tarn_domain::api
