// The turn loop: one model call per turn, its tool calls carried out one at a
// time, the changed files written out and a checkpoint per turn, until the
// run finishes, a limit stops it or a step fails.

#include <fmt/format.h>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/checks/verify_step.hpp"
#include "tarn-engine/src/agent/lifecycle/finish.hpp"
#include "tarn-engine/src/agent/lifecycle/run_records.hpp"
#include "tarn-engine/src/agent/research/workers.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/delegation.hpp"
#include "tarn-engine/src/agent/turns/loop_texts.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using tarn_domain::api::AgentToolCallItem;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::Event;
using tarn_domain::api::ToolItem;
using tarn_domain::api::UserItem;

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

constexpr std::string_view CONTINUE =
    "The previous model response was empty or cut off by its per-response output allowance. The task is not "
    "complete. Continue from the saved work, using small concrete steps and tool calls. Do not repeat "
    "completed "
    "research or restart planning. Give a complete answer only when the requested work is done.";

constexpr std::string_view REPEATED_EMPTY =
    "The model repeatedly returned an empty or truncated response. Your work is saved; resume to continue.";

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> Turns::limits_check(const RunFacts& ctx, Work& work,
                                                                        std::optional<bool>* steers) {
  Limits now_limits = turn_limits(model_limits(ctx.limits, ctx.binding.model_id), work.items);
  struct Read {
    RunUsage usage;
    std::optional<std::string> options;
    std::optional<bool> steers;
    std::optional<std::vector<std::optional<std::string>>> finishes;
  };
  // The steering look and the model call's allowance read ride along when
  // asked: one trip to the pool, not three.
  auto read = [](storage::Connection& c, auto& task, auto& steer_thread) -> Result<Read> {
    Read r;
    {
      auto st = TRY(
          c.query("SELECT a.input_tokens, a.output_tokens, t.deadline_at_ms, a.run_options FROM agent_runs "
                  "a JOIN tasks t ON "
                  "t.id = a.task_id WHERE a.task_id = ?",
                  task));
      if (!TRY(st.step()))
        return std::unexpected(EngineError::storage("database error: the run's row is missing"));
      r.usage.input_tokens = st.row().i64(0);
      r.usage.output_tokens = st.row().i64(1);
      r.usage.deadline_at_ms = st.row().opt_i64(2);
      r.options = st.row().opt_text(3);
    }
    if (steer_thread) {
      r.steers = TRY(steer_pending(c, *steer_thread));
      r.finishes = TRY(recent_finishes(c, task));
    }
    return r;
  };
  // Named: GCC 12 destroys an awaited call's temporary twice.
  std::optional<std::string> steer_thread;
  if (steers) steer_thread = ctx.thread_id;
  auto row_r = co_await engine_.storage().read(read, ctx.task_id, std::move(steer_thread));
  auto [usage, options, pending, finishes] = CO_TRY(std::move(row_r));
  if (steers) *steers = pending;
  work.recent_finishes = std::move(finishes);
  usage.goal_budget_spent = goal_budget_spent(options, ctx.task_id, usage);
  work.deadline_at_ms = run_deadline(ctx.limits, now_limits, usage);
  co_return turn_start_check(ctx.limits, now_limits, work.turns, work.resumed_at_turn,
                             work.resumed_input_tokens, usage, util::now_ms());
}

asio::awaitable<Result<Ending>> Turns::run_loop(const RunCtx& ctx, Work& work) {
  std::uint32_t empty_answers = 0;
  for (;;) {
    // 1-2.
    CO_TRY(Runs::check_cancel(ctx));
    ++work.turns;
    // 3.
    // With no workers to take back in between, the steering look of 6 is
    // read with the run's row.
    std::optional<bool> steers_pending;
    auto stop_r = co_await limits_check(ctx, work, work.workers.empty() ? &steers_pending : nullptr);
    auto stop = CO_TRY(std::move(stop_r));
    if (stop) co_return Ending::paused(std::move(*stop));
    // 4. Stored with the turn's first write (normally the opening of its
    // model call's receipt); whatever writes or publishes before then
    // commits it first.
    std::vector<Bind> binds;
    binds.push_back(Bind::Int(static_cast<std::int64_t>(work.turns)));
    work.batch.push_back(
        [task = ctx.task_id, binds = std::move(binds)](storage::Connection& c) -> Result<void> {
          TRY(update_run_on(c, task, "UPDATE agent_runs SET turns = ?, updated_at_ms = ? WHERE task_id = ?",
                            binds));
          return ok();
        });
    // 5. Ended workers are taken back; each notice is a user message.
    if (!work.workers.empty()) {
      auto held = co_await commit_batch(engine_, work);
      CO_TRY(std::move(held));
      const std::vector<std::string> every;  // named: GCC 12 destroys an awaited call's temporary twice
      auto notices_r = co_await workers::collect_workers(engine_, ctx, work, every);
      auto notices = CO_TRY(std::move(notices_r));
      for (auto& text : notices) {
        ConversationItem item = UserItem{std::move(text)};
        auto pushed = co_await push_item(ctx, work, std::move(item));
        CO_TRY(std::move(pushed));
      }
    }
    // 6.
    auto steers_r = co_await take_steers(ctx, work, steers_pending);
    auto steers = CO_TRY(std::move(steers_r));
    for (auto& text : steers) {
      ConversationItem item = UserItem{"The user adds, while you work: " + text};
      auto pushed = co_await push_item(ctx, work, std::move(item));
      CO_TRY(std::move(pushed));
    }
    // 7.
    auto answer_r = co_await call_model(ctx, work);
    auto answer = CO_TRY(std::move(answer_r));
    work.manifest_seq.reset();
    if (answer.stopped) co_return Ending::paused(std::move(*answer.stopped));
    auto& completion = answer.completion;
    // The answer's text and reasoning move into the stored item below.
    const bool no_text = blank(completion.text);
    // 8. The answer's receipt, its events and the stored answer commit
    // together at 10.
    if (answer.reasoning && !blank(answer.reasoning->text)) {
      Event event = Event::AgentReasoning{.task_id = ctx.task_id,
                                          .turn = work.turns,
                                          .text = answer.reasoning->text,
                                          .duration_ms = answer.reasoning->duration_ms};
      defer_event(work, std::move(event));
    }
    if (!no_text) {
      Event event = Event::AgentText{.task_id = ctx.task_id, .turn = work.turns, .text = completion.text};
      defer_event(work, std::move(event));
    }
    // 9.
    std::vector<AgentToolCallItem> kept = std::move(completion.tool_calls);
    auto refused = std::move(completion.rejected_calls);
    if (kept.size() > MAX_CALLS_PER_MESSAGE) {
      for (std::size_t i = MAX_CALLS_PER_MESSAGE; i < kept.size(); ++i)
        refused.emplace_back(
            kept[i], fmt::format("not executed: at most {} tool calls per message", MAX_CALLS_PER_MESSAGE));
      kept.resize(MAX_CALLS_PER_MESSAGE);
    }
    // 10.
    AssistantItem stored{no_text ? std::string() : std::string(util::trim_end(completion.text)), kept,
                         std::move(answer.reasoning)};
    for (const auto& refusal : refused) stored.tool_calls.push_back(refusal.first);
    ConversationItem stored_item = std::move(stored);
    auto pushed = co_await push_item(ctx, work, std::move(stored_item));
    CO_TRY(std::move(pushed));
    // 11.
    if (kept.empty() && refused.empty() && (completion.finish_reason == "length" || no_text)) {
      ++empty_answers;
      json detail = json::object();
      detail["finish_reason"] = completion.finish_reason;
      detail["attempt"] = empty_answers;
      auto noted = co_await efficiency_event(ctx, work, "incomplete_reply_continuation", std::move(detail));
      CO_TRY(std::move(noted));
      auto flushed = co_await flush(engine_, work);
      CO_TRY(std::move(flushed));
      auto saved = co_await checkpoint(engine_, ctx, work);
      CO_TRY(std::move(saved));
      if (empty_answers > ctx.limits.max_retries) co_return Ending::paused(std::string(REPEATED_EMPTY));
      ConversationItem ask = UserItem{std::string(CONTINUE)};
      auto asked = co_await push_item(ctx, work, std::move(ask));
      CO_TRY(std::move(asked));
      continue;
    }
    // 12.
    empty_answers = 0;
    bool final_turn = kept.empty() && refused.empty();
    // 13.
    work.helper_results.clear();
    co_await run_delegations(engine_, ctx, work, kept, run_helper_, spawn_worker_);
    // 14. Each result is stored with what follows it: the next call starts
    // once it is, and the last one commits with the checkpoint. A call's
    // result event is published in the same commit as its item.
    for (const auto& call : kept) {
      CO_TRY(Runs::check_cancel(ctx));
      auto held = co_await commit_batch(engine_, work);
      CO_TRY(std::move(held));
      work.tool_result.reset();
      work.tool_item_stored = false;
      auto done_r = co_await execute_(engine_, ctx, work, call);
      auto done = CO_TRY(std::move(done_r));
      if (done.ends_turn) final_turn = true;
      if (call.name == "finish" && !done.ok) {
        ++work.finish_refusals;
        work.last_refusal = done.text;
      }
      if (work.tool_result) defer_event(work, *std::exchange(work.tool_result, std::nullopt));
      ConversationItem result = ToolItem{call.id, call.name, done.ok, std::move(done.text)};
      if (std::exchange(work.tool_item_stored, false))
        work.items.push_back(std::move(result));
      else
        defer_item(ctx, work, std::move(result));
    }
    // 15.
    for (auto& refusal : refused) {
      const AgentToolCallItem& call = refusal.first;
      Event event = Event::AgentToolResult{
          .task_id = ctx.task_id, .call_id = call.id, .ok = false, .summary = refusal.second};
      defer_event(work, std::move(event));
      defer_item(ctx, work, ToolItem{call.id, call.name, false, std::move(refusal.second)});
    }
    // A crash test's stop: the turn's calls carried out, a configured
    // server's finish perhaps still committing beside, its files not yet
    // written out.
    util::pause_point("agent.turn.calls_done");
    // 16.
    auto flushed = co_await flush(engine_, work);
    CO_TRY(std::move(flushed));
    // Writes that reached the workspace only after their calls were answered,
    // and that what a command put in the way kept out: the model hears of
    // them before it goes on.
    if (!work.unwritten.empty()) defer_item(ctx, work, UserItem{take_unwritten_notice(work)});
    // 17.
    if (work.finish_refusals >= MAX_FINISH_REFUSALS) {
      auto held = co_await commit_batch(engine_, work);
      CO_TRY(std::move(held));
      co_return Ending::unverified(
          fmt::format("it tried to finish {} times and was refused each time; the last reason: {}",
                      work.finish_refusals, clip(work.last_refusal, 400)));
    }
    // 18. A turn the model goes on from stores its checkpoint with the next
    // turn's first commit, made before anything leaves for the model.
    if (!final_turn) {
      auto held = co_await hold_checkpoint(engine_, ctx, work);
      CO_TRY(std::move(held));
      // 19.
      continue;
    }
    auto saved = co_await checkpoint(engine_, ctx, work);
    CO_TRY(std::move(saved));
    // 20.
    const bool asked_user = std::any_of(kept.begin(), kept.end(),
                                        [](const AgentToolCallItem& c) { return c.name == "ask_user"; });
    if (!work.audited && !ctx.research && !asked_user && completion_audit_due(work.items)) {
      work.audited = true;
      ConversationItem ask = UserItem{std::string(COMPLETION_AUDIT)};
      auto audit = co_await push_item(ctx, work, std::move(ask));
      CO_TRY(std::move(audit));
      continue;
    }
    // 21. The verification judges the result; settlement hands it over. No
    // verdict: a repair was asked for and the model takes the next turn.
    const bool answer_only = std::all_of(kept.begin(), kept.end(), [](const AgentToolCallItem& c) {
      return c.name == "ask_user" || c.name == "update_todos";
    });
    auto verdict_r = co_await verify_step(engine_, ctx, work, answer_only);
    auto verdict = CO_TRY(std::move(verdict_r));
    if (!verdict) continue;
    co_return co_await finish_run(engine_, std::move(*verdict), ctx, work);
  }
}

}  // namespace tarn_engine::agent
