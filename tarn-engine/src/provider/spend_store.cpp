/*
 * Keeps a task's budget totals in step with its per-call reservations. open_call adds a call's
 * maximum to the reserved sum, and settle_on later swaps it for the actual charge. Several
 * statements depend on each other and nothing here rolls back, so an error must make the
 * surrounding transaction fail as a whole. A task without a budget row gets only the call's
 * receipt.
 */
#include "tarn-engine/src/provider/spend_store.hpp"

#include <limits>

#include "tarn-engine/src/provider/spend.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::spend {

Result<void> open_call(storage::Connection& c, std::string_view task_id, std::string_view call_id,
                       std::uint32_t turn, std::string_view model, std::optional<std::int64_t> maximum,
                       std::int64_t now_ms) {
  const auto state =
      TRY(c.query_optional<std::string>("SELECT state FROM task_spend_budgets WHERE task_id=?", task_id));
  const bool capped = state.has_value();
  if (capped) {
    // Once a charge has exceeded its maximum, settle_on has set the budget to VIOLATED, and each
    // later opening stops here.
    if (*state != "OPEN") {
      return std::unexpected(
          limit("Provider charge exceeded its reserved maximum; further paid calls are blocked"));
    }
    if (!maximum || *maximum < 1) {
      return std::unexpected(limit("This capped task requires a trustworthy maximum charge before dispatch"));
    }
    // Check and reservation are one statement. With limit 1000, spent 600 and reserved 300, a
    // maximum of 100 fits; 101 matches no row, so `changed` is 0.
    const auto changed =
        TRY(c.execute("UPDATE task_spend_budgets SET reserved_micros=reserved_micros+? WHERE task_id=? AND "
                      "state='OPEN' AND ? <= "
                      "limit_micros-spent_micros-reserved_micros",
                      *maximum, task_id, *maximum));
    if (changed != 1)
      return std::unexpected(limit("The task's remaining spend budget cannot cover this call"));
  }
  // Written for capped and uncapped tasks alike; a call refused above has already returned and
  // leaves no receipt.
  TRY(
      c.execute("INSERT INTO model_calls(id,task_id,turn,model_requested,outcome,started_at_ms) "
                "VALUES(?,?,?,?,'STARTED',?)",
                call_id, task_id, static_cast<std::int64_t>(turn), model, now_ms));
  if (capped) {
    TRY(c.execute("INSERT INTO model_call_reservations(call_id,task_id,maximum_micros) VALUES(?,?,?)",
                  call_id, task_id, *maximum));
  }
  return ok();
}

Result<void> settle_on(storage::Connection& c, std::string_view task_id, std::string_view call_id,
                       const std::optional<std::string>& cost, bool refused) {
  auto st =
      TRY(c.query("SELECT maximum_micros,state FROM model_call_reservations WHERE task_id=? AND call_id=?",
                  task_id, call_id));
  if (!TRY(st.step())) return ok();  // an uncapped task
  const std::int64_t maximum = st.row().i64(0);
  const std::string state = st.row().text(1);
  // A second settlement would subtract the maximum from the reserved sum twice.
  if (state != "RESERVED")
    return std::unexpected(error::EngineError::storage("Spend reservation was already closed"));

  const auto charged = charged_micros(cost, refused);
  // Stays so when the charge cannot be determined. The budget is then left untouched, so the full
  // maximum remains reserved and keeps reducing what later calls may use.
  std::string next = "UNKNOWN";
  if (charged) {
    // With maximum 100 and charge 150, spent grows by the full 150, reserved falls by 100 and the
    // budget becomes VIOLATED.
    next = *charged > maximum ? "VIOLATED" : "SETTLED";
    const auto spent = TRY(
        c.query_one<std::int64_t>("SELECT spent_micros FROM task_spend_budgets WHERE task_id=?", task_id));
    std::int64_t total = 0;
    if (__builtin_add_overflow(spent, *charged, &total)) {
      return std::unexpected(error::EngineError::storage("Spend total overflow; reservation retained"));
    }
    // The reserved sum must cover this maximum, so it cannot go negative. A charge within its
    // maximum keeps the budget's state, so it never reopens a violated one.
    const auto changed = TRY(c.execute(
        "UPDATE task_spend_budgets SET spent_micros=?,reserved_micros=reserved_micros-?,state=CASE WHEN "
        "?='VIOLATED' THEN 'VIOLATED' ELSE state END WHERE task_id=? AND reserved_micros>=?",
        total, maximum, next, task_id, maximum));
    if (changed != 1)
      return std::unexpected(error::EngineError::storage("Spend reservation and task totals disagree"));
  }
  // A cost text too long to keep is dropped, never cut: a cut number would lie.
  std::optional<std::string> kept;
  // charged_micros has the same 256-byte bound, so a dropped text also leaves the charge unknown.
  if (cost && cost->size() <= 256) kept = *cost;
  TRY(
      c.execute("UPDATE model_call_reservations SET state=?,charged_micros=?,cost_decimal=? WHERE task_id=? "
                "AND call_id=?",
                next, charged, kept, task_id, call_id));
  return ok();
}

boost::asio::awaitable<Result<void>> settle(storage::Transaction& tx, std::string task_id,
                                            std::string call_id, std::optional<std::string> cost,
                                            bool refused) {
  // Captures nothing and gets its values as arguments, so it holds no reference to this
  // coroutine's frame.
  auto statements = [](storage::Connection& c, auto& task_id, auto& call_id, auto& cost, auto& refused) {
    return settle_on(c, task_id, call_id, cost, refused);
  };
  auto done = co_await tx.run(statements, std::move(task_id), std::move(call_id), std::move(cost), refused);
  CO_TRY(std::move(done));
  // Nothing is committed here; the settlement takes effect with the caller's commit.
  co_return ok();
}

}  // namespace tarn_engine::spend
