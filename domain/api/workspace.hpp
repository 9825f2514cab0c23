// Workspace records: opening and naming a workspace, its description, and the
// listing of one of its folders. Every record read here refuses undeclared keys.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct WorkspaceInfo {
  std::string workspace_id;
  std::string name;
  std::string root_path;  // invalid UTF-8 replaced by U+FFFD

  bool operator==(const WorkspaceInfo&) const = default;
};
TARN_JSON_RECORD(WorkspaceInfo, TARN_FIELD(workspace_id), TARN_FIELD(name), TARN_FIELD(root_path));

struct WorkspaceOpenRequest {
  std::string root_path;
};
TARN_JSON_RECORD(WorkspaceOpenRequest, TARN_FIELD(root_path));

// The parameters of every method that names only a workspace.
struct WorkspaceRef {
  std::string workspace_id;
};
TARN_JSON_RECORD(WorkspaceRef, TARN_FIELD(workspace_id));

// "path" is workspace-relative; the empty text lists the root.
struct ListDirRequest {
  std::string workspace_id;
  std::string path;
};
TARN_JSON_RECORD(ListDirRequest, TARN_FIELD(workspace_id), TARN_FIELD(path));

enum class EntryKind : std::uint8_t { file, dir, symlink, other };
TARN_JSON_ENUM(EntryKind, "file", "dir", "symlink", "other");

struct DirEntry {
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::other;
  std::string size;  // decimal bytes; "0" for anything but a file

  bool operator==(const DirEntry&) const = default;
};
TARN_JSON_RECORD(DirEntry, TARN_FIELD(name), TARN_FIELD(path), TARN_FIELD(kind), TARN_FIELD(size));

struct ListDirResponse {
  std::vector<DirEntry> entries;
  bool truncated = false;
};
TARN_JSON_RECORD(ListDirResponse, TARN_FIELD(entries), TARN_FIELD(truncated));

// The serving operation decides which kinds it knows.
struct WorkbenchListRequest {
  std::string kind;
};
TARN_JSON_RECORD(WorkbenchListRequest, TARN_FIELD(kind));

}  // namespace tarn_domain::api
