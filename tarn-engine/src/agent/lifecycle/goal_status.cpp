/*
 * Changes the goal held in a run's stored options and pauses goals that nothing will continue
 * after a restart. set_goal_status reads the options inside a write transaction, lets
 * GoalState::set change the goal, and puts it back through with_goal, which leaves the other keys
 * alone. pause_goals_after_restart first collects the task ids with one read, then sends each
 * through set_goal_status, so both paths share the same rules for missing or unreadable options.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/agent/lifecycle/goal_status.hpp"

#include <nlohmann/json.hpp>

#include "domain/json/record.hpp"

#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent::goals {

namespace asio = boost::asio;
using storage::Connection;
using tarn_domain::api::ThreadGoalStatus;

// Keeps two fields in step: `state` takes the full value, and `status` a coarser one in which all
// but active and complete, paused included, become blocked. The note is replaced each time, so
// passing none clears the old one.
void GoalState::set(ThreadGoalStatus to, std::optional<std::string> with_note) {
  state = to;
  status = to == ThreadGoalStatus::active     ? GoalStatus::active
           : to == ThreadGoalStatus::complete ? GoalStatus::complete
                                              : GoalStatus::blocked;
  note = std::move(with_note);
  updated_at_ms = std::max<std::int64_t>(util::now_ms(), 0);
}

namespace {

// The stored options with only their goal replaced: keys this engine does not
// know stay as they were. The array form has none, so it is written whole.
std::string with_goal(const std::string& stored, const RunOptions& options) {
  // The ordered form keeps the stored keys in their order. Text that does not parse is no object
  // either, so it takes the same whole write as the array form. `options.goal` must be set, which
  // the caller checks first.
  auto object = nlohmann::ordered_json::parse(stored, nullptr, false);
  if (!object.is_object()) return write_run_options(options);
  object["goal"] = nlohmann::ordered_json::parse(tarn_domain::json::to_text(*options.goal));
  return object.dump();
}

}  // namespace

asio::awaitable<Result<bool>> set_goal_status(Engine& engine, std::string task_id, ThreadGoalStatus state,
                                              std::optional<std::string> note) {
  if (note) note = clip(*note, GOAL_NOTE_BYTES);
  // The write transaction opens before the options are read; reading them earlier could overwrite
  // a change made in between.
  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto change = [](Connection& c, auto& task_id, auto& state, auto& note) -> Result<bool> {
    // The outer optional is empty when the run has no row, the inner one when its column is NULL.
    auto text = TRY(c.query_optional<std::optional<std::string>>("SELECT run_options FROM agent_runs WHERE task_id = ?",
                                                                 task_id));
    if (!text || !*text) return false;
    auto options = read_run_options(**text);
    if (!options || !options->goal) return false;
    options->goal->set(state, note);
    TRY(c.execute("UPDATE agent_runs SET run_options = ? WHERE task_id = ?", with_goal(**text, *options), task_id));
    return true;
  };
  auto changed_r = co_await tx.run(change, task_id, state, std::move(note));
  const bool changed = CO_TRY(std::move(changed_r));
  if (!changed) co_return false;  // the transaction rolls back unwritten
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return true;
}

asio::awaitable<Result<void>> pause_goals_after_restart(Engine& engine) {
  // Unreadable options hold no goal: one of them must not stop the open.
  auto select = [](Connection& c) {
    // The CASE keeps json_extract away from malformed text, which would raise an error; such rows
    // give NULL and do not match. The goal's `state` counts where present, else its `status`. NOT
    // EXISTS keeps only a thread's newest undeleted run, with rowid settling equal times.
    return c.query_column<std::string>(
        "SELECT a.task_id FROM agent_runs a WHERE a.deleted_at_ms IS NULL\n"
        "               AND CASE WHEN json_valid(a.run_options) THEN COALESCE(json_extract(a.run_options, "
        "'$.goal.state'), json_extract(a.run_options, '$.goal.status')) END = 'active'\n"
        "               AND a.state NOT IN ('RUNNING', 'VERIFYING')\n"
        "               AND NOT EXISTS (SELECT 1 FROM agent_runs b WHERE COALESCE(b.thread_id, b.task_id) = "
        "COALESCE(a.thread_id, a.task_id)\n"
        "                   AND b.deleted_at_ms IS NULL AND (b.created_at_ms > a.created_at_ms OR "
        "(b.created_at_ms = a.created_at_ms AND b.rowid > a.rowid)))");
  };
  auto ids_r = co_await engine.storage().read(std::move(select));
  auto ids = CO_TRY(std::move(ids_r));
  for (auto& id : ids) {
    // Each goal has its own transaction, so an error at the third leaves the first two paused. A
    // false result, from a goal gone since the read, is passed over.
    auto paused = co_await set_goal_status(engine, std::move(id), ThreadGoalStatus::paused,
                                           std::string(RESTART_NOTE));
    CO_TRY(std::move(paused));
  }
  co_return ok();
}

}  // namespace tarn_engine::agent::goals
