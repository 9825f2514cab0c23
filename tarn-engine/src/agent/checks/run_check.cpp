
/*
 * Runs one check command in the run's sandbox workspace and records the result. `run_check`
 * flushes pending work, picks the tree to check, plans a command and hands it to `run_command`,
 * which captures the workspace before and after and turns exit status, output and file changes
 * into an outcome. The row and its event are then written in one transaction. Both share `Work`: a
 * check may extend its base, generated set and baseline report, and replaces its tree unless it is
 * an acceptance check. A failed check is a normal result; an error means that the check could not
 * be carried out or was cancelled.
 */
#include "tarn-engine/src/agent/checks/run_check.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "domain/api/events.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/lifecycle/run_report.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/testreport/testreport.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/tools/command_runs.hpp"
#include "tarn-engine/src/agent/tools/output_tail.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/agent/verify/plan.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/offset.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using api::CheckKind;
using api::CheckOutcome;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// --if-present lets npm succeed when a script is not defined, and && stops at the first step that
// fails, so a failing test run is not hidden by a good build.
constexpr std::string_view NODE_SUFFIX = " && npm run typecheck --if-present && npm run build --if-present";

// Tests shorten the ten minutes (TARN_TEST_CHECK_LIMIT_MS) to see a check time out.
std::uint32_t check_limit_ms() {
  // Static, so the setting is read once per process and later changes to it have no effect.
  static const std::uint32_t limit = [] {
    const auto ms = util::test_knob("TARN_TEST_CHECK_LIMIT_MS");
    if (!ms || ms->empty()) return CHECK_TIMEOUT_MS;
    const long long v = std::strtoll(ms->c_str(), nullptr, 10);
    // The setting can only shorten the limit. "500" gives 500 ms; "abc" parses to 0 and, like a
    // negative or too large number, leaves the default.
    return v > 0 && v < CHECK_TIMEOUT_MS ? static_cast<std::uint32_t>(v) : CHECK_TIMEOUT_MS;
  }();
  return limit;
}

// These words are stored in the `kind` column of `checks`, so changing one would no longer match
// rows already written.
std::string_view kind_text(CheckKind kind) {
  switch (kind) {
    case CheckKind::baseline:
      return "baseline";
    case CheckKind::targeted:
      return "targeted";
    case CheckKind::verify:
      return "verify";
    case CheckKind::acceptance:
      return "acceptance";
  }
  return "verify";
}

// Writes `paths` into the sandbox workspace as `from` holds them, deleting
// the ones it lacks.
asio::awaitable<Result<void>> sync_paths(Engine& engine, const Work& work, const tree::TaskTree& from,
                                         const std::vector<std::string>& paths) {
  // `run_check` uses this both ways: to put the original tests in and to put the run's own
  // versions back. A test the run had deleted is missing from `work.tree`, so the way back deletes
  // it again.
  std::vector<sandbox::docker::FileEntry> files;
  std::vector<std::string> deletions;
  for (const auto& path : paths) {
    if (auto entry = from.entry(path))
      files.push_back(std::move(*entry));
    else
      deletions.push_back(path);
  }
  auto synced = co_await engine.local_sandbox().sync_volume(work.volume, work.image, std::move(files),
                                                            std::move(deletions));
  if (!synced)
    co_return std::unexpected(
        EngineError(ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF, synced.error()));
  // Single paths can fail although the sync itself succeeded, and a partly updated workspace must
  // not be checked.
  if (!synced->empty())
    co_return std::unexpected(EngineError(ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF,
                                          "updating the workspace: " + synced->front().why));
  co_return ok();
}

// The defaults describe a check that ran no command: `run_check` starts from them and adds only a
// note when there is no plan.
struct Ran {
  std::optional<std::string> operation_id;
  CheckOutcome outcome = CheckOutcome::UNAVAILABLE;
  std::optional<std::int64_t> exit_code;
  bool truncated = false;
  bool source_changed = false;
  std::optional<std::string> note;
  std::optional<api::TestSummary> tests;
  std::string output;
  // True only if the entire output was read and every test of the baseline report appears in this
  // one.
  bool whole = false;
};

// Step 8: the command, its output and what it left in the workspace.
asio::awaitable<Result<Ran>> run_command(Engine& engine, const RunCtx& ctx, Work& work, CheckKind kind,
                                         std::string command) {
  // For an acceptance check the original tests are already in the workspace by now, so they do not
  // count as changes made by the command.
  auto before_r = co_await capture_tree(engine, work);
  tree::TaskTree before = CO_TRY(std::move(before_r));
  api::OperationRunRequest request{ctx.task_id, std::move(command), check_limit_ms(),
                                   util::new_id("check-op")};
  std::optional<permissions::SandboxPolicy> no_policy;
  auto ran_r =
      co_await engine.operations().run_operation_with(std::move(request), std::move(no_policy), ctx.cancel);
  const api::OperationInfo info = CO_TRY(std::move(ran_r));
  Ran out;
  out.operation_id = info.operation_id;
  out.exit_code = info.exit_code;
  out.truncated = info.output_truncated;
  // Two reads for two uses: the tail is returned and searched for an empty test run, while the
  // text from offset 0 goes to the report parser.
  auto tail_r = co_await output_tail(engine, info.operation_id, info.output_bytes);
  out.output = CO_TRY(std::move(tail_r)).text;
  auto whole_r = co_await engine.operations().operation_output(info.operation_id, "0", CHECK_OUTPUT_BYTES);
  std::string whole = CO_TRY(std::move(whole_r)).text;
  auto after_r = co_await capture_tree(engine, work);
  tree::TaskTree after = CO_TRY(std::move(after_r));

  // Both captures came with their digests: the whole trees are compared and
  // hashed again only on the pool, and only when the command changed files.
  const auto changed = co_await snapshots::changed_paths(after, before);
  // Files the baseline created join the base and `before`, so they count neither as the run's work
  // nor as a source change. A file it merely modified is skipped and stays a difference: a new
  // dist/a.js is absorbed, a rewritten lock file is reported.
  if (kind == CheckKind::baseline) {
    // The files the baseline made.
    for (const auto& path : changed) {
      if (before.get(path)) continue;
      // A path that differs and is missing from `before` must exist in `after`, so the result of
      // find can be used directly.
      const auto& file = after.files().find(path)->second;
      work.base.put(path, file.contents, file.mode);
      before.put(path, file.contents, file.mode);
      work.generated.insert(path);
    }
  } else if (kind != CheckKind::acceptance) {
    // The paths returned here are brought to their `after` state in `before`, which keeps them out
    // of the comparison below. Acceptance checks take neither branch and leave the base alone.
    for (const auto& path : absorb_generated(work.base, work.generated, before, after, changed)) {
      if (auto entry = after.entry(path))
        before.put(path, entry->contents, entry->mode);
      else
        before.remove(path);
    }
  }
  const std::string after_digest = co_await snapshots::digest(after);
  const std::string before_digest = co_await snapshots::digest(before);
  // Compared only after the absorbing above has adjusted `before`; earlier, every generated file
  // would count as a source change.
  out.source_changed = after_digest != before_digest;
  const bool cancelled = info.cancelled || ctx.cancel.is_cancelled();
  // The order decides: a cancel wins over a timeout, and a timeout over the status. The run's own
  // cancel flag counts too, even if the command had already succeeded.
  if (cancelled)
    out.outcome = CheckOutcome::CANCELLED;
  else if (info.timed_out)
    out.outcome = CheckOutcome::TIMED_OUT;
  else if (info.status == api::OperationStatus::SUCCEEDED && ran_no_tests(out.output)) {
    // Success without a single test proves nothing about the change, so it is not reported as
    // passed.
    out.outcome = CheckOutcome::UNAVAILABLE;
    out.note = "the test run found no tests to run";
  } else if (info.status == api::OperationStatus::SUCCEEDED)
    out.outcome = CheckOutcome::PASSED;
  else if (ran_no_tests(out.output)) {
    // A runner that exits non-zero for an empty suite (unittest since 3.12)
    // found nothing to run either: no failure of the change.
    out.outcome = CheckOutcome::UNAVAILABLE;
    out.note = "the test run found no tests to run";
  } else
    out.outcome = CheckOutcome::FAILED;
  if (!out.note && out.source_changed) {
    // Computed afresh, because `changed` still lists the files that were absorbed. A note about
    // missing tests takes precedence over this one.
    const auto left = co_await snapshots::changed_paths(after, before);
    out.note = changed_note(left);
  }

  // Up to 256 KiB of runner output: read on the pool, not the engine thread.
  auto parsing = [](const std::string& text) { return testreport::parse(text); };
  const testreport::Report report = co_await runtime::run_blocking(parsing, std::move(whole));
  // The first baseline report with content is kept, and later checks are measured against it.
  if (kind == CheckKind::baseline && !report.empty() && !work.baseline_report) work.baseline_report = report;
  // A byte count that cannot be parsed is taken as the largest number, so the output then does not
  // count as whole.
  out.whole = !info.output_truncated &&
              util::parse_offset(info.output_bytes).value_or(UINT64_MAX) <= CHECK_OUTPUT_BYTES;
  if (work.baseline_report)
    for (const auto& [name, status] : *work.baseline_report)
      if (!report.contains(name)) out.whole = false;
  out.tests = testreport::summarize(work.baseline_report ? &*work.baseline_report : nullptr, report);
  // An acceptance check must not do this: its workspace holds the original tests, and `run_check`
  // still needs `work.tree` to restore the run's own versions.
  if (kind != CheckKind::acceptance) {
    // What the check left behind is what the agent sees next: the next flush
    // starts from it.
    std::swap(work.tree, after);
  }
  runtime::free_on_pool(std::move(before), std::move(after));
  co_return out;
}

}  // namespace

// Two paths give "changed during the check: a.c, b.c". The length is not limited here; `run_check`
// clips the note before storing it.
std::string changed_note(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& p : paths) {
    if (!joined.empty()) joined += ", ";
    joined += p;
  }
  return fmt::format("changed during the check: {}", joined);
}

asio::awaitable<Result<CheckRan>> run_check(Engine& engine, const RunCtx& ctx, Work& work, CheckKind kind) {
  // 1.
  auto flushed = co_await flush_for_command(engine, ctx, work);
  CO_TRY(std::move(flushed));
  const std::int64_t started = util::now_ms();
  // 2.
  std::vector<std::string> originals;
  // Other kinds leave this empty, which turns off the copy, the sync and the restore below.
  if (kind == CheckKind::acceptance) originals = verify::original_tests(work.base, work.tree);
  // A copy only when the original tests go in: else the check is of the tree itself.
  std::optional<tree::TaskTree> with_originals;
  if (!originals.empty()) with_originals = work.tree;
  tree::TaskTree& check_tree = with_originals ? *with_originals : work.tree;
  for (const auto& path : originals) {
    // The dereference relies on every path from `original_tests` being present in `work.base`.
    const auto entry = *work.base.entry(path);
    check_tree.put(path, entry.contents, entry.mode);
  }
  // 3.
  verify::Planned plan;
  if (kind == CheckKind::targeted) {
    // The related tests are chosen from what the run changed against its base. If there are none,
    // the plan holds a reason instead of a command and the check ends as UNAVAILABLE.
    const auto changed = co_await snapshots::changed_paths(work.tree, work.base);
    auto subset = verify::targeted(ctx.toolchain, check_tree, changed);
    plan = subset ? verify::Planned(std::move(*subset))
                  : verify::Planned(std::string("no related tests to run on their own"));
  } else {
    plan = verify::plan_with(ctx.toolchain, check_tree, ctx.packages);
  }
  // 4.
  const std::string candidate_digest = co_await snapshots::digest(check_tree);
  // 5.
  if (!originals.empty()) {
    auto put = co_await sync_paths(engine, work, check_tree, originals);
    CO_TRY(std::move(put));
  }
  Result<Ran> ran_r = Ran{};
  std::string command;
  if (const auto* reason = std::get_if<std::string>(&plan)) {
    // 6.
    ran_r->note = *reason;
  } else {
    // 7.
    command = std::get<verify::CheckPlan>(plan).command;
    // Baseline and targeted checks run the planned command alone.
    if (ctx.toolchain == api::Toolchain::node &&
        (kind == CheckKind::verify || kind == CheckKind::acceptance) && work.tree.get("package.json"))
      command += NODE_SUFFIX;
    // 8.
    ran_r = co_await run_command(engine, ctx, work, kind, command);
  }
  // 9. The run's own versions go back whatever happened to the command.
  if (!originals.empty()) {
    // `ran_r` is unwrapped only after this: returning its error earlier would leave the original
    // tests in the workspace.
    auto restored = co_await sync_paths(engine, work, work.tree, originals);
    CO_TRY(std::move(restored));
  }
  // 10.
  Ran ran = CO_TRY(std::move(ran_r));
  // 11.
  api::CheckInfo info;
  info.check_id = util::new_id("check");
  info.task_id = ctx.task_id;
  info.attempt_epoch = std::to_string(work.epoch);
  info.kind = kind;
  // Taken before the command ran, so it names the tree that was checked and not what the command
  // left behind.
  info.candidate_digest = candidate_digest;
  info.environment_digest = work.image_digest;
  info.command = command;
  info.operation_id = ran.operation_id;
  info.outcome = ran.outcome;
  info.exit_code = ran.exit_code;
  info.output_truncated = ran.truncated;
  info.source_changed = ran.source_changed;
  if (ran.note) info.note = clip(*ran.note, CHECK_NOTE_BYTES);
  info.tests = ran.tests;
  info.started_at_unix_ms = std::to_string(started);
  const std::int64_t ended = util::now_ms();
  info.ended_at_unix_ms = std::to_string(ended);

  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto insert = [](storage::Connection& c, const api::CheckInfo& info, std::string_view kind,
                   std::int64_t epoch, std::int64_t started, std::int64_t ended) -> Result<void> {
    // Stays empty, and is stored as NULL, when there is no test summary.
    std::optional<std::string> tests;
    if (info.tests) tests = tarn_domain::json::to_text(*info.tests);
    TRY(c.execute(
        "INSERT INTO checks (id, task_id, attempt_epoch, kind, candidate_digest, environment_digest, "
        "command, "
        "operation_id, outcome, exit_code, output_truncated, source_changed, note, tests, started_at_ms, "
        "ended_at_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        info.check_id, info.task_id, epoch, std::string(kind), info.candidate_digest, info.environment_digest,
        info.command, info.operation_id, std::string(outcome_word(info.outcome)), info.exit_code,
        static_cast<std::int64_t>(info.output_truncated), static_cast<std::int64_t>(info.source_changed),
        info.note, tests, started, ended));
    // Pushed through the same connection as the row, so both are committed or neither is.
    TRY(events::push(c, api::Event::CheckRecorded{.check = info}));
    return ok();
  };
  auto inserted = co_await tx.run(insert, info, kind_text(kind), work.epoch, started, ended);
  CO_TRY(std::move(inserted));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // Must follow the commit, so that whoever is woken finds the event stored.
  engine.notify_events();
  // 12.
  if (ran.outcome == CheckOutcome::CANCELLED) co_return std::unexpected(EngineError::cancelled());
  co_return CheckRan{std::move(info), std::move(ran.output), ran.whole};
}

}  // namespace tarn_engine::agent
