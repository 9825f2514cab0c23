// GoalState: a chat's goal as one turn's run options carry it (under "goal"),
// with its stored form, the goal a message opens and the budget check the
// turn loop asks during a run.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/goals.hpp"
#include "domain/json/record.hpp"

namespace tarn_engine::agent::goals {

enum class GoalStatus : std::uint8_t { active, complete, blocked };
TARN_JSON_ENUM(GoalStatus, "active", "complete", "blocked");

// The run whose totals were added into a goal last, so none is counted twice.
struct Counted {
  std::string task_id;
  std::uint64_t tokens = 0;
  std::uint64_t ms = 0;

  bool operator==(const Counted&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Counted, TARN_FIELD(task_id), TARN_FIELD(tokens), TARN_FIELD(ms));

struct GoalState {
  std::string objective;
  GoalStatus status = GoalStatus::active;
  std::uint32_t continuations = 0;
  std::optional<std::string> note;
  std::optional<tarn_domain::api::ThreadGoalStatus> state;
  std::optional<std::uint64_t> token_budget;
  std::uint64_t tokens_used = 0;
  std::uint64_t time_used_ms = 0;
  std::optional<std::int64_t> updated_at_ms;
  std::optional<Counted> counted;
  bool dismissed = false;

  // `state` when present, else `status` read as the word of the same name.
  tarn_domain::api::ThreadGoalStatus effective() const;
  // Sets `state`, `status` (active, complete, else blocked), the note and the
  // time of the change; the rest is kept.
  void set(tarn_domain::api::ThreadGoalStatus to, std::optional<std::string> with_note);
  // The goal has a token budget, is active, and its tokens plus the run's
  // (less what was already counted for this task) reach the budget.
  bool budget_used(std::string_view task_id, std::uint64_t run_tokens) const;

  bool operator==(const GoalState&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(
    GoalState, TARN_FIELD(objective), TARN_FIELD(status), TARN_FIELD(continuations).defaulted(),
    TARN_FIELD(note).optional().defaulted().skip_none(), TARN_FIELD(state).optional().defaulted().skip_none(),
    TARN_FIELD(token_budget).optional().defaulted().skip_none(), TARN_FIELD(tokens_used).defaulted(),
    TARN_FIELD(time_used_ms).defaulted(), TARN_FIELD(updated_at_ms).optional().defaulted().skip_none(),
    TARN_FIELD(counted).optional().defaulted().skip_none(), TARN_FIELD(dismissed).defaulted().skip_empty());

inline constexpr std::size_t MAX_OBJECTIVE_BYTES = 2'000;

// A message that begins "Goal: " opens a goal: the text up to the first blank
// line, trimmed, its objective cut by `clip`; nothing when that is empty.
std::optional<GoalState> goal_of(std::string_view message);

}  // namespace tarn_engine::agent::goals
