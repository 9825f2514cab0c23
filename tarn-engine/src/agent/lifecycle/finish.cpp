// Run settlement: what a finished run leaves behind.

#include "tarn-engine/src/agent/lifecycle/finish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "domain/api/candidates.hpp"
#include "domain/api/operations.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/delivery_runtime/delivery_runtime.hpp"
#include "tarn-engine/src/agent/lifecycle/run_report.hpp"
#include "tarn-engine/src/agent/research/research_report.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/tools/output_tail.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/verify/plan.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using tarn_domain::api::TaskState;
using tarn_domain::protocol::ErrorCode;
using Kind = Ending::Kind;

// Three outcomes are folded into two: an error from the check itself is passed on and stops the
// settlement, while a check that ran and failed becomes plain text. finish_run turns that text
// into an Unverified ending. An empty optional means there is nothing to report, either because no
// check result came back or because it passed.
asio::awaitable<Result<std::optional<std::string>>> research_coverage(Engine& engine, const RunFacts& ctx,
                                                                      const Work& work) {
  std::optional<std::vector<std::string>> declared;  // the task's stored deliverables
  auto checked_r = co_await research_report::research_coverage(engine, ctx, work, std::move(declared));
  auto checked = CO_TRY(std::move(checked_r));
  if (checked && !*checked) co_return std::optional<std::string>(std::move(checked->error()));
  co_return std::optional<std::string>();
}

// Parsing runs with exceptions off, so malformed JSON gives a discarded value and the answer
// false. A null pointer, "scripts" that is no object, a "build" that is no string and a "build" of
// "  " all give false too.
bool has_build_script(const std::string* package_json) {
  if (!package_json) return false;
  auto doc = nlohmann::json::parse(*package_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto scripts = doc.find("scripts");
  if (scripts == doc.end() || !scripts->is_object()) return false;
  auto build = scripts->find("build");
  return build != scripts->end() && build->is_string() &&
         !provider::text::is_blank(build->get<std::string>());
}

namespace {

constexpr std::uint32_t BUILD_TIMEOUT_MS = 600'000;

// Either sign is enough: the run's own research flag, or the research-director skill among its
// skills.
bool research_run(const RunFacts& ctx) {
  if (ctx.research) return true;
  for (const auto& skill : ctx.skills)
    if (skill.name == "research-director") return true;
  return false;
}

// The note of a live build that did not succeed; none after a success or
// when no build runs.
asio::awaitable<Result<std::optional<std::string>>> live_build(Engine& engine, const RunCtx& ctx,
                                                               const Work& work) {
  // The build needs all of this: a live folder, the node toolchain, leave to execute, a run that
  // is not cancelled, and a build script in the tree. The tree is searched last, after the cheap
  // tests. A run that misses one of them gets no note, so its verdict is not lowered here.
  if (!work.live || ctx.toolchain != api::Toolchain::node || !ctx.allow_exec || ctx.cancel.is_cancelled() ||
      !has_build_script(work.tree.get("package.json")))
    co_return std::optional<std::string>();
  api::OperationRunRequest request{ctx.task_id, "npm run build", BUILD_TIMEOUT_MS, util::new_id("build-op")};
  std::optional<permissions::SandboxPolicy> policy;
  // Only a failure to run the operation or to read its output is an error here. A build that ran
  // and ended in a state other than SUCCEEDED gives a note made from the tail of its output, and
  // finish_run decides what that note does to the verdict.
  auto ran_r =
      co_await engine.operations().run_operation_with(std::move(request), std::move(policy), ctx.cancel);
  auto ran = CO_TRY(std::move(ran_r));
  if (ran.status == api::OperationStatus::SUCCEEDED) co_return std::optional<std::string>();
  auto tail_r = co_await output_tail(engine, ran.operation_id, ran.output_bytes);
  auto tail = CO_TRY(std::move(tail_r));
  co_return std::optional<std::string>(build_failure_note(tail.text));
}

// Binds keep the order of the values, which must match the leading placeholders of the statement.
// The callers here pass no value for updated_at_ms or task_id, so those two stay last in each
// UPDATE.
std::vector<Bind> texts(const std::vector<std::optional<std::string>>& values) {
  std::vector<Bind> binds;
  for (const auto& v : values) binds.push_back(Bind::Text(v));
  return binds;
}

// Moves are made one at a time, in order, and the first that fails ends the walk with its error.
// Moves already made are not undone here.
asio::awaitable<Result<void>> move_all(Engine& engine, const std::string& task_id,
                                       const std::vector<TaskState>& states) {
  for (TaskState s : states) {
    auto moved = co_await engine.agent_runs().records().move_task(task_id, s);
    CO_TRY(std::move(moved));
  }
  co_return ok();
}

// What the report says of the run's changes, from the whole trees.
struct Compared {
  std::vector<std::string> edited_tests, changed_paths;
};

// Walks both whole trees, so finish_run lends it to the pool instead of calling it on the
// coroutine's own thread.
Compared compare_for_report(const tree::TaskTree& base, const tree::TaskTree& tree) {
  return Compared{verify::original_tests(base, tree), tree.changed_paths(base)};
}

// Copies of only the `changed` files of `from`.
tree::TaskTree changed_files(const tree::TaskTree& from, const std::vector<std::string>& changed) {
  // A path that `from` does not hold is passed over. A file the run added is therefore in the copy
  // of the final tree only, and one it deleted is in the copy of the base only.
  tree::TaskTree out;
  for (const auto& path : changed)
    if (auto entry = from.entry(path)) out.put(path, std::move(entry->contents), entry->mode);
  return out;
}

// Task moves of the settlement, in order.
const std::vector<TaskState> TO_REVIEW = {TaskState::VALIDATING, TaskState::READY_FOR_REVIEW};
// Used for a verified run that changed nothing: with no candidate there is nothing to review, so
// the task goes to COMPLETED without passing READY_FOR_REVIEW.
const std::vector<TaskState> TO_COMPLETED = {TaskState::RUNNING, TaskState::COMPLETED};
const std::vector<TaskState> TO_FAILED = {TaskState::FAILED};

}  // namespace

// The steps run in a fixed order: the files are written out first, then the checks may lower the
// verdict, and only then are the candidate, the report and the task state made from the result.
// Checks 3 to 5 each ask for a Verified ending, so the first one to lower it also skips the rest,
// and its reason is the one reported. An error passed on by CO_TRY leaves the later steps undone.
asio::awaitable<Result<Ending>> finish_run(Engine& engine, Ending ending, const RunCtx& ctx, Work& work) {
  RunRecords& runs = engine.agent_runs().records();
  // 1. Write-out (live mode also records what reached the folder).
  auto flushed = co_await write_out(engine, ctx, work);
  CO_TRY(std::move(flushed));

  // 2. The live build runs whatever the verdict; only a verified one is lowered.
  auto note_r = co_await live_build(engine, ctx, work);
  auto note = CO_TRY(std::move(note_r));
  if (note && ending.kind == Kind::Verified) ending = Ending::unverified(std::move(*note));

  // 3. Research files that moved under the final build.
  if (ending.kind == Kind::Verified && research_run(ctx) && work.live) {
    // The final build can rewrite files in the live folder after the sources were checked. The
    // folder is captured again and its digest compared with that of work.tree: equal digests keep
    // the verdict, and a difference makes the run Unverified before the coverage check is reached.
    auto fresh_r = co_await capture_tree(engine, work);
    auto fresh = CO_TRY(std::move(fresh_r));
    const std::string fresh_digest = co_await snapshots::digest(fresh);
    const std::string tree_digest = co_await snapshots::digest(work.tree);
    if (fresh_digest != tree_digest)
      ending = Ending::unverified(
          "Research files changed during final build; the source coverage check no longer describes the "
          "files on "
          "disk.");
  }
  // 4. Research evidence.
  if (ending.kind == Kind::Verified) {
    auto missing_r = co_await research_coverage(engine, ctx, work);
    auto missing = CO_TRY(std::move(missing_r));
    if (missing)
      ending = Ending::unverified(fmt::format("Final research evidence coverage incomplete: {}", *missing));
  }
  // 5. The browser delivery, on the files as they are now.
  if (ending.kind == Kind::Verified && work.contract.browser) {
    std::string digest = co_await snapshots::digest(work.tree);
    if (work.live) {
      // In live mode the digest comes from a new capture, because the build in step 2 may have
      // changed the folder since work.tree was taken. The browser evidence is looked up by this
      // digest, so it has to describe the files as they are now.
      auto fresh_r = co_await capture_tree(engine, work);
      auto fresh = CO_TRY(std::move(fresh_r));
      digest = co_await snapshots::digest(fresh);
    }
    auto evidence = co_await verify_browser_contract(engine, ctx.task_id, std::move(digest),
                                                     work.contract.persistence, work.contract.multitouch);
    // A problem that browser_defect recognises fails the run. Other problems only mean that the
    // check is incomplete, and they leave it Unverified.
    if (evidence.problem)
      ending = browser_defect(*evidence.problem)
                   ? Ending::failed(fmt::format("Final browser delivery failed: {}", *evidence.problem))
                   : Ending::unverified(
                         fmt::format("Final browser verification incomplete: {}", *evidence.problem));
  }

  // 6. The change candidate.
  std::optional<std::string> candidate_id;
  // Changes are collected for each kind of ending, Failed and Paused included, so the work of an
  // unsuccessful run is still kept as a candidate.
  const ChangeList changes = co_await collect_changes(work);
  std::vector<candidates::Change> list;
  list.reserve(changes.size());
  for (const auto& [path, bytes] : changes) {
    candidates::Change c{path, std::nullopt};
    // A change without bytes keeps `content` as nullopt, which is distinct from a file whose
    // contents are empty.
    if (bytes) c.content = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    list.push_back(std::move(c));
  }
  // A command may have written a name no project file may have: that file
  // stays behind, named in the report, and the rest is handed over.
  const std::vector<std::string> skipped = candidates::take_unnamable(list);
  // Tested after the unnamable files were taken out: a run that changed nothing else makes no
  // candidate.
  if (!list.empty()) {
    auto task_r = co_await engine.tasks().get_task(ctx.task_id);
    auto task = CO_TRY(std::move(task_r));
    const std::string summary = clip("Agent: " + self_first_line(work.items), 2'000);
    auto made =
        co_await engine.candidates().create_candidate_bytes(task.info.snapshot_id, summary, std::move(list));
    if (!made) {
      // Cancellation stays an error, so that final_state ends the run as CANCELLED. Other failures
      // become a Paused ending, which final_state maps to INTERRUPTED. That return comes before
      // the report and the task moves, so neither is written.
      if (made.error().code == ErrorCode::Cancelled) co_return std::unexpected(std::move(made.error()));
      co_return Ending::paused(fmt::format(
          "the result could not be handed over for review ({}); the work is kept and the run can be resumed",
          made.error().message));
    }
    candidate_id = made->candidate_id;
    std::vector<Bind> binds = texts(std::vector<std::optional<std::string>>{candidate_id});
    // Stored at once, so that an error in a later step still leaves the run pointing at its
    // candidate.
    auto recorded = co_await runs.update_run(
        ctx.task_id, "UPDATE agent_runs SET candidate_id = ?, updated_at_ms = ? WHERE task_id = ?",
        std::move(binds));
    CO_TRY(std::move(recorded));
  }

  // 7. The report and the delivery outcome.
  ReportInputs in;
  // Both are passes over the whole trees, made on the pool. Each changed
  // source file is then parsed twice, there too, from copies of those files
  // alone: that may take each file's budget, a wait the run may leave.
  auto compared = co_await runtime::lend_blocking(compare_for_report, work.base, work.tree);
  // Named: GCC 12 destroys a temporary inside co_await twice.
  tree::TaskTree base_part = changed_files(work.base, compared.changed_paths);
  // Both part trees need changed_paths, so they are built before the list is moved into the report
  // inputs below.
  tree::TaskTree tree_part = changed_files(work.tree, compared.changed_paths);
  in.broad_reasons =
      co_await runtime::run_blocking(&verify::broad_reasons, std::move(base_part), std::move(tree_part));
  in.edited_tests = std::move(compared.edited_tests);
  in.browser = work.contract.browser;
  in.gameplay = work.contract.gameplay;
  in.persistence = work.contract.persistence;
  // Copied, not moved: the delivery outcome, the switch below and the return value still read
  // `ending`.
  in.ending = ending;
  in.changed_paths = std::move(compared.changed_paths);
  // Skipped files were not handed over, so they are listed under skipped_paths alone. With changes
  // a and b and b skipped, changed_paths holds a and skipped_paths holds b.
  std::erase_if(in.changed_paths, [&](const std::string& path) {
    return std::find(skipped.begin(), skipped.end(), path) != skipped.end();
  });
  in.skipped_paths = skipped;
  in.repairs = work.repairs;
  in.repair_limit = ctx.limits.max_repairs;
  auto report_job = [](storage::Connection& c, auto& task, auto& in) { return run_report(c, task, in); };
  auto report_r = co_await engine.storage().read(report_job, ctx.task_id, in);
  auto report = CO_TRY(std::move(report_r));
  std::vector<Bind> report_binds = texts(
      std::vector<std::optional<std::string>>{std::move(report), std::string(delivery_outcome(ending.kind))});
  auto reported = co_await runs.update_run(
      ctx.task_id,
      "UPDATE agent_runs SET report = ?, delivery_outcome = ?, updated_at_ms = ? WHERE task_id = ?",
      std::move(report_binds));
  CO_TRY(std::move(reported));

  // 8. The task's next state and the candidate's fate.
  const bool live = work.live != nullptr;
  // By now the verdict is final. It decides the task moves together with two facts: whether a
  // candidate exists, and whether the run was live.
  switch (ending.kind) {
    // A paused run moves no task state and applies nothing.
    case Kind::Paused:
      break;
    case Kind::Verified:
    case Kind::Unverified:
      // Unverified work goes to review even with no candidate, since someone has to judge it. A
      // Verified run goes there only when it has changes to show.
      if (candidate_id || ending.kind == Kind::Unverified) {
        auto moved = co_await move_all(engine, ctx.task_id, TO_REVIEW);
        CO_TRY(std::move(moved));
      } else {
        auto moved = co_await move_all(engine, ctx.task_id, TO_COMPLETED);
        CO_TRY(std::move(moved));
      }
      // In live mode the files are already in the folder, so the candidate is recorded as applied
      // and not applied a second time. Without live mode or auto_apply it waits for review.
      if (candidate_id && live) {
        auto applied = co_await engine.candidates().record_applied_candidate(*candidate_id);
        CO_TRY(std::move(applied));
      } else if (candidate_id && ctx.auto_apply) {
        // 9. Answered from the command ledger when the same run applies again.
        api::CandidateApplyRequest request{*candidate_id, fmt::format("{}-auto-apply", ctx.task_id)};
        const nlohmann::json raw = tarn_domain::json::to_value(request);
        auto applied = co_await engine.candidates().apply_candidate(request, raw);
        // A failed apply does not fail the settlement: apply_record turns the error, or null for
        // success, into the state and conflicts stored on the run.
        const ApplyRecord record = apply_record(applied ? nullptr : &applied.error());
        std::vector<Bind> apply_binds =
            texts(std::vector<std::optional<std::string>>{record.apply_state, record.apply_conflicts});
        auto written = co_await runs.update_run(
            ctx.task_id,
            "UPDATE agent_runs SET apply_state = ?, apply_conflicts = ?, updated_at_ms = ? WHERE task_id = ?",
            std::move(apply_binds));
        CO_TRY(std::move(written));
      }
      break;
    case Kind::Failed:
      // A failed live run has already changed the folder, so it goes to review with its candidate
      // recorded as applied. Otherwise the task fails, and a candidate, if there is one, is marked
      // "kept".
      if (candidate_id && live) {
        auto moved = co_await move_all(engine, ctx.task_id, TO_REVIEW);
        CO_TRY(std::move(moved));
        auto applied = co_await engine.candidates().record_applied_candidate(*candidate_id);
        CO_TRY(std::move(applied));
      } else {
        auto moved = co_await move_all(engine, ctx.task_id, TO_FAILED);
        CO_TRY(std::move(moved));
        if (candidate_id) {
          std::vector<Bind> kept_binds = texts(std::vector<std::optional<std::string>>{std::string("kept")});
          auto kept = co_await runs.update_run(
              ctx.task_id, "UPDATE agent_runs SET apply_state = ?, updated_at_ms = ? WHERE task_id = ?",
              std::move(kept_binds));
          CO_TRY(std::move(kept));
        }
      }
      break;
  }
  co_return ending;
}

}  // namespace tarn_engine::agent
