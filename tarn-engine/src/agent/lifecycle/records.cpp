
// The run records: run information, the one update path of `agent_runs`
// (statement, read-back and agent_run_changed event in one transaction), the
// run lists, and the sweep of runs an earlier process left active.
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/goals/goals.hpp"
#include "tarn-engine/src/agent/goals/rules.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::AgentFork;
using tarn_domain::api::ContextMode;
using tarn_domain::api::Event;
using tarn_domain::api::ReasoningEffort;
using tarn_domain::api::TaskState;
using tarn_domain::api::Toolchain;

namespace {

// The position of each word is the numeric value of its ReasoningEffort: effort_str indexes with
// the enum, and agent_run_info casts the matching index back, so "low" at index 2 is read as value
// 2. The order here must therefore follow the enum, and a new effort has to be added in both
// places at once.
constexpr std::array<std::string_view, 7> EFFORTS = {"off",  "minimal", "low", "medium",
                                                     "high", "xhigh",   "max"};
// Indexed by AgentRunState in the same way, with the words stored in agent_runs.state. The sweep
// in interrupt_agent_runs spells 'RUNNING' and 'VERIFYING' out in its SQL, so changing either word
// here means changing it there too.
constexpr std::array<std::string_view, 7> RUN_STATES = {"RUNNING", "VERIFYING", "SUCCEEDED",  "UNVERIFIED",
                                                        "FAILED",  "CANCELLED", "INTERRUPTED"};

// agent_run_info reads these columns by position, 0 for task_id up to 35 for run_options, so a new
// column belongs at the end, or the later indexes must all shift. The join means a run whose task
// row is gone is not found. receipts_finished is 1 when the task has no model call still in the
// outcome STARTED.
constexpr std::string_view INFO_QUERY =
    "SELECT a.task_id, t.workspace_id, t.user_request, a.provider, a.endpoint, a.model_id, a.verified_at_ms, "
    "a.context_length, a.toolchain, a.allow_exec, a.context_mode, a.prompt_cache, a.state, a.reason, "
    "a.turns, "
    "a.repairs, a.candidate_id, a.report, a.input_tokens, a.output_tokens, a.cached_tokens, "
    "a.cache_write_tokens, "
    "a.cost_usd, a.usage_complete, NOT EXISTS (SELECT 1 FROM model_calls m WHERE m.task_id=a.task_id AND "
    "m.outcome='STARTED') AS receipts_finished, a.created_at_ms, a.updated_at_ms, a.profile, "
    "a.reasoning_effort, "
    "t.deadline_at_ms, a.packages, a.thread_id, a.auto_apply, a.apply_state, a.apply_conflicts, "
    "a.run_options "
    "FROM agent_runs a JOIN tasks t ON t.id = a.task_id WHERE a.task_id = ?";

// A word that matches none of the three, the empty one included, is taken as python, so a
// toolchain added to the enum also needs its line here.
Toolchain toolchain_of(std::string_view s) {
  if (s == "node") return Toolchain::node;
  if (s == "rust") return Toolchain::rust;
  if (s == "shell") return Toolchain::shell;
  return Toolchain::python;
}

// Turns a stored word back into the enum by its index, so "CANCELLED" at index 5 gives value 5. An
// unknown word ends as FAILED, which is not an active state.
AgentRunState run_state_of(std::string_view s) {
  for (std::size_t i = 0; i < RUN_STATES.size(); ++i)
    if (RUN_STATES[i] == s && s != "FAILED") return static_cast<AgentRunState>(i);
  return AgentRunState::FAILED;
}

// All or nothing: a null column, malformed JSON, a value that is not an array, or one element that
// is not a string each give an empty list. For example ["a.txt", 3] yields no conflicts at all,
// not just "a.txt".
std::vector<std::string> conflicts_of(const std::optional<std::string>& text) {
  if (!text) return {};
  // With exceptions turned off, a syntax error gives a discarded value, which fails the is_array
  // test below instead of throwing.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : parsed) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Runs one query per id and keeps the order of the ids, so the sorting done by the list queries
// survives. The first id that cannot be read fails the whole list.
Result<std::vector<AgentRunInfo>> read_all(Connection& c, const std::vector<std::string>& ids) {
  std::vector<AgentRunInfo> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(TRY(agent_run_info(c, id)));
  return out;
}

}  // namespace

// There is no bounds check here or in run_state_word: the caller must pass a declared enumerator
// whose value lies within the table, 0 to 6.
std::string_view effort_str(ReasoningEffort effort) { return EFFORTS[static_cast<std::size_t>(effort)]; }
std::string_view run_state_word(AgentRunState state) { return RUN_STATES[static_cast<std::size_t>(state)]; }

Result<AgentRunInfo> agent_run_info(Connection& c, std::string_view task_id) {
  auto st = TRY(c.query(INFO_QUERY, task_id));
  // No row is an error rather than an empty result. update_in relies on this to notice that its
  // task id matched nothing.
  if (!TRY(st.step())) return std::unexpected(EngineError::not_found("unknown agent run"));
  const auto r = st.row();
  AgentRunInfo info;
  info.task_id = r.text(0);
  info.workspace_id = r.text(1);
  info.user_request = r.text(2);
  info.binding.provider = r.text(3);
  info.binding.endpoint = r.text(4);
  info.binding.model_id = r.text(5);
  info.binding.verified_at_unix_ms = std::to_string(r.i64(6));
  // A null or negative length leaves context_length unset, which also keeps a negative number from
  // turning into a huge unsigned one.
  if (auto len = r.opt_i64(7); len && *len >= 0)
    info.binding.context_length = static_cast<std::uint64_t>(*len);
  info.toolchain = toolchain_of(r.text(8));
  info.allow_exec = r.i64(9) != 0;
  // Only the exact word "sce" selects that mode; anything else reads as baseline.
  info.context_mode = r.text(10) == "sce" ? ContextMode::sce : ContextMode::baseline;
  info.prompt_cache = r.i64(11) != 0;
  info.state = run_state_of(r.text(12));
  info.reason = r.opt_text(13);
  info.turns = static_cast<std::uint32_t>(r.i64(14));
  info.repairs = static_cast<std::uint32_t>(r.i64(15));
  info.candidate_id = r.opt_text(16);
  info.report = r.opt_text(17);
  info.usage.input_tokens = std::to_string(r.i64(18));
  info.usage.output_tokens = std::to_string(r.i64(19));
  info.usage.cached_input_tokens = std::to_string(r.i64(20));
  info.usage.cache_write_tokens = std::to_string(r.i64(21));
  info.usage.cost_usd = tarn_domain::api::finite_usd(r.f64(22));
  // Usage counts as complete only when the stored flag is set and no model call of the task is
  // still STARTED. With a flag of 1 and one such call open, the result is false.
  info.usage.complete = r.i64(23) != 0 && r.i64(24) != 0;
  info.created_at_unix_ms = std::to_string(r.i64(25));
  info.updated_at_unix_ms = std::to_string(r.i64(26));
  info.profile =
      r.text(27) == "build" ? tarn_domain::api::AgentProfile::build : tarn_domain::api::AgentProfile::task;
  // A null or unknown word leaves reasoning_effort unset, and the resume path then falls back to
  // medium.
  if (auto effort = r.opt_text(28))
    for (std::size_t i = 0; i < EFFORTS.size(); ++i)
      if (EFFORTS[i] == *effort) info.reasoning_effort = static_cast<ReasoningEffort>(i);
  info.deadline_at_unix_ms = std::to_string(r.i64(29));
  info.packages = r.i64(30) != 0;
  // A run stored without a thread is treated as the thread named by its own task id.
  info.thread_id = r.opt_text(31).value_or(info.task_id);
  info.auto_apply = r.i64(32) != 0;
  info.apply_state = r.opt_text(33);
  info.apply_conflicts = conflicts_of(r.opt_text(34));
  const RunOptions options = run_options_or_default(r.opt_text(35));
  // The fork is not a column: it is rebuilt from the stored run options. Without forked_from it
  // stays unset, even if side_of is present.
  if (options.forked_from)
    info.fork = AgentFork{.from_thread = *options.forked_from,
                          .turns = options.fork_turns.value_or(std::vector<std::string>{}),
                          .side = options.side_of.has_value()};
  return info;
}

namespace {

// The statement, the run read back and its agent_run_changed event, on the
// caller's transaction.
Result<AgentRunInfo> update_in(Connection& c, const std::string& statement, const std::vector<Bind>& binds,
                               const std::string& task_id) {
  // The placeholders are filled from left to right: first the caller's binds, then the current
  // time, then the task id. Every statement passed in must therefore end its parameters with the
  // updated_at_ms value and the task_id condition, in that order.
  auto st = TRY(c.prepare(statement));
  int index = 1;
  for (const auto& b : binds) {
    // A Bind holds either an integer or an optional text, so whatever is not an integer is bound
    // as text, and an empty optional stands for a null.
    if (const auto* i = std::get_if<std::int64_t>(&b.value))
      TRY(st.bind(index++, *i));
    else
      TRY(st.bind(index++, std::get<std::optional<std::string>>(b.value)));
  }
  TRY(st.bind(index++, util::now_ms()));
  TRY(st.bind(index++, task_id));
  TRY(st.run());
  // Read back after the statement, so the event and the caller get the same picture of the row. An
  // UPDATE that matches no row succeeds in itself, but this read then returns not_found and the
  // whole update fails.
  auto info = TRY(agent_run_info(c, task_id));
  TRY(events::push(c, Event::AgentRunChanged{.run = info}));
  return info;
}

// COALESCE makes a null reason keep the stored one: moving a run to RUNNING without a reason
// leaves its earlier reason in place. There are four placeholders, of which state_binds fills the
// first two and update_in the last two.
constexpr std::string_view SET_STATE =
    "UPDATE agent_runs SET state = ?, reason = COALESCE(?, reason), updated_at_ms = ? WHERE task_id = ?";

// The order of the two binds must match SET_STATE: the state word first, then the reason.
std::vector<Bind> state_binds(AgentRunState state, std::optional<std::string> reason) {
  std::vector<Bind> binds;
  binds.push_back(Bind::Text(std::string(run_state_word(state))));
  binds.push_back(Bind::Text(std::move(reason)));
  return binds;
}

}  // namespace

Result<AgentRunInfo> update_run_on(Connection& c, const std::string& task_id, const std::string& statement,
                                   const std::vector<Bind>& binds) {
  // Works inside the caller's transaction and does not commit, so the change and its event become
  // lasting only when the caller commits.
  return update_in(c, statement, binds, task_id);
}

// Opens a write transaction of its own around update_in. The statement follows the parameter order
// described there, and binds holds only the values that come before the time and the task id.
asio::awaitable<Result<AgentRunInfo>> RunRecords::update_run(std::string task_id, std::string statement,
                                                             std::vector<Bind> binds) {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto update = [](Connection& c, const std::string& statement, const std::vector<Bind>& binds,
                   const std::string& task_id) { return update_in(c, statement, binds, task_id); };
  auto info_r = co_await tx.run(update, std::move(statement), std::move(binds), std::move(task_id));
  auto info = CO_TRY(std::move(info_r));
  auto committed = co_await tx.commit();
  // The run is returned only after the commit has succeeded; a failed commit reaches the caller as
  // an error, although the row was already read back.
  CO_TRY(std::move(committed));
  co_return info;
}

asio::awaitable<Result<AgentRunInfo>> RunRecords::set_run_state(std::string task_id, AgentRunState state,
                                                                std::optional<std::string> reason) {
  // The awaitable starts only when awaited, so update_run takes its arguments by value and they
  // live in its own frame until then.
  auto update = update_run(std::move(task_id), std::string(SET_STATE), state_binds(state, std::move(reason)));
  co_return co_await std::move(update);
}

asio::awaitable<Result<AgentRunInfo>> RunRecords::touch_run(std::string task_id) {
  // The binds are empty because both placeholders are the ones update_in fills itself. Subscribers
  // still get an agent_run_changed event, since that is part of the shared update path.
  auto update = update_run(std::move(task_id), "UPDATE agent_runs SET updated_at_ms = ? WHERE task_id = ?",
                           std::vector<Bind>{});
  co_return co_await std::move(update);
}

asio::awaitable<Result<void>> RunRecords::move_task(std::string task_id, TaskState target) {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto move = [](Connection& c, const std::string& task_id, TaskState target) -> Result<void> {
    // The row is read in the same transaction as the move, so the state_version handed to the
    // transition belongs to the state just compared.
    auto row = TRY(tasks::task_row(c, task_id));
    // A task already in the target state is left alone and the call succeeds, so repeating a move
    // is harmless.
    if (row.info.state != target) TRY(tasks::transition(c, task_id, row.state_version, target));
    return ok();
  };
  auto moved = co_await tx.run(move, std::move(task_id), target);
  CO_TRY(std::move(moved));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return ok();
}

asio::awaitable<Result<AgentRunInfo>> RunRecords::agent_get(std::string task_id) {
  auto read = [](Connection& c, auto& task_id) { return agent_run_info(c, task_id); };
  co_return co_await engine_.storage().read(read, std::move(task_id));
}

asio::awaitable<Result<std::vector<AgentRunInfo>>> RunRecords::agent_list(std::string workspace_id) {
  auto read = [](Connection& c, auto& workspace_id) -> Result<std::vector<AgentRunInfo>> {
    // The first half takes this workspace's own runs, without deleted ones, side chats and threads
    // whose meta record names another workspace. The second adds runs from other workspaces whose
    // thread record names this one. The halves ask for opposite workspace ids, so UNION ALL
    // repeats no run across them. The key range finds the 'thread:' prefix because ';' follows ':'
    // in ASCII, and substr starts at 8 because that prefix is 7 characters long.
    auto ids = TRY(c.query_column<std::string>(
        "SELECT task_id FROM (\n"
        "               SELECT a.task_id, a.created_at_ms FROM agent_runs a JOIN tasks t ON t.id = "
        "a.task_id\n"
        "               WHERE t.workspace_id = ?1 AND a.deleted_at_ms IS NULL\n"
        "                 AND NOT (json_valid(a.run_options) AND json_extract(a.run_options, '$.side_of') IS "
        "NOT "
        "NULL)\n"
        "                 AND NOT EXISTS (SELECT 1 FROM meta m WHERE m.key = 'thread:' || "
        "COALESCE(a.thread_id, "
        "a.task_id)\n"
        "                                 AND json_valid(m.value) AND json_extract(m.value, "
        "'$.workspace_id') <> "
        "?1)\n"
        "               UNION ALL\n"
        "               SELECT a.task_id, a.created_at_ms FROM meta m JOIN agent_runs a ON a.thread_id = "
        "substr(m.key, 8)\n"
        "               JOIN tasks t ON t.id = a.task_id\n"
        "               WHERE m.key >= 'thread:' AND m.key < 'thread;' AND json_valid(m.value)\n"
        "                 AND json_extract(m.value, '$.workspace_id') = ?1 AND t.workspace_id <> ?1 AND "
        "a.deleted_at_ms IS NULL\n"
        "             ) ORDER BY created_at_ms DESC LIMIT 50",
        workspace_id));
    return read_all(c, ids);
  };
  co_return co_await engine_.storage().read(read, std::move(workspace_id));
}

asio::awaitable<Result<std::vector<AgentRunInfo>>> RunRecords::agent_thread_list(std::string workspace_id,
                                                                                 std::string thread_id) {
  auto read = [](Connection& c, auto& workspace_id, auto& thread_id) -> Result<std::vector<AgentRunInfo>> {
    // The thread belongs to the workspace named in its meta record; COALESCE falls back to the
    // task's own workspace when the record is absent, is not valid JSON or has no workspace_id. A
    // thread of another workspace gives an empty list, not an error. The newest 2000 runs are
    // returned, newest first.
    auto ids = TRY(c.query_column<std::string>(
        "SELECT a.task_id FROM agent_runs a JOIN tasks t ON t.id = a.task_id\n"
        "             WHERE a.thread_id = ?2 AND a.deleted_at_ms IS NULL\n"
        "               AND COALESCE((SELECT json_extract(m.value, '$.workspace_id') FROM meta m\n"
        "                             WHERE m.key = 'thread:' || ?2 AND json_valid(m.value)), "
        "t.workspace_id) = "
        "?1\n"
        "             ORDER BY a.created_at_ms DESC LIMIT ?3",
        workspace_id, thread_id, std::int64_t{2000}));
    return read_all(c, ids);
  };
  co_return co_await engine_.storage().read(read, std::move(workspace_id), std::move(thread_id));
}

asio::awaitable<Result<void>> RunRecords::interrupt_agent_runs() {
  // The ids are collected first and each run is then settled in a transaction of its own. If one
  // fails, the runs before it stay INTERRUPTED, and a later sweep selects only those still active.
  auto active = [](Connection& c) {
    return c.query_column<std::string>(
        "SELECT task_id FROM agent_runs WHERE state IN ('RUNNING', 'VERIFYING')");
  };
  auto ids_r = co_await engine_.storage().read(std::move(active));
  auto ids = CO_TRY(std::move(ids_r));
  for (auto& id : ids) {
    // The goal counts the run up to now and the run becomes INTERRUPTED in
    // one transaction: were they apart, an open that failed between them
    // would leave the run active, and the next open would count the time
    // in between again.
    auto tx_r = co_await engine_.storage().write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto interrupt = [](Connection& c, const std::string& id) -> Result<void> {
      // The same text goes to the goal's settlement and to the run's reason, so both records tell
      // the same cause.
      const std::string message(goals::INTERRUPTED_MESSAGE);
      TRY(goals::settle_in(c, id, message, AgentRunState::INTERRUPTED, util::now_ms()));
      TRY(update_in(c, std::string(SET_STATE), state_binds(AgentRunState::INTERRUPTED, message), id));
      return ok();
    };
    auto done = co_await tx.run(interrupt, std::move(id));
    CO_TRY(std::move(done));
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    util::pause_point("agent.interrupt_run");
  }
  // Reached only once every listed run is INTERRUPTED; an error in the loop returns before the
  // goals are paused.
  co_return co_await goals::pause_goals_after_restart(engine_);
}

}  // namespace tarn_engine::agent
