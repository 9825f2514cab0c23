// A finished run's report, check lines, live-build note and the record of an
// automatic apply, over a real database for the report's two queries.
#include "tarn-engine/src/agent/lifecycle/run_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tarn-engine/src/runtime/error.hpp"
#include "tests/support/engine_fixture.hpp"

namespace run_report_test {
namespace {

namespace api = tarn_domain::api;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::agent::Ending;
using tarn_engine::agent::ReportInputs;
using tarn_engine::error::EngineError;

// Pins the exact wording of what a finished run tells its user, so a changed separator, label or
// order fails here. The first tests pass hand-built values straight to check_line,
// build_failure_note and apply_record. The last one seeds rows in the engine's database and builds
// the whole report inside a storage read.
TEST(RunReportLines, CheckLinesAsOneTable) {
  // One name more than a check line lists: the first 30 are written out and the last becomes " and
  // 1 more".
  std::vector<std::string> many;
  for (int i = 1; i <= 31; ++i) many.push_back("t" + std::to_string(i));
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += (i > 1 ? ", t" : "t") + std::to_string(i);
  struct Case {
    api::CheckInfo check;
    std::string line;
  };
  auto check = [](api::CheckKind kind, std::string command, api::CheckOutcome outcome) {
    api::CheckInfo c;
    c.kind = kind;
    c.command = std::move(command);
    c.outcome = outcome;
    return c;
  };
  api::CheckInfo tallied = check(api::CheckKind::verify, "pytest", api::CheckOutcome::FAILED);
  // 7 passed, 31 failed and 2 skipped make the total of 40, which the line itself leaves out. The
  // empty new_failing list adds no section.
  tallied.tests = api::TestSummary{.total = 40,
                                   .passed = 7,
                                   .failed = 31,
                                   .skipped = 2,
                                   .fixed = {"f"},
                                   .regressed = many,
                                   .still_failing = {"s1", "s2"},
                                   .new_failing = {}};
  // Adds the bracketed remark at the very end of the line, after all the name lists.
  tallied.source_changed = true;
  // An empty command is shown as "no command", and a check without a test summary ends after its
  // outcome. The verify kind is labelled "whole suite".
  const std::vector<Case> cases = {
      {check(api::CheckKind::baseline, "", api::CheckOutcome::UNAVAILABLE),
       "- baseline: no command (UNAVAILABLE)"},
      {check(api::CheckKind::targeted, "pytest -q t.py", api::CheckOutcome::PASSED),
       "- targeted: pytest -q t.py (PASSED)"},
      {check(api::CheckKind::acceptance, "npm test", api::CheckOutcome::TIMED_OUT),
       "- acceptance (original tests): npm test (TIMED_OUT)"},
      {tallied,
       "- whole suite: pytest (FAILED) — 7 passed, 31 failed, 2 skipped; regressed: " + thirty +
           " and 1 more; failing before too: s1, s2; fixed: f [sources changed during the check: result not "
           "accepted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn_engine::agent::check_line(c.check), c.line);
  EXPECT_EQ(tarn_engine::agent::names({}), "");
}

TEST(RunReportLines, BuildNoteTakesTheLastLineThatIsNotBlank) {
  using tarn_engine::agent::build_failure_note;
  const std::string head = "`npm run build` failed, so the preview may be out of date: ";
  // Seen from the end, the lines of spaces and the empty one are passed over; the first with text
  // is trimmed of its spaces and carriage return.
  EXPECT_EQ(build_failure_note("a\r\n  Error: vite failed  \r\n\n   \n"), head + "Error: vite failed");
  // With nothing but blank output the note is the bare opening, including the space after its
  // colon.
  EXPECT_EQ(build_failure_note(""), head);
  EXPECT_EQ(build_failure_note(" \n\t\n"), head);
  // One byte over the limit of 300, so the clip remark counts exactly 1 hidden byte.
  const std::string note = build_failure_note(std::string(301, 'x'));
  EXPECT_EQ(note, head + std::string(300, 'x') + "\n… [1 more bytes not shown]");
}

TEST(RunReportLines, ApplyRecordsAsOneTable) {
  using tarn_engine::agent::apply_record;
  using tarn_engine::agent::ApplyRecord;
  // A null error means the apply went through, and there is no detail to keep.
  EXPECT_EQ(apply_record(nullptr), (ApplyRecord{"applied", std::nullopt}));
  auto conflict = [](nlohmann::json details) {
    return EngineError(ErrorCode::ApplyConflict, RetryClass::USER_ACTION, "conflict").with_details(details);
  };
  // Of the four entries the second has no path and the third has a number for one; both are left
  // out, and the two string paths keep their order.
  const EngineError with_paths =
      conflict({{"conflicts", {{{"path", "a.py"}}, {{"kind", "x"}}, {{"path", 3}}, {{"path", "b.py"}}}}});
  EXPECT_EQ(apply_record(&with_paths), (ApplyRecord{"conflict", R"(["a.py","b.py"])"}));
  const EngineError without = EngineError(ErrorCode::ApplyConflict, RetryClass::USER_ACTION, "conflict");
  EXPECT_EQ(apply_record(&without), (ApplyRecord{"conflict", std::nullopt}));
  // An error of another kind is recorded as a conflict too, with its message wrapped in a
  // one-element array so that the detail stays a JSON list.
  const EngineError other = EngineError::storage("disk full");
  EXPECT_EQ(apply_record(&other), (ApplyRecord{"conflict", R"(["could not apply: disk full"])"}));
}

using RunReport = tarn_test::EngineTest;

TEST_F(RunReport, ReportLinesInOrderWithTheTasksEventsAndChecks) {
  auto report = [&](const ReportInputs& in) {
    auto build = [](tarn_engine::storage::Connection& c, auto& in) {
      return tarn_engine::agent::run_report(c, "t1", in);
    };
    return run(engine_->storage().read(build, in)).value();
  };
  ReportInputs plain;
  // No rows exist yet and the ending is the default one. The lines for a reason, a closer look and
  // edited tests drop out, while "Checks:" stays without entries.
  plain.repair_limit = 3;
  EXPECT_EQ(report(plain),
            "Result: verified.\nChanged files (0): none\nRepairs: 0 of 3\nDelivery contract: browser=false, "
            "gameplay=false, persistence=false.\nEfficiency evidence events: []. Model usage includes "
            "repairs; wire "
            "reduction is not a dollar-savings claim.\nChecks:\n");

  // The t2 row must not be counted, so t1 has one cache and two read_dedup events, listed by kind.
  // Check c2 is inserted first but started at 20, after c1 at 10, and the report puts c1 first.
  tarn_test::sql(
      data(),
      "INSERT INTO agent_efficiency_events (task_id, turn, kind, source_digest, detail, created_at_ms) "
      "VALUES ('t1', 1, 'read_dedup', 'd', '{}', 1), ('t1', 2, 'cache', 'd', '{}', 1), "
      "('t1', 3, 'read_dedup', 'd', '{}', 1), ('t2', 1, 'cache', 'd', '{}', 1);"
      "INSERT INTO checks (id, task_id, attempt_epoch, kind, candidate_digest, environment_digest, "
      "command, outcome, exit_code, output_truncated, source_changed, note, started_at_ms, ended_at_ms) "
      "VALUES ('c2', 't1', 1, 'verify', 'c', 'e', 'pytest', 'PASSED', 0, 0, 0, NULL, 20, 30), "
      "('c1', 't1', 1, 'baseline', 'c', 'e', '', 'FAILED', 1, 0, 0, NULL, 10, 15);");
  ReportInputs full;
  full.ending = Ending::unverified("no test covers the change");
  full.changed_paths = {"a.py", "b/c.py"};
  full.broad_reasons = {"many files", "config changed"};
  full.edited_tests = {"tests/test_a.py"};
  full.repairs = 1;
  full.repair_limit = 3;
  full.browser = true;
  // Broad reasons are joined with semicolons, the paths with commas. The baseline's empty command
  // reads "no command" here as well.
  EXPECT_EQ(
      report(full),
      "Result: finished without full verification.\nReason: no test covers the change\nChanged files (2): "
      "a.py, b/c.py\nNeeds a closer look (the whole suite was run): many files; config changed\nExisting "
      "tests "
      "edited or deleted: tests/test_a.py\nRepairs: 1 of 3\nDelivery contract: browser=true, gameplay=false, "
      "persistence=false.\nEfficiency evidence events: [[\"cache\",1],[\"read_dedup\",2]]. Model usage "
      "includes repairs; wire reduction is not a dollar-savings claim.\nChecks:\n- baseline: no command "
      "(FAILED)\n- whole suite: pytest (PASSED)\n");
  // A paused run counts as interrupted for delivery, since it can be resumed.
  EXPECT_EQ(tarn_engine::agent::delivery_outcome(Ending::Kind::Paused), "INTERRUPTED");
}

}  // namespace
}  // namespace run_report_test
