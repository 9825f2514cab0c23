// A chat's goal status as the agent and the engine set it: each change reads,
// changes and writes the run's options in one write transaction, so no other
// writer's change to them is lost.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "domain/api/goals.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent::goals {

inline constexpr std::size_t GOAL_NOTE_BYTES = 1'000;
inline constexpr std::string_view RESTART_NOTE = "Paused because Vireo closed while it worked.";

// True when the task's run had a goal and it now carries `state` and the
// note (cut); false, writing nothing, when its options are missing,
// unreadable or hold no goal.
boost::asio::awaitable<Result<bool>> set_goal_status(Engine& engine, std::string task_id,
                                                     tarn_domain::api::ThreadGoalStatus state,
                                                     std::optional<std::string> note);

// At engine start: the goals still active on a thread's latest run that is
// not working are paused, since nothing continues them after a restart.
boost::asio::awaitable<Result<void>> pause_goals_after_restart(Engine& engine);

}  // namespace tarn_engine::agent::goals
