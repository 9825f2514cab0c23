
/*
 * Stores a chat's goal in the run_options JSON of its agent_runs rows and carries it from a
 * person's change through the end of a run to the next turn. The SQL, transactions and locking are
 * here, while the decisions come from apply, settle, next_turn and continuing, which see plain
 * values. Data flows from the stored text through read_run_options into a goal, through one of
 * those rules, and back through write_options. Writers work inside a write transaction and return
 * before the commit on an error, so a refused change leaves the row as it was. settle_goal has to
 * commit before continue_goal runs for the same run, because continue_goal reads the settled
 * status back from the database.
 */
#include "tarn-engine/src/agent/goals/goals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/goals/rules.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/limits.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/must_finish.hpp"

namespace tarn_engine::agent::goals {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::AgentContinueRequest;
using tarn_domain::api::AgentRunState;
using tarn_domain::api::GoalAchieved;
using tarn_domain::api::GoalAction;
using tarn_domain::api::GoalGetResponse;
using tarn_domain::api::GoalInfo;
using tarn_domain::api::GoalUpdateRequest;
using tarn_domain::api::ThreadGoalStatus;

namespace {

// VERIFYING counts as still working, so a resume during it starts no second turn and read_goal
// still reports the turn's start time.
bool working(AgentRunState state) {
  return state == AgentRunState::RUNNING || state == AgentRunState::VERIFYING;
}

// A negative stored count becomes 0; a bare cast would wrap -1 into the largest unsigned value and
// use up a budget at once.
std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Counts the messages still waiting for this thread. A result other than 0 makes continuing false
// and stops continue_goal from starting a turn ahead of them.
Result<std::int64_t> queued_count(Connection& c, std::string_view thread_id) {
  auto n = TRY(c.query_one<std::int64_t>(
      "SELECT count(*) FROM queued_messages WHERE thread_id = ? AND state <> 'sent'", thread_id));
  return n;
}

// Builds the "goal.get" answer in two independent parts. The current goal comes from the latest
// run alone and stays empty when that run has none or it was dismissed; the achieved list is
// gathered from the thread's undeleted runs. Only a thread without an undeleted run is an error.
Result<GoalGetResponse> read_goal(Connection& c, const std::string& thread_id, std::int64_t now) {
  auto latest = TRY(latest_turn(c, thread_id));
  if (!latest) return std::unexpected(EngineError::not_found(std::string(CHAT_GONE)));
  const std::int64_t queued = TRY(queued_count(c, thread_id));
  GoalGetResponse out;
  if (const auto& goal = latest->options.goal; goal && !goal->dismissed) {
    GoalInfo info;
    info.thread_id = thread_id;
    info.task_id = latest->task_id;
    info.objective = goal->objective;
    info.status = goal->effective();
    info.tokens_used = std::to_string(goal->tokens_used);
    if (goal->token_budget) info.token_budget = std::to_string(*goal->token_budget);
    info.time_used_ms = std::to_string(goal->time_used_ms);
    if (working(latest->state)) info.turn_started_at_unix_ms = std::to_string(latest->created_at_ms);
    // A goal without a change time of its own falls back to the time its run was last updated.
    info.updated_at_unix_ms = std::to_string(goal->updated_at_ms.value_or(latest->updated_at_ms));
    info.note = goal->note;
    // The age is measured from the run's last update, not the goal's, so editing the goal does not
    // prolong the continuing state.
    info.continuing = continuing(*goal, latest->state, latest->updated_at_ms, queued, now);
    out.goal = std::move(info);
  }
  // Unreadable options hold no goal: they are skipped, never a failure.
  auto st =
      TRY(c.query("SELECT task_id, run_options FROM agent_runs WHERE COALESCE(thread_id, task_id) = ? AND "
                  "deleted_at_ms IS NULL\n"
                  "             AND CASE WHEN json_valid(run_options) THEN json_extract(run_options, "
                  "'$.goal.state') END = "
                  "'complete' ORDER BY created_at_ms",
                  thread_id));
  // In the query, CASE yields NULL for text that is not JSON, where json_extract alone would raise
  // an error and fail the whole read. The query does not test the dismissed flag, so a completed
  // goal that was cleared is still listed.
  while (TRY(st.step())) {
    const auto row = st.row();
    auto options = read_run_options(row.text(1));
    // Valid JSON with a complete state may still not read as run options, so the parse is checked
    // again for each row.
    if (!options || !options->goal) continue;
    out.achieved.push_back(
        GoalAchieved{.task_id = row.text(0), .time_used_ms = std::to_string(options->goal->time_used_ms)});
  }
  return out;
}

}  // namespace

// Finds the run that speaks for the chat. A run without a thread_id forms a thread under its own
// task_id, hence the COALESCE. Runs created in the same millisecond are ordered by rowid: of
// rowids 7 and 8 with equal times, 8 is the latest. pause_goals_after_restart repeats this order
// in its own SQL, so the two must change together.
Result<std::optional<Latest>> latest_turn(Connection& c, std::string_view thread_id) {
  auto st =
      TRY(c.query("SELECT task_id, run_options, state, created_at_ms, updated_at_ms FROM agent_runs\n"
                  "             WHERE COALESCE(thread_id, task_id) = ? AND deleted_at_ms IS NULL ORDER BY "
                  "created_at_ms DESC, "
                  "rowid DESC LIMIT 1",
                  thread_id));
  if (!TRY(st.step())) return std::optional<Latest>();
  const auto row = st.row();
  Latest out;
  out.task_id = row.text(0);
  // The raw text travels with the parsed options because write_options merges the new goal into
  // it.
  out.stored = row.opt_text(1);
  out.options = run_options_or_default(out.stored);
  out.state = parse_run_state(row.text(2));
  out.created_at_ms = row.i64(3);
  out.updated_at_ms = row.i64(4);
  return std::optional<Latest>(std::move(out));
}

Result<void> write_options(Connection& c, std::string_view task_id, const std::optional<std::string>& stored,
                           const RunOptions& options) {
  // The array form (and a text that does not read) has no keys to keep.
  std::string text = write_run_options(options);
  // With exceptions turned off, malformed text parses to a discarded value, and missing text gives
  // null. Neither is an object, so both leave the full text built above in place.
  auto object = stored ? nlohmann::ordered_json::parse(*stored, nullptr, false) : nlohmann::ordered_json();
  if (object.is_object()) {
    auto goal = options.goal
                    ? nlohmann::ordered_json::parse(tarn_domain::json::to_text(*options.goal), nullptr, false)
                    : nlohmann::ordered_json();
    if (!options.goal) {
      object.erase("goal");
      // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
      // would throw from dump.
      text = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else if (!goal.is_discarded()) {
      // Assigning the one key leaves its neighbours alone: {"x":1,"goal":{...}} keeps "x":1 and
      // gets the new goal. If the goal's own text did not parse back, the full text is written
      // instead.
      object["goal"] = std::move(goal);
      text = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  TRY(c.execute("UPDATE agent_runs SET run_options = ? WHERE task_id = ?", text, task_id));
  return ok();
}

// Gathers what the run used, lets settle decide the new status, and writes the result without
// committing; that is left to the caller. A missing row is an error, while a row without a
// readable goal is a success that writes nothing.
Result<void> settle_in(Connection& c, std::string_view task_id, const std::optional<std::string>& message,
                       AgentRunState state, std::int64_t now_ms) {
  std::optional<std::string> stored;
  Outcome outcome;
  {
    // The statement lives only in this block, so it is finished before write_options updates the
    // same row on this connection. What is needed later is copied out first.
    auto st = TRY(c.query(
        "SELECT run_options, created_at_ms, input_tokens, output_tokens FROM agent_runs WHERE task_id = ?",
        task_id));
    if (!TRY(st.step())) return std::unexpected(Connection::no_rows_error().to_engine_error());
    const auto row = st.row();
    stored = row.opt_text(0);
    const std::uint64_t input = non_negative(row.i64(2)), output = non_negative(row.i64(3));
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // Comparing against MAX - output avoids the wrap that adding first would cause: with input at
    // MAX - 5 and output 10, the test holds and the sum stays at MAX.
    outcome.tokens = input > MAX - output ? MAX : input + output;
    std::int64_t ms = 0;
    // From the run's creation to now; a stored time far off counts nothing.
    if (__builtin_sub_overflow(now_ms, row.i64(1), &ms)) ms = 0;
    // A run whose creation time lies after now, as when the clock was set back, gives a negative
    // span and counts as 0 ms.
    outcome.ms = non_negative(ms);
  }
  if (!stored) return ok();
  auto options = read_run_options(*stored);
  if (!options || !options->goal) return ok();
  outcome.task_id = std::string(task_id);
  outcome.message = message;
  outcome.state = state;
  options->goal = settle(std::move(*options->goal), outcome);
  return write_options(c, task_id, stored, *options);
}

// Reads and rewrites the options in a write transaction of its own. The callers here pass on
// errors but ignore a false result, so a goal that has vanished in the meantime does not fail
// them.
asio::awaitable<Result<bool>> set_goal_status(Engine& engine, std::string task_id, ThreadGoalStatus state,
                                              std::optional<std::string> note) {
  if (note) note = clip(*note, GOAL_NOTE_BYTES);
  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto change = [](Connection& c, auto& task_id, auto& state, auto& note) -> Result<bool> {
    // The outer optional is empty when there is no such row, the inner one when the column is
    // NULL; both mean there is nothing to change.
    auto text = TRY(c.query_optional<std::optional<std::string>>(
        "SELECT run_options FROM agent_runs WHERE task_id = ?", task_id));
    if (!text || !*text) return false;
    auto options = read_run_options(**text);
    if (!options || !options->goal) return false;
    options->goal->set(state, note);
    TRY(write_options(c, task_id, *text, *options));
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
    // The NOT EXISTS part keeps only the latest undeleted run of each thread, since an older run
    // may still carry the goal as active without being the one shown. The status is taken from
    // goal.state, or from goal.status where state is absent.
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
    // A named local, not a temporary: GCC 12 can destroy a temporary in a co_await argument twice.
    std::string note(RESTART_NOTE);
    // Each goal is paused in its own transaction, so an error midway leaves the earlier ones
    // paused and the rest untouched.
    auto paused = co_await set_goal_status(engine, std::move(id), ThreadGoalStatus::paused, std::move(note));
    CO_TRY(std::move(paused));
  }
  co_return ok();
}

// The clock is read inside the storage callback, so time spent waiting for the read counts toward
// the goal's age.
asio::awaitable<Result<GoalGetResponse>> Goals::goal_get(std::string thread_id) {
  auto read = [](Connection& c, auto& thread_id) { return read_goal(c, thread_id, util::now_ms()); };
  co_return co_await engine_.storage().read(read, std::move(thread_id));
}

// Works in two stages: the rule is applied and written inside the transaction, where a refusal
// still cancels cleanly, then the commit, a possible next turn and the answer run as one unit
// under must_finish.
asio::awaitable<Result<GoalGetResponse>> Goals::goal_update(GoalUpdateRequest request) {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto change = [](Connection& c, const GoalUpdateRequest& r) -> Result<Latest> {
    auto latest = TRY(latest_turn(c, r.thread_id));
    if (!latest) return std::unexpected(EngineError::not_found(std::string(CHAT_GONE)));
    auto next = apply(latest->options.goal, r.action, r.objective, r.token_budget);
    if (!next) return std::unexpected(EngineError::invalid(std::move(next).error()));
    // After a clear, apply may return no goal; write_options then erases the key from the stored
    // object.
    latest->options.goal = std::move(*next);
    TRY(write_options(c, latest->task_id, latest->stored, latest->options));
    return std::move(*latest);
  };
  auto latest_r = co_await tx.run(change, request);
  auto latest = CO_TRY(std::move(latest_r));
  // From the commit on, a resume asks for its turn even when the request is
  // cancelled: else the goal would stay active with nothing to continue it.
  auto steps = [](Goals* self, storage::Transaction tx, Latest latest,
                  GoalUpdateRequest request) -> asio::awaitable<Result<GoalGetResponse>> {
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // While a turn is still working, resume only changes the goal. The state was read before the
    // commit, so continue_goal reads it again under the start lock.
    if (request.action == GoalAction::resume && !working(latest.state)) {
      auto next = self->continue_goal(latest.task_id, request.thread_id, true);
      auto started = co_await std::move(next);
      // An error here fails the request although the resume itself is already committed.
      CO_TRY(std::move(started));
    }
    // The goal is read afresh, so the answer reflects a turn that was just started.
    auto read = self->goal_get(request.thread_id);
    co_return co_await std::move(read);
  };
  auto run = steps(this, std::move(tx), std::move(latest), std::move(request));
  co_return co_await util::must_finish(std::move(run));
}

asio::awaitable<Result<void>> Goals::settle_goal(std::string task_id, std::optional<std::string> message,
                                                 AgentRunState state) {
  // A cheap read that spares runs without a goal the write transaction. It is only a filter:
  // settle_in reads the options again inside the transaction, so a goal changed in between is
  // settled in its newer form.
  auto has_goal = [](Connection& c, auto& task_id) {
    return c.query_one<std::int64_t>(
        "SELECT CASE WHEN json_valid(run_options) THEN json_type(run_options, '$.goal') IS NOT NULL ELSE 0 "
        "END "
        "FROM agent_runs WHERE task_id = ?",
        task_id);
  };
  auto has_r = co_await engine_.storage().read(has_goal, task_id);
  if (CO_TRY(std::move(has_r)) == 0) co_return ok();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto settle = [](Connection& c, auto& task_id, auto& message, auto& state) {
    return settle_in(c, task_id, message, state, util::now_ms());
  };
  auto settled_r = co_await tx.run(settle, std::move(task_id), std::move(message), state);
  CO_TRY(std::move(settled_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return ok();
}

// Decides and starts in a fixed order: no goal or no next turn ends quietly, a reached limit
// pauses, a newer run or queued message takes precedence, and only then is a turn started. With
// person set, the way the last run ended no longer matters, but the turn limit still does.
asio::awaitable<Result<void>> Goals::continue_goal(std::string task_id, std::string thread_id, bool person) {
  Runs& runs = engine_.agent_runs();
  // Under the start lock from the first read to the start: a run's end and a
  // resume that both found the chat idle would otherwise both start, and the
  // loser's refused start would block the goal.
  auto guard = co_await runs.start_lock().lock();
  struct Seen {
    std::optional<GoalState> goal;
    AgentRunState state = AgentRunState::RUNNING;
    std::optional<std::string> newest;
    std::int64_t queued = 0;
  };
  auto read = [](Connection& c, auto& task_id, auto& thread_id) -> Result<Seen> {
    Seen seen;
    {
      auto st = TRY(c.query("SELECT run_options, state FROM agent_runs WHERE task_id = ?", task_id));
      if (!TRY(st.step())) return std::unexpected(Connection::no_rows_error().to_engine_error());
      const auto row = st.row();
      // NULL or unreadable options leave the goal empty, which ends the call below as a success.
      if (auto stored = row.opt_text(0))
        if (auto options = read_run_options(*stored)) seen.goal = std::move(options->goal);
      seen.state = parse_run_state(row.text(1));
    }
    seen.newest =
        TRY(c.query_optional<std::string>("SELECT task_id FROM agent_runs WHERE thread_id = ? AND "
                                          "deleted_at_ms IS NULL ORDER BY created_at_ms DESC "
                                          "LIMIT 1",
                                          thread_id));
    seen.queued = TRY(queued_count(c, thread_id));
    return seen;
  };
  auto seen_r = co_await engine_.storage().read(read, task_id, thread_id);
  auto seen = CO_TRY(std::move(seen_r));
  if (!seen.goal) co_return ok();
  auto next = next_turn(*seen.goal, seen.state, person);
  if (next.kind == NextTurn::Kind::none) co_return ok();
  // The pause is handled before the check for newer turns and queued messages, so a goal at its
  // limit is paused even while a message waits.
  if (next.kind == NextTurn::Kind::pause) {
    std::optional<std::string> note = std::move(next.text);
    auto pause = set_goal_status(engine_, task_id, ThreadGoalStatus::paused, std::move(note));
    auto paused = co_await std::move(pause);
    CO_TRY(std::move(paused));
    co_return ok();
  }
  // A newer turn or a message the person queued goes first.
  if (seen.newest != task_id || seen.queued != 0) co_return ok();

  nlohmann::json params = {
      {"thread_id", thread_id}, {"client_command_id", util::new_id("goal")}, {"message", next.text}};
  // The request is built from params before params is moved into the start call, which takes both.
  auto request = tarn_domain::json::from_value<AgentContinueRequest>(params);
  if (!request) co_return std::unexpected(EngineError::invalid("goal continuation"));
  // This call relies on the start lock held by guard, which stays in scope until the function
  // returns.
  auto start = runs.continue_thread_locked(std::move(*request), std::move(params));
  auto started = co_await std::move(start);
  if (started) co_return ok();
  // The message is copied out because the note may be needed for two goals and the error itself is
  // returned at the end.
  std::optional<std::string> note = started.error().message;
  auto block = set_goal_status(engine_, task_id, ThreadGoalStatus::blocked, note);
  auto blocked = co_await std::move(block);
  if (!blocked) co_return std::unexpected(std::move(blocked).error());
  // A start that failed after writing its run left that run, carrying the
  // goal as active, as the chat's latest: it shows the goal, so it is
  // blocked too.
  auto newest_now = [](Connection& c, auto& thread_id) { return latest_turn(c, thread_id); };
  auto now_r = co_await engine_.storage().read(newest_now, thread_id);
  if (!now_r) co_return std::unexpected(std::move(now_r).error());
  // For example, when task A's goal starts run B and B fails after being written, A was blocked
  // above and B is blocked here; otherwise read_goal would show B's goal as active. If A is still
  // the latest, nothing more is needed.
  if (*now_r && (*now_r)->task_id != task_id) {
    auto block_newest = set_goal_status(engine_, (*now_r)->task_id, ThreadGoalStatus::blocked, note);
    auto also = co_await std::move(block_newest);
    if (!also) co_return std::unexpected(std::move(also).error());
  }
  // The caller still gets the start's own error, even though blocking the goal succeeded.
  co_return std::unexpected(std::move(started).error());
}

}  // namespace tarn_engine::agent::goals
