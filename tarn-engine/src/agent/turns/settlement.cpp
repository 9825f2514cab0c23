
/*
 * Closes the receipt of one model call: the provider's usage JSON is reduced to counts and a cost,
 * the receipt row is marked ended, the spend is settled, the run's totals are raised and a change
 * event is pushed. Both entry points parse the usage first and then go through the same closing
 * routine; one opens and commits its own transaction, the other returns a job that works on the
 * connection it is handed. The STARTED outcome is the guard that lets a receipt add to the totals
 * once.
 */
#include "tarn-engine/src/agent/turns/settlement.hpp"

#include <cmath>
#include <limits>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/provider/spend_store.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using tarn_domain::api::Event;

namespace usage {

namespace {

// Unsigned is tested first because the JSON library also calls unsigned values integers, and
// reading 2^63 as signed would not keep its value. Negative, fractional and non-numeric values
// give nullopt, so 12.0 is no count.
std::optional<std::int64_t> count(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// The pointer refers into `o` and must not outlive it. A member that is present but null is
// returned as such, and count() then turns it down.
const json* member(const json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace

CallUsage read(const std::optional<json>& value, bool refused) {
  CallUsage u;
  if (!value) {
    // Without usage the zeros are the full account only when the call was refused outright;
    // otherwise the usage is unknown.
    u.complete = refused;
    return u;
  }
  auto input = count(member(*value, "prompt_tokens"));
  auto output = count(member(*value, "completion_tokens"));
  u.input_tokens = input.value_or(0);
  u.output_tokens = output.value_or(0);
  if (const json* details = member(*value, "prompt_tokens_details")) {
    u.cached_input_tokens = count(member(*details, "cached_tokens")).value_or(0);
    u.cache_write_tokens = count(member(*details, "cache_write_tokens")).value_or(0);
  }
  bool cost_ok = false;
  if (const json* cost = member(*value, "cost"); cost && cost->is_number()) {
    double c = cost->get<double>();
    if (std::isfinite(c) && c >= 0) {
      u.cost_usd = c;
      cost_ok = true;
    }
  }
  // Cache counts are left out of this test: with 100 prompt tokens, 20 completion tokens and a
  // cost of 0, the usage is complete even without details.
  u.complete = input && output && cost_ok;
  return u;
}

}  // namespace usage

namespace {

// True when the statements ran; false for a receipt closed before (nothing
// written then).
Result<bool> close_receipt(storage::Connection& c, const CallReceipt& r, const usage::CallUsage& used) {
  const std::int64_t now = std::max<std::int64_t>(util::now_ms(), 0);
  std::optional<std::string> usage_text;
  if (r.usage) usage_text = r.usage->dump();
  auto changed = TRY(c.execute(
      "UPDATE model_calls SET outcome=?, model_reported=?, generation_id=?, finish_reason=?, usage=?, "
      "ended_at_ms=? WHERE id=? AND task_id=? AND outcome='STARTED'",
      clip(r.outcome, 1'000), r.model_reported, r.generation_id, r.finish_reason, usage_text, now, r.call_id,
      r.task_id));
  // No row changed means either a repeat of a closed receipt, which is harmless, or an unknown id
  // or another task's, which is an error.
  if (changed == 0) {
    auto st = TRY(c.query("SELECT task_id, outcome FROM model_calls WHERE id=?", r.call_id));
    if (TRY(st.step()) && st.row().text(0) == r.task_id && st.row().text(1) != "STARTED") return false;
    return std::unexpected(EngineError::storage("model call receipt missing or belongs to another task"));
  }
  TRY(spend::settle_on(c, r.task_id, r.call_id, r.cost, r.refused));
  // These are increments, so they must stay behind the guard above. The AND makes usage_complete
  // stick at false after one incomplete call.
  auto totals =
      TRY(c.execute("UPDATE agent_runs SET input_tokens = input_tokens + ?, output_tokens = output_tokens "
                    "+ ?, cached_tokens = "
                    "cached_tokens + ?, cache_write_tokens = cache_write_tokens + ?, cost_usd = cost_usd + "
                    "?, usage_complete = "
                    "(usage_complete AND ?), updated_at_ms = ? WHERE task_id = ?",
                    used.input_tokens, used.output_tokens, used.cached_input_tokens, used.cache_write_tokens,
                    used.cost_usd, used.complete, now, r.task_id));
  if (totals != 1) return std::unexpected(EngineError::storage("model call task totals missing"));
  // Read after the update on the same connection, so the event carries the new totals.
  auto info = TRY(agent_run_info(c, r.task_id));
  TRY(events::push(c, Event::AgentRunChanged{.run = info}));
  return true;
}

}  // namespace

asio::awaitable<Result<void>> finish_model_call(Engine& engine, CallReceipt r) {
  const usage::CallUsage used = usage::read(r.usage, r.refused);
  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto close = [](storage::Connection& c, const CallReceipt& r, const usage::CallUsage& used) {
    return close_receipt(c, r, used);
  };
  auto ran_r = co_await tx.run(close, std::move(r), used);
  auto ran = CO_TRY(std::move(ran_r));
  if (!ran) co_return ok();  // dropping the transaction rolls it back
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return ok();
}

BatchJob finish_model_call_later(CallReceipt r) {
  // Parsed before the receipt is moved into the job, which owns both. The job does not commit, and
  // a receipt already closed counts as success.
  const usage::CallUsage used = usage::read(r.usage, r.refused);
  return [r = std::move(r), used](storage::Connection& c) -> Result<void> {
    TRY(close_receipt(c, r, used));
    return ok();
  };
}

}  // namespace tarn_engine::agent
