#include "tarn-engine/src/agent/lifecycle/run_options.hpp"

#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace goals {

using tarn_domain::api::ThreadGoalStatus;

ThreadGoalStatus GoalState::effective() const {
  if (state) return *state;
  switch (status) {
    case GoalStatus::active: return ThreadGoalStatus::active;
    case GoalStatus::complete: return ThreadGoalStatus::complete;
    case GoalStatus::blocked: break;
  }
  return ThreadGoalStatus::blocked;
}

std::optional<GoalState> goal_of(std::string_view message) {
  constexpr std::string_view PREFIX = "Goal: ";
  if (!message.starts_with(PREFIX)) return std::nullopt;
  std::string_view rest = message.substr(PREFIX.size());
  if (auto blank = rest.find("\n\n"); blank != std::string_view::npos) rest = rest.substr(0, blank);
  constexpr std::string_view WS = " \t\n\v\f\r";
  const auto first = rest.find_first_not_of(WS);
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first, rest.find_last_not_of(WS) - first + 1);
  GoalState goal;
  goal.objective = clip(rest, MAX_OBJECTIVE_BYTES);
  goal.status = GoalStatus::active;
  goal.state = ThreadGoalStatus::active;
  goal.updated_at_ms = std::max<std::int64_t>(util::now_ms(), 0);
  return goal;
}

}  // namespace goals

std::expected<RunOptions, tarn_domain::json::ReadError> read_run_options(std::string_view text) {
  return tarn_domain::json::from_text<RunOptions>(text);
}

RunOptions run_options_or_default(const std::optional<std::string>& text) {
  if (!text) return {};
  auto read = read_run_options(*text);
  return read ? std::move(*read) : RunOptions{};
}

std::string write_run_options(const RunOptions& options) { return tarn_domain::json::to_text(options); }

}  // namespace tarn_engine::agent
