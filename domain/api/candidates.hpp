// Change candidate records: the description of one candidate, answered by the
// candidate methods and carried by "candidate_created" (refuses undeclared
// keys), and the written-only forms of one changed file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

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
  std::string created_at_unix_ms;

  bool operator==(const CandidateInfo&) const = default;
};
TARN_JSON_RECORD(CandidateInfo, TARN_FIELD(candidate_id), TARN_FIELD(workspace_id),
                 TARN_FIELD(base_snapshot_id), TARN_FIELD(snapshot_id), TARN_FIELD(summary),
                 TARN_FIELD(state), TARN_FIELD(file_count), TARN_FIELD(created_at_unix_ms));

// What a change does to one file.
enum class ChangeKind : std::uint8_t { added, modified, deleted };
TARN_JSON_ENUM(ChangeKind, "added", "modified", "deleted");

// A changed file's text before and after. A side is null when the file does
// not exist there or its content is not editable text; `binary` says which.
struct CandidateFileResponse {
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool binary = false;

  bool operator==(const CandidateFileResponse&) const = default;
};
TARN_JSON_RECORD(CandidateFileResponse, TARN_FIELD(before).optional(), TARN_FIELD(after).optional(),
                 TARN_FIELD(binary));

}  // namespace tarn_domain::api
