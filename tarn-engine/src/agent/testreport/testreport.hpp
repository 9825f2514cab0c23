// A check's output read as per-test results and compared with the baseline's,
// so a regression tells apart from a failure that was there before; and the
// small text judgements the verification makes of an output. Pure functions.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"

namespace tarn_engine::agent {
struct Work;
}

namespace tarn_engine::agent::testreport {

enum class Status : std::uint8_t { Passed, Failed, Skipped };
// Test name to status; a name reported twice keeps its last status.
using Report = std::map<std::string, Status, std::less<>>;

// A report and the lines it could not finish reading: a line that would take
// a form past its match limit is left unread, as a line of no known form is,
// and counted here.
struct Reading {
  Report tests;
  std::size_t lines_over_limit = 0;
};

// Reads unittest's verbose lines (with docstrings and subtests), the Rust
// harness (doc tests too) and node's spec reporter, in time linear in the
// output's length.
Reading read(std::string_view output);
// read(output).tests.
Report parse(std::string_view output);
// None when `current` is empty.
std::optional<tarn_domain::api::TestSummary> summarize(const Report* baseline, const Report& current);

}  // namespace tarn_engine::agent::testreport

namespace tarn_engine::agent {

// The runner reports that it ran no tests.
bool ran_no_tests(std::string_view output);
// The test suite failed to load (imports, collection, a missing manifest).
bool suite_failed_to_load(std::string_view output);
// Some failing name holds the stem of a changed file, or of a file that
// mentions one.
bool related_tests_fail(const Work& work, const std::vector<std::string>& changed,
                        const std::vector<std::string>& failing);
std::string_view outcome_str(tarn_domain::api::CheckOutcome outcome);
// The note a file tool appends when an edit leaves more syntax errors than
// the file had; empty otherwise.
std::string syntax_note(const std::string* before, std::string_view path, const std::string* after);

}  // namespace tarn_engine::agent
