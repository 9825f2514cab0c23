/*
 * Keeps a goal's two status fields in step, decides when a run has used up the goal's token budget
 * and opens a goal from a message. set() writes both fields, effective() prefers `state`, and
 * budget_used() asks effective(), so a goal stored without `state` is still judged.
 */
#include "tarn-engine/src/agent/goals/goal.hpp"

#include <algorithm>
#include <limits>

#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::goals {

using tarn_domain::api::ThreadGoalStatus;

ThreadGoalStatus GoalState::effective() const {
  if (state) return *state;
  switch (status) {
    case GoalStatus::active:
      return ThreadGoalStatus::active;
    case GoalStatus::complete:
      return ThreadGoalStatus::complete;
    case GoalStatus::blocked:
      break;
  }
  return ThreadGoalStatus::blocked;
}

void GoalState::set(ThreadGoalStatus to, std::optional<std::string> with_note) {
  state = to;
  status = to == ThreadGoalStatus::active     ? GoalStatus::active
           : to == ThreadGoalStatus::complete ? GoalStatus::complete
                                              : GoalStatus::blocked;
  note = std::move(with_note);
  updated_at_ms = std::max<std::int64_t>(util::now_ms(), 0);
}

bool GoalState::budget_used(std::string_view task_id, std::uint64_t run_tokens) const {
  if (!token_budget || effective() != ThreadGoalStatus::active) return false;
  // This run's tokens already added to the goal are not counted twice.
  const std::uint64_t already = counted && counted->task_id == task_id ? counted->tokens : 0;
  // With 300 tokens counted for this task and the run now at 500, 200 are fresh. A smaller run
  // total gives 0, where the unsigned subtraction would wrap.
  const std::uint64_t fresh = run_tokens > already ? run_tokens - already : 0;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Stops at the maximum, since a wrapped sum would look far below the budget.
  const std::uint64_t total = tokens_used > MAX - fresh ? MAX : tokens_used + fresh;
  return total >= *token_budget;
}

std::optional<GoalState> goal_of(std::string_view message) {
  constexpr std::string_view PREFIX = "Goal: ";
  if (!message.starts_with(PREFIX)) return std::nullopt;
  std::string_view rest = message.substr(PREFIX.size());
  // Cut before trimming, so "Goal: " followed directly by a blank line opens no goal.
  if (auto blank = rest.find("\n\n"); blank != std::string_view::npos) rest = rest.substr(0, blank);
  rest = util::trim(rest);
  if (rest.empty()) return std::nullopt;
  GoalState goal;
  goal.objective = clip(rest, MAX_OBJECTIVE_BYTES);
  goal.status = GoalStatus::active;
  goal.state = ThreadGoalStatus::active;
  goal.updated_at_ms = std::max<std::int64_t>(util::now_ms(), 0);
  return goal;
}

}  // namespace tarn_engine::agent::goals
