
/*
 * Turns the state of a finished run into an ending, or sends the run back to work. verify_step
 * moves from cheap verdicts to costly ones: research coverage, runs with nothing to test, the
 * related tests, then the whole suite. The check that settles the matter becomes the decisive one;
 * its failures are weighed against the baseline, and what nothing excuses goes to repair. The
 * return value carries control: an Ending closes the run, an empty optional means a repair has
 * begun. Work keeps the repair count and the last failure's fingerprint between calls.
 */
#include "tarn-engine/src/agent/checks/verify_step.hpp"

#include <fmt/format.h>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/checks/run_check.hpp"
#include "tarn-engine/src/agent/context/context.hpp"
#include "tarn-engine/src/agent/delivery_runtime/delivery_runtime.hpp"
#include "tarn-engine/src/agent/lifecycle/finish.hpp"
#include "tarn-engine/src/agent/lifecycle/run_records.hpp"
#include "tarn-engine/src/agent/lifecycle/run_report.hpp"
#include "tarn-engine/src/agent/testreport/testreport.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/baseline.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/agent/verify/environment.hpp"
#include "tarn-engine/src/agent/verify/plan.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using api::CheckKind;
using api::CheckOutcome;
using error::EngineError;

namespace {

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Digits are replaced one for one, so two outputs that differ just in timings compare equal: "in
// 12 ms" and "in 47 ms" both become "in ## ms". The length is kept, so "9 ms" and "10 ms" still
// differ.
std::string masked_digits(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= '0' && c <= '9') c = '#';
  return out;
}

// An empty list yields true, so a research run that changed nothing passes as well. The extension
// match is case-sensitive: "a.csv" counts as data, "a.CSV" does not.
bool only_data_files(const std::vector<std::string>& changed) {
  for (const auto& path : changed) {
    // The folder part is cut off first so that a dot in it cannot pass for an extension:
    // "v1.csv/run" leaves "run", which has no dot and yields false.
    const auto slash = path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = name.substr(dot + 1);
    if (ext != "csv" && ext != "txt" && ext != "svg" && ext != "md" && ext != "json") return false;
  }
  return true;
}

asio::awaitable<Result<void>> push_user(Engine& engine, const RunFacts& ctx, Work& work, std::string text) {
  api::ConversationItem item = api::UserItem{std::move(text)};
  co_return co_await engine.agent_turns().push_item(ctx, work, std::move(item));
}

// Step 10: the repair, or the verdict that no repair is left.
asio::awaitable<Result<std::optional<Ending>>> repair(Engine& engine, const RunCtx& ctx, Work& work,
                                                      const CheckRan& decisive) {
  const api::CheckInfo& check = decisive.check;
  std::string base;
  // Tested before the outcome because a check that changed sources can arrive here with PASSED,
  // and the other branch would then report a failure that did not happen.
  if (check.source_changed)
    base =
        "Source files changed while the tests ran, so the result does not describe your change. Make the "
        "tests "
        "leave source files alone.";
  else
    base =
        fmt::format("Verification failed: `{}` ended with {} (exit code {}).", check.command,
                    outcome_str(check.outcome), check.exit_code ? std::to_string(*check.exit_code) : "none");
  if (check.tests) {
    if (!check.tests->regressed.empty())
      base +=
          fmt::format(" These passed before your change and fail now: {}.", names(check.tests->regressed));
    if (!check.tests->still_failing.empty())
      base += fmt::format(" Failing before your change too: {}.", names(check.tests->still_failing));
  }
  // The masked output and the tree digest together identify one failing state. Both must equal
  // those of the previous repair to stop the run, so an edit that leaves the output unchanged
  // still gets another attempt while the limit allows.
  std::string tree_digest = co_await snapshots::digest(work.tree);
  std::pair<std::string, std::string> fingerprint{util::digest_hex(masked_digits(decisive.output)),
                                                  std::move(tree_digest)};
  // Compared before count_repair, so stopping here neither uses up a repair nor pushes a message.
  if (work.last_repair == fingerprint)
    co_return Ending::failed(fmt::format("{} The repair changed nothing; stopping.", base));
  work.last_repair = std::move(fingerprint);
  // With a limit of 2, calls that find 0 or 1 repairs go on and raise the count to 1 or 2; the
  // next one finds 2 and ends as failed. A limit of 0 fails at the first call.
  const std::uint32_t limit = ctx.limits.max_repairs;
  if (work.repairs >= limit)
    co_return Ending::failed(fmt::format("{} Repair limit ({}) reached.", base, limit));
  // Counted before the message is built, because the message prints the raised number as "repair 1
  // of 2".
  auto counted = co_await count_repair(engine, ctx, work);
  CO_TRY(std::move(counted));
  // count_repair resets the run's own row, while verify_step has also moved the task to
  // VALIDATING. Without this second move the task would stay there during the repair.
  auto moved = co_await engine.agent_runs().records().move_task(ctx.task_id, api::TaskState::RUNNING);
  CO_TRY(std::move(moved));
  std::string message = fmt::format(
      "{}\n\nEnd of the output:\n```\n{}\n```\nFix the cause (repair {} of {}), then call finish again.",
      base, decisive.output, work.repairs, limit);
  if (ctx.code_context == api::ContextMode::sce) {
    auto task_r = co_await engine.tasks().get_task(ctx.task_id);
    auto task = CO_TRY(std::move(task_r));
    // The failing output goes along with the original request, so the selection has the failure to
    // work from and not just the task. An empty selection adds nothing to the message.
    std::optional<std::string> output = decisive.output;
    std::string request = task.info.user_request, kind = "repair";
    auto selected_r =
        co_await select_context(engine, ctx, work, std::move(request), std::move(output), std::move(kind));
    auto selected = CO_TRY(std::move(selected_r));
    if (!selected.empty()) message += "\n\n" + selected;
  }
  auto pushed = co_await push_user(engine, ctx, work, std::move(message));
  CO_TRY(std::move(pushed));
  co_return std::nullopt;
}

// Step 9.
asio::awaitable<Result<std::optional<Ending>>> deliver(Engine& engine, const RunCtx& ctx, Work& work) {
  auto found_r = co_await verify_browser_delivery(engine, ctx, work);
  auto found = CO_TRY(std::move(found_r));
  // RepairStarted maps to an empty optional without counting or pushing anything here, since the
  // browser check reports that it has already begun the repair.
  switch (found.kind) {
    case BrowserDelivery::Passed:
      co_return Ending::verified();
    case BrowserDelivery::RepairStarted:
      co_return std::nullopt;
    case BrowserDelivery::NotVerified:
      co_return Ending::unverified(std::move(found.message));
    case BrowserDelivery::Failed:
      co_return Ending::failed(std::move(found.message));
  }
  co_return Ending::verified();
}

}  // namespace

// Makes a one-line excerpt for an ending's message. For "a\r\nb\n" the result is "a | b": the
// carriage return is dropped and the final newline opens no further line.
std::string last_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Without a newline the rest becomes empty, which ends the loop after the last, unterminated
    // line.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  // With 8 lines this starts at index 2 and keeps indexes 2 to 7; with 6 or fewer it starts at 0.
  const std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return clip(out, 400);
}

// Shared by the research hand-off and the test repairs, so both draw on the same limit.
asio::awaitable<Result<void>> count_repair(Engine& engine, const RunFacts& ctx, Work& work) {
  ++work.repairs;
  // Just the count is bound here. The time and the task id are left to update_run, so the count
  // has to remain the first placeholder of the statement.
  std::vector<Bind> binds{Bind::Int(work.repairs)};
  auto stored = co_await engine.agent_runs().records().update_run(
      ctx.task_id,
      "UPDATE agent_runs SET repairs = ?, state = 'RUNNING', updated_at_ms = ? WHERE task_id = ?",
      std::move(binds));
  CO_TRY(std::move(stored));
  co_return ok();
}

asio::awaitable<Result<std::optional<Ending>>> verify_step(Engine& engine, const RunCtx& ctx, Work& work,
                                                           bool answer_only) {
  RunRecords& runs = engine.agent_runs().records();
  const std::uint32_t limit = ctx.limits.max_repairs;
  // 1.
  auto missing_r = co_await research_coverage(engine, ctx, work);
  auto missing = CO_TRY(std::move(missing_r));
  // Incomplete research ends as unverified once the limit is reached, where failing tests end as
  // failed. The task state needs no move back, because VALIDATING is set further down.
  if (missing) {
    if (work.repairs >= limit)
      co_return Ending::unverified(fmt::format("Research evidence coverage incomplete: {}", *missing));
    auto counted = co_await count_repair(engine, ctx, work);
    CO_TRY(std::move(counted));
    auto pushed = co_await push_user(
        engine, ctx, work,
        fmt::format(
            "Research handoff needs correction: {}. Read real public sources, repair the four report files "
            "and call finish with their paths. This is repair {} of {}. Do not invent receipt data.",
            *missing, work.repairs, limit));
    CO_TRY(std::move(pushed));
    co_return std::nullopt;
  }
  // 2.
  const auto changed_before = co_await snapshots::changed_paths(work.tree, work.base);
  // A research run that changed nothing but data files, or no files, is done here, before a
  // baseline or a test command is spent on it.
  if (ctx.research && only_data_files(changed_before)) co_return Ending::verified();
  auto task_r = co_await engine.tasks().get_task(ctx.task_id);
  auto task = CO_TRY(std::move(task_r));
  const bool plan_mode = task.info.user_request.starts_with("Plan mode: ");
  // Skips the tests just when there is nothing to test: besides the kind of run, the contract must
  // need no browser, no baseline may have been taken and the tree must equal its base. A plan or
  // side chat that edited a file goes through the checks like other runs.
  if ((answer_only || plan_mode || ctx.side_chat) && !work.contract.needs_browser(work.tree) &&
      !work.baseline_done && changed_before.empty())
    co_return Ending::verified();
  // 3.
  auto baseline = co_await ensure_baseline(engine, ctx, work, std::nullopt);
  CO_TRY(std::move(baseline));
  // 4.
  auto verifying = co_await runs.set_run_state(ctx.task_id, api::AgentRunState::VERIFYING, std::nullopt);
  CO_TRY(std::move(verifying));
  auto validating = co_await runs.move_task(ctx.task_id, api::TaskState::VALIDATING);
  CO_TRY(std::move(validating));
  // 5.
  auto changed = co_await snapshots::changed_paths(work.tree, work.base);
  // 6. The related tests are found by reading every test file: on the pool.
  std::optional<CheckRan> decisive;
  // A local copy, because the lambda takes the toolchain by non-const reference and ctx is const.
  auto toolchain = ctx.toolchain;
  auto related = [](api::Toolchain& toolchain, const tree::TaskTree& tree,
                    const std::vector<std::string>& changed) {
    return verify::targeted(toolchain, tree, changed).has_value();
  };
  // A run with package access and a requirements.txt skips the targeted check and goes straight to
  // the whole suite.
  bool targeted = !(ctx.packages && work.tree.get("requirements.txt"));
  if (targeted) targeted = co_await runtime::lend_blocking(related, toolchain, work.tree, changed);
  if (targeted) {
    auto ran_r = co_await run_check(engine, ctx, work, CheckKind::targeted);
    auto ran = CO_TRY(std::move(ran_r));
    const auto outcome = ran.check.outcome;
    // A targeted check decides only by going wrong. If it passes or is unavailable, decisive stays
    // empty and the whole suite still has to run.
    if (ran.check.source_changed || outcome == CheckOutcome::FAILED || outcome == CheckOutcome::TIMED_OUT)
      decisive = std::move(ran);
  }
  // 7.
  if (!decisive) {
    auto ran_r = co_await run_check(engine, ctx, work, CheckKind::verify);
    auto ran = CO_TRY(std::move(ran_r));
    // Lists the tests the run edited, by comparing the base with the current tree. A pass means
    // less when the run changed the tests itself, so the list decides below whether the pass is
    // enough.
    const auto edited = co_await runtime::lend_blocking(&verify::original_tests, work.base, work.tree);
    const api::CheckInfo& c = ran.check;
    if (c.outcome == CheckOutcome::UNAVAILABLE)
      co_return Ending::unverified(fmt::format("no verification ran: {}.", c.note.value_or("")));
    if (c.outcome == CheckOutcome::PASSED && !c.source_changed) {
      if (edited.empty()) co_return co_await deliver(engine, ctx, work);
      // A live run stops at unverified and names the edited tests; the acceptance check below is
      // for the others.
      if (work.live)
        co_return Ending::unverified(fmt::format(
            "the tests pass, and the run edited these tests: {}; worth a look.", joined(edited, ", ")));
      // The suite passed with the edited tests, so it runs once more against the original ones.
      // Delivery goes on only if that passes too and leaves the sources alone.
      auto accepted_r = co_await run_check(engine, ctx, work, CheckKind::acceptance);
      auto accepted = CO_TRY(std::move(accepted_r));
      if (accepted.check.outcome != CheckOutcome::PASSED || accepted.check.source_changed)
        co_return Ending::unverified(
            fmt::format("the tests pass as changed, but the original tests fail with this change ({}). Tests "
                        "edited: {}; this "
                        "needs review.",
                        outcome_str(accepted.check.outcome), joined(edited, ", ")));
      co_return co_await deliver(engine, ctx, work);
    }
    // Accepts a failing suite as unverified when the change fixed at least one test, broke none,
    // and what still fails failed before and is unrelated to it. The output must be whole, since a
    // cut report could hide a regression.
    if (c.outcome == CheckOutcome::FAILED && !c.source_changed && c.tests && !c.tests->fixed.empty() &&
        c.tests->regressed.empty() && c.tests->new_failing.empty() && !c.tests->still_failing.empty() &&
        !changed.empty() && ran.whole && !related_tests_fail(work, changed, c.tests->still_failing))
      co_return Ending::unverified(
          fmt::format("only failures that existed before the change remain ({}); nothing regressed.",
                      names(c.tests->still_failing)));
    // What is left here is a failure, a timeout or a check that changed sources; the tests below
    // look for a reason not to ask for a repair.
    decisive = std::move(ran);
  }
  // 8.
  const api::CheckInfo& d = decisive->check;
  // A missing test report counts as no test passed, so a suite that dies before reporting can
  // still match the next test.
  const bool none_passed = !d.tests || d.tests->passed == 0;
  const bool not_loaded = suite_failed_to_load(decisive->output);
  if (work.suite_unloadable && !d.source_changed && none_passed && not_loaded)
    co_return Ending::unverified(
        fmt::format("the project's tests do not run in the sandbox (`{}` failed before the change too, with "
                    "no test passing), so "
                    "the change could not be verified here. Last lines: {}",
                    d.command, last_lines(decisive->output)));
  // At least one failing test is required, because the loop below would leave all_loader true for
  // two empty lists.
  if (d.tests && !d.source_changed && d.tests->regressed.empty() &&
      !(d.tests->new_failing.empty() && d.tests->still_failing.empty())) {
    // Python's unittest reports a module it cannot import as a _FailedTest entry. One failing name
    // without that mark shows that some test did load, and the failure is then not put down to the
    // environment.
    bool all_loader = true;
    for (const auto* list : {&d.tests->new_failing, &d.tests->still_failing})
      for (const auto& name : *list)
        if (name.find("_FailedTest") == std::string::npos) all_loader = false;
    if (all_loader) {
      if (auto pieces = environment_missing(decisive->output, work.tree, work.base, work.missing_modules))
        co_return Ending::unverified(
            fmt::format("the tests that check this change do not load in the sandbox (missing: {}), so the "
                        "change could not be "
                        "verified here.",
                        joined(*pieces, ", ")));
    }
  }
  // Unlike the similar test on the whole suite, this one needs no fixed test and also covers a
  // targeted check. A suite that failed to load is accepted without asking whether the failing
  // tests are related.
  if (d.tests && !changed.empty() && !d.source_changed && d.tests->regressed.empty() &&
      d.tests->new_failing.empty() && !d.tests->still_failing.empty() && decisive->whole &&
      (not_loaded || !related_tests_fail(work, changed, d.tests->still_failing)))
    co_return Ending::unverified(fmt::format(
        "only failures that existed before the change remain ({}), and none comes from it; nothing for "
        "this run to repair.",
        clip(joined(d.tests->still_failing, ", "), 400)));
  // 10.
  co_return co_await repair(engine, ctx, work, *decisive);
}

}  // namespace tarn_engine::agent
