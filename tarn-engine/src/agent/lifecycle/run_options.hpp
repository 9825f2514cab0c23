// RunOptions: the per-run choices that `agent_runs` has no column for, stored
// as compact JSON text in its `run_options` column, with the two records
// nested in it: a thread's goal (GoalState) and a retried turn's version link
// (VersionOf). Other statements look inside the stored text with SQLite's JSON
// functions ($.side_of, $.goal.state, $.version.of, ...), so key names and
// nesting are part of the database format.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/goals/goal.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::agent::versions {

// What makes a run a version of an earlier turn: `of` is the root turn.
struct VersionOf {
  std::string of;
  std::optional<std::string> change;
  std::vector<std::string> steers;

  bool operator==(const VersionOf&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(VersionOf, TARN_FIELD(of),
                                  TARN_FIELD(change).optional().defaulted().skip_none(),
                                  TARN_FIELD(steers).defaulted().skip_empty());

}  // namespace tarn_engine::agent::versions

namespace tarn_engine::agent {

struct RunOptions {
  std::optional<bool> packages_requested;
  std::optional<std::string> workbench;
  std::vector<std::string> creative_tools;
  std::vector<std::string> mcp_servers;
  std::vector<std::string> mcp_hosts;
  bool research = false;
  std::vector<std::string> skills;
  std::vector<std::string> connectors;
  std::optional<std::string> projects_dir;
  std::optional<std::string> forked_from;
  std::optional<std::int64_t> compact_before_ms;
  std::optional<goals::GoalState> goal;
  std::optional<versions::VersionOf> version;
  std::optional<std::vector<std::string>> fork_turns;
  std::optional<std::string> side_of;

  bool operator==(const RunOptions&) const = default;
};
// Object form (any key order, undeclared keys skipped) or array form (the
// positions of the declaration, possibly cut short).
TARN_JSON_RECORD_SKIPPING_UNKNOWN(RunOptions, TARN_FIELD(packages_requested).optional().defaulted(),
                                  TARN_FIELD(workbench).optional().defaulted(),
                                  TARN_FIELD(creative_tools).defaulted(), TARN_FIELD(mcp_servers).defaulted(),
                                  TARN_FIELD(mcp_hosts).defaulted(), TARN_FIELD(research).defaulted(),
                                  TARN_FIELD(skills).defaulted(), TARN_FIELD(connectors).defaulted(),
                                  TARN_FIELD(projects_dir).optional().defaulted().skip_none(),
                                  TARN_FIELD(forked_from).optional().defaulted().skip_none(),
                                  TARN_FIELD(compact_before_ms).optional().defaulted().skip_none(),
                                  TARN_FIELD(goal).optional().defaulted().skip_none(),
                                  TARN_FIELD(version).optional().defaulted().skip_none(),
                                  TARN_FIELD(fork_turns).optional().defaulted().skip_none(),
                                  TARN_FIELD(side_of).optional().defaulted().skip_none());

// The stored text, with the reader's message (and position) on a fault.
std::expected<RunOptions, tarn_domain::json::ReadError> read_run_options(std::string_view text);
// Where a missing or unreadable text means the default options.
RunOptions run_options_or_default(const std::optional<std::string>& text);
std::string write_run_options(const RunOptions& options);

}  // namespace tarn_engine::agent
