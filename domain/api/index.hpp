// Code index records: the syntax index's status, symbol search and the
// outline of one file. Generations and times travel as decimal text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/text_pos.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// Parameters of "index.status" (and of "semantics.status").
struct IndexStatusRequest {
  std::string workspace_id;
};
TARN_JSON_RECORD(IndexStatusRequest, TARN_FIELD(workspace_id));

struct IndexSearchRequest {
  std::string workspace_id;
  std::string query;
  std::optional<std::string> kind;
  // Unset when the key is absent or null, which stays distinct from an explicit 0. The record sets
  // no upper bound beyond the 32-bit range.
  std::optional<std::uint32_t> limit;
};
TARN_JSON_RECORD(IndexSearchRequest, TARN_FIELD(workspace_id), TARN_FIELD(query), TARN_FIELD(kind).optional(),
                 TARN_FIELD(limit).optional());

struct IndexOutlineRequest {
  std::string workspace_id;
  std::string path;
};
TARN_JSON_RECORD(IndexOutlineRequest, TARN_FIELD(workspace_id), TARN_FIELD(path));

// A list of these stands where a map might: it keeps the order in which it was filled, and nothing
// in the type stops a key from appearing twice.
struct CountEntry {
  std::string key;
  std::uint32_t count = 0;
  bool operator==(const CountEntry&) const = default;
};
TARN_JSON_RECORD(CountEntry, TARN_FIELD(key), TARN_FIELD(count));

struct IndexStatus {
  std::string workspace_id;
  // Text keeps large values exact for readers that hold JSON numbers as doubles, which are exact
  // only up to 9007199254740992. Compare for equality or convert first: as text, "10" sorts before
  // "9".
  std::string generation;
  std::uint32_t files = 0;
  std::uint32_t symbols = 0;
  std::vector<CountEntry> by_state;
  std::vector<CountEntry> by_language;
  bool pending = false;
  std::string watcher;
  std::uint32_t skipped_files = 0;
  // Null is the "no time" value; do not write "0" for it, which would read as a moment in 1970.
  std::optional<std::string> published_at_unix_ms;
};
TARN_JSON_RECORD(IndexStatus, TARN_FIELD(workspace_id), TARN_FIELD(generation), TARN_FIELD(files),
                 TARN_FIELD(symbols), TARN_FIELD(by_state), TARN_FIELD(by_language), TARN_FIELD(pending),
                 TARN_FIELD(watcher), TARN_FIELD(skipped_files), TARN_FIELD(published_at_unix_ms).optional());

// Gives the same stretch twice, as byte offsets and as TextPos values, so both pairs must be
// updated together. The 32-bit offsets reach up to 4294967295.
struct SourceRange {
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  TextPos start;
  TextPos end;
  bool operator==(const SourceRange&) const = default;
};
TARN_JSON_RECORD(SourceRange, TARN_FIELD(start_byte), TARN_FIELD(end_byte), TARN_FIELD(start),
                 TARN_FIELD(end));

struct SymbolInfo {
  std::string symbol_id;
  std::string path;
  std::string language;
  std::string kind;
  std::string name;
  std::string qualified_name;
  // Null for a symbol without a parent. Otherwise it is an id and not a nested record, so a tree
  // has to be rebuilt by matching it against symbol_id, and the parent may not be in the same
  // list.
  std::optional<std::string> parent_id;
  // Held by value, so SourceRange has to be defined before this struct.
  SourceRange full;
  std::string signature;
  std::string body_digest;
  std::string file_digest;
  std::string evidence;
  bool operator==(const SymbolInfo&) const = default;
};
TARN_JSON_RECORD(SymbolInfo, TARN_FIELD(symbol_id), TARN_FIELD(path), TARN_FIELD(language), TARN_FIELD(kind),
                 TARN_FIELD(name), TARN_FIELD(qualified_name), TARN_FIELD(parent_id).optional(),
                 TARN_FIELD(full), TARN_FIELD(signature), TARN_FIELD(body_digest), TARN_FIELD(file_digest),
                 TARN_FIELD(evidence));

struct IndexedFileInfo {
  std::string path;
  std::string language;
  std::string grammar_version;
  std::string file_digest;
  std::string parse_state;
  bool depth_limited = false;
  std::uint32_t error_nodes = 0;
  std::uint32_t symbol_count = 0;
  std::string source;
  bool operator==(const IndexedFileInfo&) const = default;
};
TARN_JSON_RECORD(IndexedFileInfo, TARN_FIELD(path), TARN_FIELD(language), TARN_FIELD(grammar_version),
                 TARN_FIELD(file_digest), TARN_FIELD(parse_state), TARN_FIELD(depth_limited),
                 TARN_FIELD(error_nodes), TARN_FIELD(symbol_count), TARN_FIELD(source));

// The answer of "index.search" (file always null) and "index.outline".
struct IndexSymbolsResponse {
  // The same decimal text form as in IndexStatus, so an answer can be matched against a status by
  // comparing the two texts.
  std::string generation;
  std::optional<IndexedFileInfo> file;
  std::vector<SymbolInfo> symbols;
};
TARN_JSON_RECORD(IndexSymbolsResponse, TARN_FIELD(generation), TARN_FIELD(file).optional(),
                 TARN_FIELD(symbols));

}  // namespace tarn_domain::api
