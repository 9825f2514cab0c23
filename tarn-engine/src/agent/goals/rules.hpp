// The rules of a chat's goal that need no database: the person's changes
// ("goal.update"), the token budget text, settling a goal after a turn, the
// decision about the next turn and its prompt, and whether "goal.get" shows
// the next turn as about to start.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/agent_runs.hpp"
#include "domain/api/goals.hpp"
#include "tarn-engine/src/agent/goals/goal.hpp"

namespace tarn_engine::agent::goals {

inline constexpr std::size_t FAILURE_NOTE_BYTES = 1'000;
inline constexpr std::size_t USAGE_LIMIT_NOTE_BYTES = 4'000;
inline constexpr std::uint32_t TURNS_ON_ITS_OWN = 5;
inline constexpr std::uint32_t TURNS_ON_ITS_OWN_WITH_BUDGET = 50;
inline constexpr std::uint64_t MIN_BUDGET = 1'000;
inline constexpr std::uint64_t MAX_BUDGET = 1'000'000'000'000;
// How long after its turn ended a goal still shows as continuing.
inline constexpr std::int64_t CONTINUING_MS = 14'999;

inline constexpr std::string_view USAGE_LIMIT_PREFIX = "usage limit";
inline constexpr std::string_view BUDGET_STOP = "the goal's token budget is used up";
inline constexpr std::string_view CONTINUE_PREFIX = "Continue toward the goal. ";
inline constexpr std::string_view STOPPED_NOTE = "Paused because you stopped the task.";
inline constexpr std::string_view BUDGET_NOTE = "The goal used its token budget.";
inline constexpr std::string_view BUDGET_RAISED_NOTE = "The token budget was raised. Resume to keep going.";
inline constexpr std::string_view INTERRUPTED_MESSAGE = "the app stopped while the run was active";

// The budget a person typed ("500k", "1.5M", "2,000"): none when empty after
// cleaning, else a whole number of tokens in 1,000..=10^12, or the refusal.
std::expected<std::optional<std::uint64_t>, std::string> read_token_budget(
    std::optional<std::string_view> text);

// A person's change to the goal: the new goal (none: no goal) or the refusal.
std::expected<std::optional<GoalState>, std::string> apply(std::optional<GoalState> current,
                                                           tarn_domain::api::GoalAction action,
                                                           const std::optional<std::string>& objective,
                                                           const std::optional<std::string>& token_budget);

// How one turn of the goal ended.
struct Outcome {
  std::string task_id;
  std::optional<std::string> message;
  std::uint64_t tokens = 0;
  std::uint64_t ms = 0;
  tarn_domain::api::AgentRunState state = tarn_domain::api::AgentRunState::SUCCEEDED;
};
// The turn's use added once (a task settled again adds only what is new),
// then the goal stopped on a failure, a stop, its budget or the limit of
// turns on its own; `continuations` is left as it is.
GoalState settle(GoalState goal, const Outcome& outcome);

struct NextTurn {
  enum class Kind : std::uint8_t { none, pause, turn };
  Kind kind = Kind::none;
  // The pause's note, or the turn's prompt.
  std::string text;
};
// After a turn that ended in `state`: a turn starts on its own only after
// SUCCEEDED, UNVERIFIED or INTERRUPTED, or whenever a person asked, and only
// within the limit of turns on its own.
NextTurn next_turn(const GoalState& goal, tarn_domain::api::AgentRunState state, bool person);

// "goal.get"'s `continuing`: the latest turn has ended at most 14,999 ms
// before `now_ms`, nothing waits in the chat's queue and the goal would go on.
bool continuing(const GoalState& goal, tarn_domain::api::AgentRunState state, std::int64_t updated_at_ms,
                std::int64_t queued, std::int64_t now_ms);

}  // namespace tarn_engine::agent::goals
