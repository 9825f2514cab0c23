// Snapshot records: the params of "snapshot.create", the description of one
// snapshot (stored with it, answered by "snapshot.create", carried by
// "snapshot_created") and the paths it left out. All refuse undeclared keys;
// "parent_id" is written as null when unset.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct ExcludedPath {
  std::string path;
  std::string reason;

  bool operator==(const ExcludedPath&) const = default;
};
TARN_JSON_RECORD(ExcludedPath, TARN_FIELD(path), TARN_FIELD(reason));

struct SnapshotInfo {
  std::string snapshot_id;
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::string manifest_digest;
  std::uint32_t file_count = 0;
  std::string total_bytes;  // decimal text of the 64-bit byte total
  std::uint32_t buffer_files = 0;
  std::vector<ExcludedPath> excluded;

  bool operator==(const SnapshotInfo&) const = default;
};
TARN_JSON_RECORD(SnapshotInfo, TARN_FIELD(snapshot_id), TARN_FIELD(workspace_id),
                 TARN_FIELD(parent_id).optional(), TARN_FIELD(manifest_digest), TARN_FIELD(file_count),
                 TARN_FIELD(total_bytes), TARN_FIELD(buffer_files), TARN_FIELD(excluded));

struct SnapshotCreateRequest {
  std::string workspace_id;
};
TARN_JSON_RECORD(SnapshotCreateRequest, TARN_FIELD(workspace_id));

}  // namespace tarn_domain::api
