// The bounds of an agent run: the limits record every run carries, the two
// rules that raise it for particular runs, the turn-start checks with their
// messages, and the other counts that bound a turn.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "domain/api/conversation.hpp"

namespace tarn_engine::agent {

struct Limits {
  std::int64_t max_input_tokens = 2'000'000;
  std::int64_t max_run_ms = 3'600'000;
  std::uint32_t max_turns = 40;
  std::uint32_t max_repairs = 2;
  std::uint32_t max_retries = 4;
  bool operator==(const Limits&) const = default;
};

// The record of a new run: the largest values for a research contract, the
// build profile's, else the defaults.
Limits run_limits(bool research_contract, bool build);
// Floors of the raised limits: at least 2,000 turns, 400,000,000 input tokens
// and 8 hours; repairs and retries never change.
Limits raised(Limits limits);
// Raised for the two models that need them (whole, byte-exact ids).
Limits model_limits(Limits limits, std::string_view model_id);
// Raised once the run has used the browser or the computer.
Limits turn_limits(Limits limits, const std::vector<tarn_domain::api::ConversationItem>& items);
// 8 or more tool results other than finish, ask_user and update_todos.
bool completion_audit_due(const std::vector<tarn_domain::api::ConversationItem>& items);
// Byte-exact; "FAILED" and any other word give FAILED.
tarn_domain::api::AgentRunState parse_run_state(std::string_view word);

inline constexpr std::size_t MAX_CALLS_PER_MESSAGE = 16;
inline constexpr std::uint64_t MAX_RESEARCH_HELPERS = 4;
inline constexpr std::uint64_t MAX_SUBAGENTS = 12;
inline constexpr std::size_t MAX_SUBAGENTS_AT_ONCE = 4;
inline constexpr std::uint32_t MAX_FINISH_REFUSALS = 6;

// What the turn-start checks read of the run's row.
struct RunUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::int64_t> deadline_at_ms;
  // The run's goal has used up its token budget (goal_budget_spent).
  bool goal_budget_spent = false;
};
// The run's deadline in Unix milliseconds, moved by as much as the limits
// now in force raise the run's time; none when the run has none.
std::optional<std::int64_t> run_deadline(const Limits& run, const Limits& raised_now, const RunUsage& usage);
inline constexpr std::string_view DEADLINE_REACHED = "the run reached its deadline; resume to continue";
// The turn, input-token, goal-budget and deadline checks, in order; the
// first failing check's message, or none.
std::optional<std::string> turn_start_check(const Limits& run, const Limits& raised_now, std::uint32_t turns,
                                            std::uint32_t resumed_at_turn, std::uint64_t resumed_input_tokens,
                                            const RunUsage& usage, std::int64_t now_ms);

// Only for options whose text holds "token_budget" and reads with a goal:
// whether that goal's budget is used up, counting the run's tokens.
bool goal_budget_spent(const std::optional<std::string>& run_options, std::string_view task_id,
                       const RunUsage& usage);

}  // namespace tarn_engine::agent
