// Sandboxed operation records. Only the state set is declared so far; it
// travels in "operation_finished".
#pragma once
#include <cstdint>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class OperationStatus : std::uint8_t {
  PLANNED,
  DISPATCHING,
  RUNNING,
  SUCCEEDED,
  FAILED,
  UNKNOWN_OUTCOME,
  RECONCILED,
  BLOCKED,
};
TARN_JSON_ENUM(OperationStatus, "PLANNED", "DISPATCHING", "RUNNING", "SUCCEEDED", "FAILED", "UNKNOWN_OUTCOME",
               "RECONCILED", "BLOCKED");

}  // namespace tarn_domain::api
