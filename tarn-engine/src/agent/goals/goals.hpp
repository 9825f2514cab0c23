// A chat's goal in the database: it lives in the run options of each turn
// (under "goal"), and the chat's goal is its latest shown turn's. "goal.get"
// and "goal.update" read and change it; the end of each run settles it and
// may start the next turn on its own; the engine start settles the goals of
// the runs it interrupts and pauses every active one. Each change reads,
// changes and writes the options in one write transaction, so no other
// writer's change to them is lost.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/agent_runs.hpp"
#include "domain/api/goals.hpp"
#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::agent::goals {

inline constexpr std::size_t GOAL_NOTE_BYTES = 1'000;
inline constexpr std::string_view RESTART_NOTE = "Paused because Vireo closed while it worked.";
inline constexpr std::string_view CHAT_GONE = "This chat is no longer available";

// A chat's latest shown run.
struct Latest {
  RunOptions options;
  std::string task_id;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  tarn_domain::api::AgentRunState state = tarn_domain::api::AgentRunState::RUNNING;
  // The stored text, so a write changes the goal only.
  std::optional<std::string> stored;
};
Result<std::optional<Latest>> latest_turn(storage::Connection& c, std::string_view thread_id);
// Writes `options` for the task. Over stored options in the object form only
// the goal changes, so keys this engine does not know stay as they were.
Result<void> write_options(storage::Connection& c, std::string_view task_id,
                           const std::optional<std::string>& stored, const RunOptions& options);

// The run's goal settled after the run ended in `state` (its tokens, and its
// time from its creation to `now_ms`), on the caller's transaction; nothing
// when the run has no goal or its options do not read.
Result<void> settle_in(storage::Connection& c, std::string_view task_id,
                       const std::optional<std::string>& message, tarn_domain::api::AgentRunState state,
                       std::int64_t now_ms);

// True when the task's run had a goal and it now carries `state` and the
// note (cut); false, writing nothing, when its options are missing,
// unreadable or hold no goal.
boost::asio::awaitable<Result<bool>> set_goal_status(Engine& engine, std::string task_id,
                                                     tarn_domain::api::ThreadGoalStatus state,
                                                     std::optional<std::string> note);

// At engine start: the goals still active on a thread's latest run that is
// not working are paused, since nothing continues them after a restart.
boost::asio::awaitable<Result<void>> pause_goals_after_restart(Engine& engine);

class Goals {
 public:
  explicit Goals(Engine& engine) : engine_(engine) {}

  // "goal.get"
  boost::asio::awaitable<Result<tarn_domain::api::GoalGetResponse>> goal_get(std::string thread_id);
  // "goal.update": the change committed, then, for a resume after the turn
  // ended, the next turn asked for; answers as "goal.get" does.
  boost::asio::awaitable<Result<tarn_domain::api::GoalGetResponse>> goal_update(
      tarn_domain::api::GoalUpdateRequest request);

  // At the end of a run, before its final state is written.
  boost::asio::awaitable<Result<void>> settle_goal(std::string task_id, std::optional<std::string> message,
                                                   tarn_domain::api::AgentRunState state);
  // After the run ended (or a person resumed its goal): the chat's next turn
  // started with the continuation prompt, or the goal paused at its limit.
  // The checks and the start hold the start lock, so a run's end and a
  // resume never both start a turn. A start that fails blocks the goal.
  boost::asio::awaitable<Result<void>> continue_goal(std::string task_id, std::string thread_id, bool person);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::agent::goals
