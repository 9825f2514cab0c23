
/*
 * Runs the project's check ahead of an agent's first change, words the result as a note for the
 * model and leaves in Work what later steps need to know about it. ensure_baseline plans, runs and
 * judges the check through the BaselineChecks callbacks, then has baseline_note build the text.
 * For a resumed run, restore_baseline refills the suite and module facts from stored data and adds
 * the parsed test report, with no note. Both paths decide through suite_unloadable, so one rule
 * holds for fresh and resumed runs.
 */
#include "tarn-engine/src/agent/turns/baseline.hpp"

#include <fmt/format.h>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/checks/run_check.hpp"
#include "tarn-engine/src/agent/context/context.hpp"
#include "tarn-engine/src/agent/context/select.hpp"
#include "tarn-engine/src/agent/lifecycle/run_report.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/testreport/testreport.hpp"
#include "tarn-engine/src/agent/tools/output_tail.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/agent/verify/environment.hpp"
#include "tarn-engine/src/agent/verify/plan.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::agent {

namespace api = tarn_domain::api;

BaselineChecks BaselineChecks::real() {
  BaselineChecks checks;
  // Any planning result other than a CheckPlan becomes none, which ensure_baseline takes as
  // nothing to run and no note.
  checks.plan_with = [](api::Toolchain toolchain, const tree::TaskTree& tree,
                        bool packages) -> std::optional<verify::Plan> {
    auto planned = verify::plan_with(toolchain, tree, packages);
    const auto* plan = std::get_if<verify::CheckPlan>(&planned);
    if (!plan) return std::nullopt;
    return verify::Plan{plan->label, plan->command};
  };
  checks.run_check = [](Engine& engine, const RunCtx& ctx, Work& work,
                        const verify::Plan& plan) -> boost::asio::awaitable<Result<verify::CheckRun>> {
    // Only the label is taken from `plan`; the check itself is chosen by its kind, the same kind
    // restore_baseline's query selects.
    auto ran_r = co_await agent::run_check(engine, ctx, work, api::CheckKind::baseline);
    auto ran = CO_TRY(std::move(ran_r));
    co_return verify::CheckRun{plan.label, ran.check.outcome, std::move(ran.output),
                               std::move(ran.check.tests)};
  };
  // The `agent::` is needed here: inside this member function the bare name would find the data
  // member, not the free function.
  checks.suite_failed_to_load = agent::suite_failed_to_load;
  checks.missing_modules = agent::missing_modules;
  return checks;
}

namespace {

constexpr std::string_view UNLOADABLE_ADVICE =
    " This sandbox cannot run them as they are: do not set up their test runner, which rarely works here and "
    "costs "
    "the user. A quick, focused check that needs a package or two is still worth it; otherwise check the "
    "change by "
    "reading it and the tests that cover it.";

}  // namespace

bool suite_unloadable(const verify::CheckRun& run, bool failed_to_load) {
  const bool failed = run.outcome == api::CheckOutcome::FAILED || run.outcome == api::CheckOutcome::TIMED_OUT;
  // A missing summary counts as no test passed. A FAILED run with 3 passed tests is therefore
  // never unloadable, even when failed_to_load is true: part of the suite works.
  const bool none_passed = !run.tests || run.tests->passed == 0;
  return failed && none_passed && failed_to_load;
}

std::string baseline_note(const verify::CheckRun& run, bool failed_to_load, bool unloadable, bool large,
                          const std::optional<std::string>& code) {
  // 5.
  std::string note = fmt::format("\n\n[Note from the app: before your first change it ran {} \u2192 {}.",
                                 run.label, outcome_word(run.outcome));
  // 6.
  if (run.outcome != api::CheckOutcome::PASSED) {
    // A passed check gets the opening sentence alone. Load errors replace the output tail, and
    // `unloadable` matters only inside this branch.
    if (failed_to_load) {
      // 7.
      note += fmt::format(" {} did not load: {}.", unloadable ? "Its tests" : "Some of its tests",
                          load_error(run.output));
      if (unloadable) note += UNLOADABLE_ADVICE;
    } else {
      // 8.2, 9.
      note += fmt::format(" End of its output:\n```\n{}\n```",
                          keep_end(run.output, large ? BASELINE_TAIL_BYTES_LARGE : BASELINE_TAIL_BYTES));
      // ensure_baseline selects no code for a large index, so such a note has only the shorter
      // tail, cut with 1365 instead of 4096.
      if (code) note += fmt::format("\nCode the failure points to:\n{}", *code);
    }
  }
  // 10.
  note += "]";
  return note;
}

boost::asio::awaitable<Result<std::optional<std::string>>> ensure_baseline(Engine& engine, const RunCtx& ctx,
                                                                           Work& work,
                                                                           std::optional<std::string> query) {
  static const BaselineChecks checks = BaselineChecks::real();
  co_return co_await ensure_baseline(engine, ctx, work, std::move(query), checks);
}

boost::asio::awaitable<Result<std::optional<std::string>>> ensure_baseline(Engine& engine, const RunCtx& ctx,
                                                                           Work& work,
                                                                           std::optional<std::string> query,
                                                                           const BaselineChecks& checks) {
  // 1. Set first: a check that fails is not tried again in this run.
  if (work.baseline_done) co_return std::nullopt;
  // Nothing suspends between the test above and this line, so a second call made while the check
  // is still running gets none as well.
  work.baseline_done = true;
  // 2.
  auto plan = checks.plan_with(ctx.toolchain, work.tree, ctx.packages);
  if (!plan) co_return std::nullopt;
  // 3.
  auto ran = co_await checks.run_check(engine, ctx, work, *plan);
  // An error here means the check could not be carried out. A check that ran and failed is a value
  // with outcome FAILED and goes on to the note.
  auto run = CO_TRY(std::move(ran));
  // 4.
  const bool failed_to_load = checks.suite_failed_to_load(run.output);
  work.suite_unloadable = suite_unloadable(run, failed_to_load);
  work.missing_modules = checks.missing_modules(run.output);
  bool large = false;
  std::optional<std::string> code;
  if (run.outcome != api::CheckOutcome::PASSED && !failed_to_load) {
    // 8.1.
    co_await Runs::task_index(work);
    // task_index has to come first, because work.index is dereferenced here. Passed checks and
    // suites that did not load skip this work, as their notes use neither `large` nor `code`.
    large = sce::is_large(*work.index);
    // 9.
    if (query && !large && ctx.code_context == api::ContextMode::sce) {
      auto selected = co_await select_context(engine, ctx, work, std::move(*query), run.output, "baseline");
      // A failed selection ends the call with its error, not with a note lacking the code.
      code = CO_TRY(std::move(selected));
    }
  }
  co_return baseline_note(run, failed_to_load, work.suite_unloadable, large, code);
}

boost::asio::awaitable<Result<void>> restore_baseline(Engine& engine, const RunFacts& ctx, Work& work) {
  struct Row {
    std::string operation_id;
    api::CheckOutcome outcome = api::CheckOutcome::FAILED;
    std::optional<std::string> tests;
  };
  auto read = [](storage::Connection& c, const std::string& task) -> Result<std::optional<Row>> {
    // The earliest baseline row wins, with rowid settling equal start times. Rows without an
    // operation are skipped, since the output is fetched by that id.
    auto st =
        TRY(c.query("SELECT operation_id, outcome, tests FROM checks WHERE task_id = ? AND kind = 'baseline' "
                    "AND operation_id IS NOT NULL ORDER BY started_at_ms, rowid LIMIT 1",
                    task));
    if (!TRY(st.step())) return std::optional<Row>();
    Row row{st.row().text(0), api::CheckOutcome::FAILED, st.row().opt_text(2)};
    // The column holds a bare word; the added quotes make it the JSON string the enum reader
    // parses. A word it does not know leaves the outcome at FAILED.
    if (auto outcome = tarn_domain::json::from_text<api::CheckOutcome>("\"" + st.row().text(1) + "\""))
      row.outcome = *outcome;
    return std::optional<Row>(std::move(row));
  };
  auto row_r = co_await engine.storage().read(read, ctx.task_id);
  auto row = CO_TRY(std::move(row_r));
  // Without a baseline row, Work is left untouched.
  if (!row) co_return ok();
  // Named arguments: GCC 12 destroys temporaries inside co_await twice.
  std::string operation = row->operation_id, from = "0";
  // The output is read twice: from its start, limited by CHECK_OUTPUT_BYTES, for the test report,
  // and then its tail, for the load and module checks.
  auto whole_r = co_await engine.operations().operation_output(std::move(operation), std::move(from),
                                                               CHECK_OUTPUT_BYTES);
  auto whole = CO_TRY(std::move(whole_r));
  std::string tail_of = row->operation_id, total = whole.total_bytes;
  auto tail_r = co_await output_tail(engine, std::move(tail_of), std::move(total));
  auto tail = CO_TRY(std::move(tail_r));
  // Up to 256 KiB of runner output: read on the pool, not the engine thread.
  auto parsing = [](const std::string& text) { return testreport::parse(text); };
  testreport::Report report = co_await runtime::run_blocking(parsing, std::move(whole.text));
  // An empty report is not stored, so baseline_report keeps what it had.
  if (!report.empty()) work.baseline_report = std::move(report);
  // The label stays empty, as suite_unloadable reads only the outcome and the tests.
  verify::CheckRun run;
  run.outcome = row->outcome;
  run.output = std::move(tail.text);
  // A null or unreadable summary leaves run.tests empty, which suite_unloadable counts as no test
  // passed.
  if (row->tests)
    if (auto tests = tarn_domain::json::from_text<api::TestSummary>(*row->tests))
      run.tests = std::move(*tests);
  work.suite_unloadable = suite_unloadable(run, suite_failed_to_load(run.output));
  work.missing_modules = missing_modules(run.output);
  co_return ok();
}

}  // namespace tarn_engine::agent
