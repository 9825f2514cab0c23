// The run task: one detached coroutine per run that awaits `drive`, maps its
// outcome to the run's final state, releases what the run held outside the
// database, writes the final state and drops the run's token.

#include "tarn-engine/src/agent/lifecycle/runs.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn-engine/src/agent/changes/changes.hpp"
#include "tarn-engine/src/agent/context/run_context.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/versions/versions.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/processes/processes.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::TaskState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

asio::awaitable<Result<Ending>> drive(Engine& engine, const RunCtx& ctx, bool resumed) {
  co_return co_await engine.agent_turns().drive(ctx, resumed);
}

Runs::Runs(Engine& engine)
    : engine_(engine),
      records_(engine),
      threads_(engine),
      ratings_(engine),
      versions_(std::make_unique<versions::Versions>(engine)),
      changes_(std::make_unique<changes::Changes>(engine)),
      drive_(&drive) {}
Runs::~Runs() = default;

RunCtx Runs::run_ctx(RunCtx inputs) {
  inputs.cancel = CancellationToken();
  // A caller that read no personal block gets the base prompt.
  if (inputs.system_prompt.empty()) inputs.system_prompt = system_prompt(inputs.binding, {});
  std::lock_guard lock(agent_mu_);
  running_.insert_or_assign(inputs.task_id, inputs.cancel);
  return inputs;
}

void Runs::cancel_agent(const std::string& task_id) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(agent_mu_);
    if (auto it = running_.find(task_id); it != running_.end()) token = it->second;
  }
  if (token) token->cancel();
}

Result<void> Runs::check_cancel(const RunServices& ctx) {
  if (ctx.cancel.is_cancelled())
    return std::unexpected(EngineError(ErrorCode::Cancelled, RetryClass::NEVER, "request was cancelled"));
  return ok();
}

bool Runs::is_running(const std::string& task_id) const {
  std::lock_guard lock(agent_mu_);
  return running_.contains(task_id);
}

void Runs::forget_run(const std::string& task_id, const CancellationToken& token) {
  std::lock_guard lock(agent_mu_);
  auto it = running_.find(task_id);
  // A resumed run registers a token of its own under the same id: leave it.
  if (it != running_.end() && it->second.same_as(token)) running_.erase(it);
}

asio::awaitable<Result<AgentRunInfo>> Runs::write_final_state(std::string task_id, AgentRunState state,
                                                              std::optional<std::string> reason) {
  const auto deadline = std::chrono::steady_clock::now() + final_write_budget_;
  std::chrono::milliseconds pause{50};
  for (;;) {
    auto written = co_await records_.set_run_state(task_id, state, reason);
    if (written || written.error().retry_class != RetryClass::AFTER_BACKOFF ||
        engine_.cancel.is_cancelled() || std::chrono::steady_clock::now() + pause > deadline)
      co_return written;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pause = std::min(pause * 2, std::chrono::milliseconds(2'000));
  }
}

asio::awaitable<void> Runs::run_agent(std::shared_ptr<Engine> engine, RunCtx ctx, bool resumed) {
  Runs& self = engine->agent_runs();
  // 1. The turn loop. A panic inside it is a failure of the run.
  Result<Ending> outcome = std::unexpected(EngineError::cancelled());
  try {
    auto driving = self.drive_(*engine, ctx, resumed);
    outcome = co_await std::move(driving);
  } catch (...) {
    const auto info = describe_panic(std::current_exception());
    util::log_line(fmt::format("run {} panicked: {}", ctx.task_id, info.message));
    outcome =
        std::unexpected(EngineError(ErrorCode::CoreUnavailable, RetryClass::NEVER,
                                    fmt::format("the run stopped on an internal fault: {}", info.message)));
  }
  // 2. The final state: a cancelled token wins over whatever drive returned.
  auto [state, reason] = final_state(outcome, ctx.cancel.is_cancelled());

  // 3-6. What the run holds outside the database, in this order; a failing
  // step never stops the next. Sandbox MCP sessions, configured MCP server
  // sessions with their pending questions, background processes with their
  // containers and language-server views are closed here by their modules.
  for (std::string_view step :
       {"teardown.mcp_sessions", "teardown.host_sessions", "teardown.processes", "teardown.semantics"}) {
    (void)self.fault(step);
    if (step == "teardown.mcp_sessions") co_await engine->mcp().mcp_close_task(ctx.task_id);
    if (step == "teardown.host_sessions") co_await engine->mcp_hosts().close_host_task(ctx.task_id);
    if (step == "teardown.processes") co_await engine->processes().processes_close(ctx.task_id);
    if (step == "teardown.semantics") co_await engine->semantics().semantics_close_task(ctx.task_id);
  }

  // 7. A failed run fails its task; other ends leave the task to settlement
  // and cancellation.
  if (state == AgentRunState::FAILED) {
    auto moved = co_await self.records().move_task(ctx.task_id, TaskState::FAILED);
    (void)moved;
  }
  // 8. The chat goal counts the run and stops on its failure, its stop or its
  // budget, before the final state shows the run ended.
  (void)self.fault("teardown.settle_goal");
  auto settling = self.goals().settle_goal(ctx.task_id, reason, state);
  auto settled = co_await std::move(settling);
  if (!settled)
    util::log_line(
        fmt::format("the goal of run {} was not settled: {}", ctx.task_id, settled.error().message));

  // 9. The final state, retried while the database is busy.
  auto written = co_await self.write_final_state(ctx.task_id, state, reason);
  // Unrecorded (a full disk, say), the log is the only place the run's own
  // error is kept.
  if (!written) {
    const std::string why = reason && !reason->empty() ? " (" + *reason + ")" : "";
    util::log_line(fmt::format("the final state {} of run {}{} was not recorded: {}", run_state_word(state),
                               ctx.task_id, why, written.error().message));
  }

  // 10. The run's own token leaves the map.
  self.forget_run(ctx.task_id, ctx.cancel);
  // The chat search index takes the ended run now, in the background, rather
  // than on the next search.
  engine->product().index_soon();
  // 11. The memory learner, detached: nothing waits for it.
  if (ctx.memory.generate && state != AgentRunState::CANCELLED)
    engine->memory().start_learner(ctx.task_id, ctx.thread_id, ctx.memory.generate);
  // 12. The goal's next turn; a start that failed has blocked the goal.
  auto continuing = self.goals().continue_goal(ctx.task_id, ctx.thread_id, false);
  auto next = co_await std::move(continuing);
  (void)next;
  (void)self.fault("teardown.done");
}

namespace {

// Steps 4 to 6 of a settlement, in one transaction so that the task never
// rests in APPLYING: a task past review is left alone; a rejected candidate
// rejects the task; an applied one completes or fails it by the run's
// delivery verdict, except an unverified run, which stays in review.
Result<void> settle_task(storage::Connection& c, const std::string& task_id, bool applied) {
  auto row = TRY(tasks::task_row(c, task_id));
  // APPLYING is left only by a settlement an earlier version cut between its moves.
  if (row.info.state != TaskState::READY_FOR_REVIEW && !(applied && row.info.state == TaskState::APPLYING))
    return ok();
  if (!applied) {
    TRY(tasks::transition(c, task_id, row.state_version, TaskState::REJECTED));
    return ok();
  }
  const auto verdict = TRY(c.query_one<std::string>(
      "SELECT COALESCE(delivery_outcome,state) FROM agent_runs WHERE task_id=?", task_id));
  if (verdict == "UNVERIFIED" && row.info.state == TaskState::READY_FOR_REVIEW) return ok();
  if (row.info.state == TaskState::READY_FOR_REVIEW)
    row = TRY(tasks::transition(c, task_id, row.state_version, TaskState::APPLYING));
  TRY(tasks::transition(c, task_id, row.state_version,
                        verdict == "FAILED" ? TaskState::FAILED : TaskState::COMPLETED));
  return ok();
}

}  // namespace

asio::awaitable<Result<void>> Runs::settle_agent_candidate(std::string candidate_id, bool applied) {
  // 1-2. The run, and the decision, written even when the task moved on.
  auto record = [](storage::Connection& c, const std::string& candidate_id,
                   bool applied) -> Result<std::optional<std::string>> {
    auto task = TRY(
        c.query_optional<std::string>("SELECT task_id FROM agent_runs WHERE candidate_id = ?", candidate_id));
    if (task)
      TRY(c.execute("UPDATE agent_runs SET apply_state = ?, apply_conflicts = NULL WHERE task_id = ?",
                    applied ? "applied" : "rejected", *task));
    return task;
  };
  auto task_r = co_await engine_.storage().read(record, std::move(candidate_id), applied);
  auto task = CO_TRY(std::move(task_r));
  if (!task) co_return ok();
  util::pause_point("settle.recorded");
  // 3. The run's readers see the new apply state; a failure here is not the settlement's.
  auto touch = records_.touch_run(*task);
  auto touched = co_await std::move(touch);
  (void)touched;
  // 4-6.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto moves = [](storage::Connection& c, const std::string& task_id, bool applied) {
    return settle_task(c, task_id, applied);
  };
  auto moved = co_await tx.run(moves, *task, applied);
  CO_TRY(std::move(moved));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return ok();
}

asio::awaitable<Result<void>> Runs::recover_settlements() {
  // A decided candidate whose run does not show the decision, or whose task
  // still waits in review (or rests in APPLYING) for it.
  struct Decided {
    std::string candidate_id;
    bool applied = false;
  };
  auto select = [](storage::Connection& c) {
    using DecidedRow = TARN_COLUMNS(Decided, candidate_id, applied);
    return c.rows<DecidedRow>(
        "SELECT c.id, c.state = 'applied' FROM agent_runs a JOIN candidates c ON c.id = a.candidate_id JOIN "
        "tasks t "
        "ON t.id = a.task_id WHERE (c.state = 'applied' AND (a.apply_state IS NOT 'applied' OR t.state = "
        "'APPLYING' "
        "OR (t.state = 'READY_FOR_REVIEW' AND COALESCE(a.delivery_outcome, a.state) != 'UNVERIFIED'))) OR "
        "(c.state = 'rejected' AND (a.apply_state IS NOT 'rejected' OR t.state = 'READY_FOR_REVIEW')) ORDER "
        "BY "
        "a.created_at_ms, a.rowid");
  };
  auto found_r = co_await engine_.storage().read(std::move(select));
  auto found = CO_TRY(std::move(found_r));
  for (auto& [candidate, applied] : found) {
    auto settling = settle_agent_candidate(std::move(candidate), applied);
    auto settled = co_await std::move(settling);
    CO_TRY(std::move(settled));
  }
  co_return ok();
}

}  // namespace tarn_engine::agent
