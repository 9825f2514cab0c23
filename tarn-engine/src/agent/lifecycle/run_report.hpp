// The texts and records a finished run leaves on its row: the final report,
// the delivery outcome word, the note of a failed live build, and what an
// automatic apply's result records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::agent {

struct ReportInputs {
  Ending ending;
  std::vector<std::string> changed_paths;  // in path order
  std::vector<std::string> broad_reasons;  // why the whole suite was run
  std::vector<std::string> edited_tests;   // baseline test files the run edited or deleted
  std::vector<std::string> skipped_paths;  // changed files left out of the candidate for their names
  std::uint32_t repairs = 0;
  std::uint32_t repair_limit = 0;
  bool browser = false, gameplay = false, persistence = false;
};

std::string_view first_report_line(Ending::Kind kind);
// "SUCCEEDED", "UNVERIFIED", "FAILED" or "INTERRUPTED".
std::string_view delivery_outcome(Ending::Kind kind);
// At most 30 names joined with ", ", then " and {} more".
std::string names(const std::vector<std::string>& list);
// A check outcome as the report and the baseline note spell it ("PASSED" ...).
std::string_view outcome_word(tarn_domain::api::CheckOutcome outcome);
// One "- kind: command (OUTCOME)..." line of the report, without its "\n".
std::string check_line(const tarn_domain::api::CheckInfo& check);
// The whole report; reads the task's efficiency events and checks on `c`.
Result<std::string> run_report(storage::Connection& c, std::string_view task_id, const ReportInputs& in);

// The note of a live build that did not succeed, from its output's tail.
std::string build_failure_note(std::string_view output_tail);

struct ApplyRecord {
  std::string apply_state;                     // "applied" or "conflict"
  std::optional<std::string> apply_conflicts;  // a JSON array of texts, or none
  bool operator==(const ApplyRecord&) const = default;
};
// What the run row records of an automatic apply's result.
ApplyRecord apply_record(const error::EngineError* failure);

}  // namespace tarn_engine::agent
