// Task records. Only the state set is declared so far; it travels in
// "task_state_changed" and is the text of the `state` column of `tasks`.
#pragma once
#include <cstdint>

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

}  // namespace tarn_domain::api
