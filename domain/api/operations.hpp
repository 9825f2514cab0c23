// Sandboxed operation records: the state set (it also travels in
// "operation_finished"), the parameters of "operation.run", "operation.get" and
// "operation.output", and their answers. Byte counts, offsets and epochs are
// decimal texts. Readers refuse undeclared keys; written records hold every
// field (an unset optional as null).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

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

struct OperationRunRequest {
  std::string task_id;
  std::string command;
  std::optional<std::uint32_t> timeout_ms;
  std::string client_command_id;

  bool operator==(const OperationRunRequest&) const = default;
};
TARN_JSON_RECORD(OperationRunRequest, TARN_FIELD(task_id), TARN_FIELD(command),
                 TARN_FIELD(timeout_ms).optional().defaulted(), TARN_FIELD(client_command_id));

struct OperationRef {
  std::string operation_id;

  bool operator==(const OperationRef&) const = default;
};
TARN_JSON_RECORD(OperationRef, TARN_FIELD(operation_id));

struct OperationOutputRequest {
  std::string operation_id;
  // Parsed by the operation itself ("offset is not a number").
  std::string offset;
  std::uint32_t limit = 0;

  bool operator==(const OperationOutputRequest&) const = default;
};
TARN_JSON_RECORD(OperationOutputRequest, TARN_FIELD(operation_id), TARN_FIELD(offset), TARN_FIELD(limit));

struct OperationInfo {
  std::string operation_id;
  std::string task_id;
  std::string attempt_epoch;
  std::string command;
  OperationStatus status = OperationStatus::PLANNED;
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
  bool timed_out = false;
  bool cancelled = false;
  std::string output_bytes = "0";
  bool output_truncated = false;
  std::optional<std::string> note;

  bool operator==(const OperationInfo&) const = default;
};
TARN_JSON_RECORD(OperationInfo, TARN_FIELD(operation_id), TARN_FIELD(task_id), TARN_FIELD(attempt_epoch),
                 TARN_FIELD(command), TARN_FIELD(status), TARN_FIELD(exit_code).optional(),
                 TARN_FIELD(oom_killed), TARN_FIELD(timed_out), TARN_FIELD(cancelled), TARN_FIELD(output_bytes),
                 TARN_FIELD(output_truncated), TARN_FIELD(note).optional());

struct OperationOutputResponse {
  std::string text;
  std::string next_offset = "0";
  bool eof = false;
  std::string total_bytes = "0";

  bool operator==(const OperationOutputResponse&) const = default;
};
TARN_JSON_RECORD(OperationOutputResponse, TARN_FIELD(text), TARN_FIELD(next_offset), TARN_FIELD(eof),
                 TARN_FIELD(total_bytes));

}  // namespace tarn_domain::api
