// Language-server and symbol-graph records: the servers' status and install,
// definitions and references with how sure each answer is, and the graph
// around one symbol. Generations travel as decimal text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/documents.hpp"
#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// One language server as the client sees it. `state` is free text, not an enum, so a new value
// needs no change here, but a misspelt one still compiles.
struct ServerStatus {
  std::string server;
  std::vector<std::string> languages;
  std::string image;
  bool installed = false;
  std::string state;
  std::optional<std::string> reason;
  std::vector<std::string> capabilities;
  std::optional<std::string> server_info;
  std::uint32_t restarts = 0;
  bool operator==(const ServerStatus&) const = default;
};
// `reason` and `server_info` lack `skip_none()`, so when unset their keys are still written, as
// null.
TARN_JSON_RECORD(ServerStatus, TARN_FIELD(server), TARN_FIELD(languages), TARN_FIELD(image),
                 TARN_FIELD(installed), TARN_FIELD(state), TARN_FIELD(reason).optional(),
                 TARN_FIELD(capabilities), TARN_FIELD(server_info).optional(), TARN_FIELD(restarts));

struct SemanticsInstallRequest {
  std::string server;
};
TARN_JSON_RECORD(SemanticsInstallRequest, TARN_FIELD(server));

enum class EvidenceClass : std::uint8_t { RESOLVED, SYNTACTIC, HEURISTIC, UNRESOLVED };
// The texts pair with the enumerators by position: a new class goes at the same place in both
// lists, or the later ones get the wrong text.
TARN_JSON_ENUM(EvidenceClass, "RESOLVED", "SYNTACTIC", "HEURISTIC", "UNRESOLVED");

struct DefinitionRequest {
  std::string workspace_id;
  std::string path;
  std::uint32_t row = 0;
  // Counted in UTF-16 code units, not bytes or characters: in a row reading "a😀b" the "b" is at
  // column 3, since the emoji takes two units.
  std::uint32_t col_utf16 = 0;
};
TARN_JSON_RECORD(DefinitionRequest, TARN_FIELD(workspace_id), TARN_FIELD(path), TARN_FIELD(row),
                 TARN_FIELD(col_utf16));

// `path` and `external` are independent optionals; the type does not stop both or neither from
// being set, so check each before use. `range` is not optional and is written even if it was never
// filled in.
struct SemanticLocation {
  std::optional<std::string> path;
  std::optional<std::string> external;
  TextRange range;
  std::optional<std::string> symbol_id;
  std::optional<std::string> qualified_name;
  // Starts at the weakest claim, so a location whose class was never set does not pass for a
  // resolved one.
  EvidenceClass class_ = EvidenceClass::UNRESOLVED;
  bool operator==(const SemanticLocation&) const = default;
};
// `class` is a C++ keyword, so the member is `class_` and its JSON key is given by hand;
// `TARN_FIELD` would take the member's own name.
TARN_JSON_RECORD(SemanticLocation, TARN_FIELD(path).optional(), TARN_FIELD(external).optional(),
                 TARN_FIELD(range), TARN_FIELD(symbol_id).optional(), TARN_FIELD(qualified_name).optional(),
                 ::tarn_domain::json::field("class", &Self::class_));

struct DefinitionResponse {
  std::string index_generation;
  std::optional<std::string> view_digest;
  std::string source;
  // Set apart from the class of each location; neither is derived from the other here.
  EvidenceClass class_ = EvidenceClass::UNRESOLVED;
  std::vector<SemanticLocation> locations;
  std::optional<std::string> note;
};
TARN_JSON_RECORD(DefinitionResponse, TARN_FIELD(index_generation), TARN_FIELD(view_digest).optional(),
                 TARN_FIELD(source), ::tarn_domain::json::field("class", &Self::class_),
                 TARN_FIELD(locations), TARN_FIELD(note).optional());

struct SymbolRef {
  std::string workspace_id;
  std::string symbol_id;
};
TARN_JSON_RECORD(SymbolRef, TARN_FIELD(workspace_id), TARN_FIELD(symbol_id));

struct Evidence {
  std::string path;
  TextRange range;
  bool operator==(const Evidence&) const = default;
};
TARN_JSON_RECORD(Evidence, TARN_FIELD(path), TARN_FIELD(range));

// Shared by the references and neighborhood answers, so a changed key alters both.
struct GraphEdge {
  std::string from;
  std::string to;
  std::string kind;
  EvidenceClass class_ = EvidenceClass::UNRESOLVED;
  std::optional<Evidence> evidence;
  std::string source;
  bool operator==(const GraphEdge&) const = default;
};
TARN_JSON_RECORD(GraphEdge, TARN_FIELD(from), TARN_FIELD(to), TARN_FIELD(kind),
                 ::tarn_domain::json::field("class", &Self::class_), TARN_FIELD(evidence).optional(),
                 TARN_FIELD(source));

struct ReferencesResponse {
  std::string index_generation;
  std::optional<std::string> view_digest;
  std::string source;
  EvidenceClass class_ = EvidenceClass::UNRESOLVED;
  std::vector<GraphEdge> edges;
  std::optional<std::string> note;
};
TARN_JSON_RECORD(ReferencesResponse, TARN_FIELD(index_generation), TARN_FIELD(view_digest).optional(),
                 TARN_FIELD(source), ::tarn_domain::json::field("class", &Self::class_), TARN_FIELD(edges),
                 TARN_FIELD(note).optional());

struct NeighborhoodRequest {
  std::string workspace_id;
  std::string symbol_id;
  // Unset stays distinct from 0 for both limits; no default is filled in here.
  std::optional<std::uint32_t> depth;
  std::optional<std::uint32_t> max_nodes;
};
TARN_JSON_RECORD(NeighborhoodRequest, TARN_FIELD(workspace_id), TARN_FIELD(symbol_id),
                 TARN_FIELD(depth).optional(), TARN_FIELD(max_nodes).optional());

struct GraphNode {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> path;
  bool operator==(const GraphNode&) const = default;
};
TARN_JSON_RECORD(GraphNode, TARN_FIELD(id), TARN_FIELD(kind), TARN_FIELD(label), TARN_FIELD(path).optional());

// Edges name their ends by text alone, and nothing in this record ties `from` or `to` to an entry
// of `nodes`; look the ids up with a missing node in mind.
struct NeighborhoodResponse {
  std::string index_generation;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  bool truncated = false;
};
TARN_JSON_RECORD(NeighborhoodResponse, TARN_FIELD(index_generation), TARN_FIELD(nodes), TARN_FIELD(edges),
                 TARN_FIELD(truncated));

}  // namespace tarn_domain::api
