// The queue pass of a worker tick, under the product lock: each chat's oldest
// unsent message, when it may be sent, goes out as a new turn once the chat
// and its project are at rest; a last turn that did not end well holds it
// for the person. At most one message per chat and twenty sent in all per
// tick; chats still at work are passed over without counting, so they never
// keep a free chat's message waiting.
#include <nlohmann/json.hpp>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::product {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using storage::Connection;

struct Candidate {
  std::string id;
  std::string thread_id;
  std::string state;
  std::string behavior;
  std::string payload;
};
TARN_ROW(Candidate, id, thread_id, state, behavior, payload);

Result<std::vector<Candidate>> candidates_in(Connection& c) {
  return c.rows<Candidate>(
      "SELECT id,thread_id,state,behavior,payload FROM queued_messages WHERE state IN ('pending','ready') "
      "AND "
      "id=(SELECT q.id FROM queued_messages q WHERE q.thread_id=queued_messages.thread_id AND "
      "q.state<>'sent' "
      "ORDER BY q.created_at_ms,q.id LIMIT 1) ORDER BY created_at_ms");
}

constexpr std::size_t SENDS_PER_TICK = 20;

asio::awaitable<Result<void>> set_state(Engine& engine, std::string id, std::string state,
                                        std::optional<std::string> error) {
  auto write = [](Connection& c, const std::string& id, const std::string& state,
                  const std::optional<std::string>& error) -> Result<void> {
    if (error) {
      TRY(c.execute("UPDATE queued_messages SET state=?,error=? WHERE id=?", state, *error, id));
    } else {
      TRY(c.execute("UPDATE queued_messages SET state=? WHERE id=?", state, id));
    }
    return ok();
  };
  co_return co_await engine.storage().read(write, std::move(id), std::move(state), std::move(error));
}

// Whether the chat's last turn ended so that the message may go on.
bool may_send(const Candidate& m, const api::AgentRunInfo& run) {
  if (m.state == "ready") return true;
  const bool conflict = run.apply_state == "conflict";
  if (run.state == api::AgentRunState::SUCCEEDED) return !conflict;
  return m.behavior == "stop" && run.state == api::AgentRunState::CANCELLED && !conflict;
}

}  // namespace

asio::awaitable<Result<void>> Product::queue_pass() {
  auto list = [](Connection& c) { return candidates_in(c); };
  auto candidates_r = co_await engine_.storage().read(list);
  const auto candidates = CO_TRY(std::move(candidates_r));
  RunsDelegate& runs = engine_.runs_delegate();
  std::size_t sends = 0;
  for (const Candidate& m : candidates) {
    if (sends == SENDS_PER_TICK) break;
    // 1. The chat's latest run.
    auto run_r = co_await latest_thread_run(m.thread_id);
    if (!run_r) {
      auto held = co_await set_state(engine_, m.id, "held", "The conversation is no longer available");
      CO_TRY(std::move(held));
      continue;
    }
    const api::AgentRunInfo& run = *run_r;
    // 2. Still at work: left for a later tick.
    if (schedules::at_work(run.state) || runs.is_running(run.task_id) ||
        schedules::operation_in_flight(engine_, run.task_id))
      continue;
    auto busy_r = co_await schedules::workspace_busy(engine_, run.workspace_id);
    if (CO_TRY(std::move(busy_r))) continue;
    // 3. Held, for the person to look first.
    if (!may_send(m, run)) {
      auto held = co_await set_state(engine_, m.id, "held",
                                     run.state == api::AgentRunState::CANCELLED
                                         ? "Paused because you stopped the task."
                                         : "The task needs attention. Send this message when you are ready.");
      CO_TRY(std::move(held));
      continue;
    }
    // 4. Sent as the chat's next turn. A process that ends from here on
    // leaves it 'sending', held at the next start: never sent twice.
    ++sends;
    auto sending = co_await set_state(engine_, m.id, "sending", std::nullopt);
    CO_TRY(std::move(sending));
    util::pause_point("queue.sending");
    auto request_r = co_await unpack_queue(m.payload);
    if (!request_r) {
      auto failed = co_await set_state(engine_, m.id, "error", request_r.error().message);
      CO_TRY(std::move(failed));
      continue;
    }
    nlohmann::json params = tarn_domain::json::to_value(*request_r);
    auto sent_r = co_await runs.continue_thread(std::move(*request_r), std::move(params));
    auto done = sent_r ? co_await set_state(engine_, m.id, "sent", std::nullopt)
                       : co_await set_state(engine_, m.id, "error", sent_r.error().message);
    CO_TRY(std::move(done));
  }
  co_return ok();
}

}  // namespace tarn_engine::product
