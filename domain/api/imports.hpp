// The import from other coding agents' home folders: what a scan found, the
// person's choice and the outcome per chosen item. Never stored; the answers
// are only written and the parameters only read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class ImportSource : std::uint8_t { claude_code, codex };
TARN_JSON_ENUM(ImportSource, "claude_code", "codex");

enum class ImportKind : std::uint8_t { instructions, skill, mcp_server };
TARN_JSON_ENUM(ImportKind, "instructions", "skill", "mcp_server");

struct ImportItem {
  std::string id;
  ImportSource source = ImportSource::claude_code;
  ImportKind kind = ImportKind::instructions;
  std::string name;
  std::string detail;
  std::string preview;
  std::string path;
  bool importable = false;
  // Written as null when there is none.
  std::optional<std::string> note;

  bool operator==(const ImportItem&) const = default;
};
TARN_JSON_RECORD(ImportItem, TARN_FIELD(id), TARN_FIELD(source), TARN_FIELD(kind), TARN_FIELD(name),
                 TARN_FIELD(detail), TARN_FIELD(preview), TARN_FIELD(path), TARN_FIELD(importable),
                 TARN_FIELD(note).optional());

struct ImportScanResponse {
  std::vector<ImportItem> items;
  std::vector<ImportSource> sources;

  bool operator==(const ImportScanResponse&) const = default;
};
TARN_JSON_RECORD(ImportScanResponse, TARN_FIELD(items), TARN_FIELD(sources));

struct ImportApplyRequest {
  std::vector<std::string> ids;

  bool operator==(const ImportApplyRequest&) const = default;
};
TARN_JSON_RECORD(ImportApplyRequest, TARN_FIELD(ids));

struct ImportResult {
  std::string id;
  bool ok = false;
  std::string message;

  bool operator==(const ImportResult&) const = default;
};
TARN_JSON_RECORD(ImportResult, TARN_FIELD(id), TARN_FIELD(ok), TARN_FIELD(message));

// ImportApplyResponse is among the one-member records (params_records.hpp).

}  // namespace tarn_domain::api
