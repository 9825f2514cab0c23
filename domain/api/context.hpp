// The code context placed in a turn's prompt (a manifest of segments, stored
// as compact text in `context_manifests`, every key always written and
// required when read, undeclared keys refused) and the transcript's written
// forms of a selection and of a compaction.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

// One piece of source placed in a prompt. `kind`, `detail_level` and
// `inclusion_reason` are the context selection's own free words.
struct ContextSegment {
  std::string kind;
  std::string path;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string label;
  std::string source_digest;
  std::string detail_level;
  std::string inclusion_reason;
  std::uint32_t estimated_tokens = 0;
  bool truncated = false;

  bool operator==(const ContextSegment&) const = default;
};
TARN_JSON_RECORD(ContextSegment, TARN_FIELD(kind), TARN_FIELD(path), TARN_FIELD(start_byte),
                 TARN_FIELD(end_byte), TARN_FIELD(start_line), TARN_FIELD(end_line), TARN_FIELD(label),
                 TARN_FIELD(source_digest), TARN_FIELD(detail_level), TARN_FIELD(inclusion_reason),
                 TARN_FIELD(estimated_tokens), TARN_FIELD(truncated));

// One selection's context. Empty lists are valid; only an absent key fails.
struct ContextManifest {
  std::string tree_digest;
  std::string index_version;
  std::uint32_t budget_tokens = 0;
  std::uint32_t estimated_tokens = 0;
  std::string estimate_method;
  std::vector<ContextSegment> segments;
  std::vector<std::string> omitted;
  std::uint32_t map_lines = 0;

  bool operator==(const ContextManifest&) const = default;
};
TARN_JSON_RECORD(ContextManifest, TARN_FIELD(tree_digest), TARN_FIELD(index_version),
                 TARN_FIELD(budget_tokens), TARN_FIELD(estimated_tokens), TARN_FIELD(estimate_method),
                 TARN_FIELD(segments), TARN_FIELD(omitted), TARN_FIELD(map_lines));

// One row of `context_manifests` as the transcript sends it; the token counts
// are null until known.
struct ContextRecord {
  std::uint32_t turn = 0;
  std::string kind;
  ContextManifest manifest;
  std::optional<std::uint32_t> estimated_prompt_tokens;
  std::optional<std::uint32_t> actual_prompt_tokens;

  bool operator==(const ContextRecord&) const = default;
};
TARN_JSON_RECORD(ContextRecord, TARN_FIELD(turn), TARN_FIELD(kind), TARN_FIELD(manifest),
                 TARN_FIELD(estimated_prompt_tokens).optional(), TARN_FIELD(actual_prompt_tokens).optional());

// One row of `compactions` as the transcript sends it (without its time).
struct CompactionRecord {
  std::uint32_t epoch = 0;
  std::uint32_t turn = 0;
  std::uint32_t covers_from = 0;
  std::uint32_t covers_to = 0;
  std::string tree_digest;
  std::string summary;

  bool operator==(const CompactionRecord&) const = default;
};
TARN_JSON_RECORD(CompactionRecord, TARN_FIELD(epoch), TARN_FIELD(turn), TARN_FIELD(covers_from),
                 TARN_FIELD(covers_to), TARN_FIELD(tree_digest), TARN_FIELD(summary));

}  // namespace tarn_domain::api
