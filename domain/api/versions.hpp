// The versions of a chat's turns, the dry run of putting a turn's files back,
// the files a run changed and a run's side chats. Answers are written only,
// as JSON values, every key always present (an unset value as null, an empty
// list as []); the one request refuses undeclared keys.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "domain/api/candidates.hpp"
#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// The parameters of "agent.versions".
struct AgentVersionsRequest {
  std::string thread_id;

  bool operator==(const AgentVersionsRequest&) const = default;
};
TARN_JSON_RECORD(AgentVersionsRequest, TARN_FIELD(thread_id));

// The versions of one turn: its first run and the retries of it, oldest first.
struct AgentVersionGroup {
  std::vector<AgentRunInfo> versions;
  // The task id of the version shown.
  std::string selected;
  // The task id of the version whose file changes the project holds.
  std::optional<std::string> files_from;

  bool operator==(const AgentVersionGroup&) const = default;
};
TARN_JSON_RECORD(AgentVersionGroup, TARN_FIELD(versions), TARN_FIELD(selected),
                 TARN_FIELD(files_from).optional());

// One chat opened beside a run, with its runs oldest first.
struct AgentSideChat {
  std::string thread_id;
  std::vector<AgentRunInfo> runs;

  bool operator==(const AgentSideChat&) const = default;
};
TARN_JSON_RECORD(AgentSideChat, TARN_FIELD(thread_id), TARN_FIELD(runs));

// A path that cannot be put back safely, and why.
struct RestoreConflict {
  std::string path;
  std::string reason;

  bool operator==(const RestoreConflict&) const = default;
};
TARN_JSON_RECORD(RestoreConflict, TARN_FIELD(path), TARN_FIELD(reason));

// What putting a turn's files back would do, computed without changing anything.
struct AgentRestoreCheck {
  std::vector<std::string> restore;
  std::vector<RestoreConflict> conflicts;

  bool operator==(const AgentRestoreCheck&) const = default;
};
TARN_JSON_RECORD(AgentRestoreCheck, TARN_FIELD(restore), TARN_FIELD(conflicts));

struct AgentChangedFile {
  std::string path;
  ChangeKind change = ChangeKind::modified;
  CandidateFileResponse content;

  bool operator==(const AgentChangedFile&) const = default;
};
TARN_JSON_RECORD(AgentChangedFile, TARN_FIELD(path), TARN_FIELD(change), TARN_FIELD(content));

// The answer of "agent.changes": files in ascending byte order of their paths;
// `saved_at_ms` is null for a run without a checkpoint.
struct AgentChangesResponse {
  std::vector<AgentChangedFile> files;
  std::optional<std::string> saved_at_ms;

  bool operator==(const AgentChangesResponse&) const = default;
};
TARN_JSON_RECORD(AgentChangesResponse, TARN_FIELD(files), TARN_FIELD(saved_at_ms).optional());

}  // namespace tarn_domain::api
