// Change candidate records: the candidate requests of the desktop application,
// the description of one candidate (answered by the candidate methods, carried
// by "candidate_created", nested in the stored results of apply and undo), and
// the answers of list, diff, file, apply, undo and task capture. Every record read here
// refuses undeclared keys; every key of a written record is always written.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class CandidateState : std::uint8_t { proposed, applied, rejected, reverted };
TARN_JSON_ENUM(CandidateState, "proposed", "applied", "rejected", "reverted");

struct CandidateInfo {
  std::string candidate_id;
  std::string workspace_id;
  std::string base_snapshot_id;
  std::string snapshot_id;
  std::string summary;
  CandidateState state = CandidateState::proposed;
  std::uint32_t file_count = 0;
  std::string created_at_unix_ms;  // decimal text

  bool operator==(const CandidateInfo&) const = default;
};
TARN_JSON_RECORD(CandidateInfo, TARN_FIELD(candidate_id), TARN_FIELD(workspace_id),
                 TARN_FIELD(base_snapshot_id), TARN_FIELD(snapshot_id), TARN_FIELD(summary),
                 TARN_FIELD(state), TARN_FIELD(file_count), TARN_FIELD(created_at_unix_ms));

// The answer of "task.capture": the candidate, and the paths it leaves out
// because no project file may have such a name (a command can write them),
// in the order read.
struct TaskCaptureResponse {
  std::string candidate_id;
  std::string workspace_id;
  std::string base_snapshot_id;
  std::string snapshot_id;
  std::string summary;
  CandidateState state = CandidateState::proposed;
  std::uint32_t file_count = 0;
  std::string created_at_unix_ms;
  std::vector<std::string> skipped_paths;

  TaskCaptureResponse() = default;
  TaskCaptureResponse(CandidateInfo c, std::vector<std::string> skipped)
      : candidate_id(std::move(c.candidate_id)),
        workspace_id(std::move(c.workspace_id)),
        base_snapshot_id(std::move(c.base_snapshot_id)),
        snapshot_id(std::move(c.snapshot_id)),
        summary(std::move(c.summary)),
        state(c.state),
        file_count(c.file_count),
        created_at_unix_ms(std::move(c.created_at_unix_ms)),
        skipped_paths(std::move(skipped)) {}

  bool operator==(const TaskCaptureResponse&) const = default;
};
TARN_JSON_RECORD(TaskCaptureResponse, TARN_FIELD(candidate_id), TARN_FIELD(workspace_id),
                 TARN_FIELD(base_snapshot_id), TARN_FIELD(snapshot_id), TARN_FIELD(summary),
                 TARN_FIELD(state), TARN_FIELD(file_count), TARN_FIELD(created_at_unix_ms),
                 TARN_FIELD(skipped_paths));

enum class ChangeKind : std::uint8_t { added, modified, deleted };
TARN_JSON_ENUM(ChangeKind, "added", "modified", "deleted");

// One change of "candidate.create": unset content deletes the file.
struct CandidateChange {
  std::string path;
  std::optional<std::string> content;
};
TARN_JSON_RECORD(CandidateChange, TARN_FIELD(path), TARN_FIELD(content).optional());

struct CandidateCreateRequest {
  std::string base_snapshot_id;
  std::string summary;
  std::vector<CandidateChange> changes;
};
TARN_JSON_RECORD(CandidateCreateRequest, TARN_FIELD(base_snapshot_id), TARN_FIELD(summary),
                 TARN_FIELD(changes));

struct CandidateListRequest {
  std::string workspace_id;
};
TARN_JSON_RECORD(CandidateListRequest, TARN_FIELD(workspace_id));

struct CandidateRef {
  std::string candidate_id;
};
TARN_JSON_RECORD(CandidateRef, TARN_FIELD(candidate_id));

struct CandidateFileRequest {
  std::string candidate_id;
  std::string path;
};
TARN_JSON_RECORD(CandidateFileRequest, TARN_FIELD(candidate_id), TARN_FIELD(path));

struct CandidateFileChange {
  std::string path;
  ChangeKind change = ChangeKind::added;

  bool operator==(const CandidateFileChange&) const = default;
};
TARN_JSON_RECORD(CandidateFileChange, TARN_FIELD(path), TARN_FIELD(change));

struct CandidateDiffResponse {
  CandidateInfo candidate;
  std::vector<CandidateFileChange> files;
};
TARN_JSON_RECORD(CandidateDiffResponse, TARN_FIELD(candidate), TARN_FIELD(files));

// A side is null when it does not exist or is not editable text; `binary`
// says the latter happened.
struct CandidateFileResponse {
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool binary = false;

  bool operator==(const CandidateFileResponse&) const = default;
};
TARN_JSON_RECORD(CandidateFileResponse, TARN_FIELD(before).optional(), TARN_FIELD(after).optional(),
                 TARN_FIELD(binary));

// Also written by the engine itself when a finished run applies its own
// candidate: the value stands in for received params in the ledger digest.
struct CandidateApplyRequest {
  std::string candidate_id;
  std::string client_command_id;
};
TARN_JSON_RECORD(CandidateApplyRequest, TARN_FIELD(candidate_id), TARN_FIELD(client_command_id));

struct CandidateApplyResponse {
  CandidateInfo candidate;
  std::vector<std::string> applied_paths;

  bool operator==(const CandidateApplyResponse&) const = default;
};
TARN_JSON_RECORD(CandidateApplyResponse, TARN_FIELD(candidate), TARN_FIELD(applied_paths));

struct CandidateUndoRequest {
  std::string candidate_id;
  std::string client_command_id;
};
TARN_JSON_RECORD(CandidateUndoRequest, TARN_FIELD(candidate_id), TARN_FIELD(client_command_id));

struct CandidateUndoResponse {
  CandidateInfo candidate;
  std::vector<std::string> restored;
  std::vector<std::string> needs_attention;

  bool operator==(const CandidateUndoResponse&) const = default;
};
TARN_JSON_RECORD(CandidateUndoResponse, TARN_FIELD(candidate), TARN_FIELD(restored),
                 TARN_FIELD(needs_attention));

// The result of "terminal.close": the candidate of what changed, or null.
struct TerminalClosed {
  std::optional<CandidateInfo> candidate;
};
TARN_JSON_RECORD(TerminalClosed, TARN_FIELD(candidate).optional());

}  // namespace tarn_domain::api
