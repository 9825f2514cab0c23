// Document records: the requests of the editor's documents, the state the
// engine answers, and the text edits an edit request carries (also the form of
// the stored edit log). Positions count UTF-16 code units; revisions travel as
// decimal text. Every record read here refuses undeclared keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/text_pos.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class LineEnding : std::uint8_t { none, lf, crlf };
TARN_JSON_ENUM(LineEnding, "none", "lf", "crlf");

struct TextEdit {
  std::uint32_t start_utf16 = 0;
  std::uint32_t end_utf16 = 0;
  std::string text;

  bool operator==(const TextEdit&) const = default;
};
TARN_JSON_RECORD(TextEdit, TARN_FIELD(start_utf16), TARN_FIELD(end_utf16), TARN_FIELD(text));

struct DocumentOpenRequest {
  std::string workspace_id;
  std::string path;
};
TARN_JSON_RECORD(DocumentOpenRequest, TARN_FIELD(workspace_id), TARN_FIELD(path));

struct DocumentEditRequest {
  std::string document_id;
  std::string base_revision;
  std::string client_edit_id;
  std::vector<TextEdit> edits;
};
TARN_JSON_RECORD(DocumentEditRequest, TARN_FIELD(document_id), TARN_FIELD(base_revision),
                 TARN_FIELD(client_edit_id), TARN_FIELD(edits));

struct DocumentEditResponse {
  std::string revision;
  std::uint32_t length_utf16 = 0;
};
TARN_JSON_RECORD(DocumentEditResponse, TARN_FIELD(revision), TARN_FIELD(length_utf16));

struct DocumentSaveRequest {
  std::string document_id;
  std::string revision;
  bool overwrite_disk_changes = false;
};
TARN_JSON_RECORD(DocumentSaveRequest, TARN_FIELD(document_id), TARN_FIELD(revision),
                 TARN_FIELD(overwrite_disk_changes).defaulted());

struct DocumentCloseRequest {
  std::string document_id;
  bool discard = false;
};
TARN_JSON_RECORD(DocumentCloseRequest, TARN_FIELD(document_id), TARN_FIELD(discard).defaulted());

struct DocumentState {
  std::string document_id;
  std::string workspace_id;
  std::string path;
  std::string revision;
  std::optional<std::string> content;
  std::optional<std::string> unsupported;
  LineEnding line_ending = LineEnding::none;
  bool has_bom = false;
  bool dirty = false;
  bool disk_changed = false;

  bool operator==(const DocumentState&) const = default;
};
TARN_JSON_RECORD(DocumentState, TARN_FIELD(document_id), TARN_FIELD(workspace_id), TARN_FIELD(path),
                 TARN_FIELD(revision), TARN_FIELD(content).optional(), TARN_FIELD(unsupported).optional(),
                 TARN_FIELD(line_ending), TARN_FIELD(has_bom), TARN_FIELD(dirty), TARN_FIELD(disk_changed));

struct TextRange {
  TextPos start;
  TextPos end;  // after the last character

  bool operator==(const TextRange&) const = default;
};
TARN_JSON_RECORD(TextRange, TARN_FIELD(start), TARN_FIELD(end));

}  // namespace tarn_domain::api
