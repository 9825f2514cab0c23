/*
 * Sets how much work a run may do and tells at the start of a turn whether it must stop.
 * run_limits makes the record of a new run; model_limits and turn_limits may raise a copy of it.
 * turn_start_check measures usage against the raised copy, while run_deadline needs both records
 * to move the stored deadline by their difference. The goal flag in RunUsage must be filled from
 * goal_budget_spent before turn_start_check reads it. Signed sums saturate, since limits can be as
 * large as I64_MAX.
 */
#include "tarn-engine/src/agent/turns/limits.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tarn-engine/src/agent/lifecycle/run_options.hpp"

namespace tarn_engine::agent {

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? I64_MAX : I64_MIN;
  return out;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A difference overflows only when the signs differ, so a negative b means the result was too
  // large: I64_MAX - (-1) stays I64_MAX.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? I64_MAX : I64_MIN;
  return out;
}

}  // namespace

Limits run_limits(bool research_contract, bool build) {
  Limits l;
  if (research_contract) {
    l.max_turns = std::numeric_limits<std::uint32_t>::max();
    l.max_input_tokens = I64_MAX;
    l.max_run_ms = I64_MAX;
  } else if (build) {
    l.max_turns = 2'000;
    l.max_input_tokens = 400'000'000;
    l.max_run_ms = 28'800'000;
  }
  // Separate from the choice above, so a research contract that is also a build keeps its
  // unbounded values and still gets the 8 repairs and retries.
  if (build) {
    l.max_repairs = 8;
    l.max_retries = 8;
  }
  return l;
}

Limits raised(Limits l) {
  // Taking the larger value field by field never lowers a limit: the default 40 turns become
  // 2,000, while a research contract keeps its maximum.
  l.max_turns = std::max<std::uint32_t>(l.max_turns, 2'000);
  l.max_input_tokens = std::max<std::int64_t>(l.max_input_tokens, 400'000'000);
  l.max_run_ms = std::max<std::int64_t>(l.max_run_ms, 28'800'000);
  return l;
}

Limits model_limits(Limits limits, std::string_view model_id) {
  if (model_id == "deepseek/deepseek-v4.1-flash" || model_id == "deepseek/deepseek-v4.1-flash-1017")
    return raised(limits);
  return limits;
}

// One such result anywhere in the items is enough, a failed one too, since `ok` is not looked at.
Limits turn_limits(Limits limits, const std::vector<tarn_domain::api::ConversationItem>& items) {
  for (const auto& item : items) {
    const auto* tool = std::get_if<tarn_domain::api::ToolItem>(&item);
    if (tool && (tool->name == "browser_use" || tool->name == "computer_use")) return raised(limits);
  }
  return limits;
}

bool completion_audit_due(const std::vector<tarn_domain::api::ConversationItem>& items) {
  std::size_t count = 0;
  for (const auto& item : items) {
    const auto* tool = std::get_if<tarn_domain::api::ToolItem>(&item);
    if (tool && tool->name != "finish" && tool->name != "ask_user" && tool->name != "update_todos") ++count;
  }
  return count >= 8;
}

tarn_domain::api::AgentRunState parse_run_state(std::string_view word) {
  using S = tarn_domain::api::AgentRunState;
  if (word == "RUNNING") return S::RUNNING;
  if (word == "VERIFYING") return S::VERIFYING;
  if (word == "SUCCEEDED") return S::SUCCEEDED;
  if (word == "UNVERIFIED") return S::UNVERIFIED;
  if (word == "CANCELLED") return S::CANCELLED;
  if (word == "INTERRUPTED") return S::INTERRUPTED;
  return S::FAILED;
}

std::optional<std::string> turn_start_check(const Limits& run, const Limits& now_limits, std::uint32_t turns,
                                            std::uint32_t resumed_at_turn, std::uint64_t resumed_input_tokens,
                                            const RunUsage& usage, std::int64_t now_ms) {
  // Only turns since the resume count: resumed at 40 and now at 41, the run has used 1. The
  // comparison keeps the unsigned difference from wrapping.
  const std::uint32_t used_turns = turns > resumed_at_turn ? turns - resumed_at_turn : 0;
  // run_loop counts the new turn before this check, so with a limit of 40 the 40th turn still runs
  // and the 41st is stopped.
  if (now_limits.max_turns < used_turns)
    return fmt::format("stopped after {} model turns; resume to continue", now_limits.max_turns);
  // Clamped before the cast, as a larger unsigned count would turn negative and inflate the used
  // tokens below.
  const std::int64_t resumed = resumed_input_tokens > static_cast<std::uint64_t>(I64_MAX)
                                   ? I64_MAX
                                   : static_cast<std::int64_t>(resumed_input_tokens);
  const std::int64_t used_tokens = sat_sub(usage.input_tokens, resumed);
  if (now_limits.max_input_tokens < used_tokens)
    return fmt::format("input token budget ({}) used up; resume to continue", now_limits.max_input_tokens);
  if (usage.goal_budget_spent) return std::string("the goal's token budget is used up");
  if (const auto deadline = run_deadline(run, now_limits, usage)) {
    // The deadline's own millisecond still passes; only a later time stops the run.
    if (std::max<std::int64_t>(now_ms, 0) > *deadline) return std::string(DEADLINE_REACHED);
  }
  return std::nullopt;
}

std::optional<std::int64_t> run_deadline(const Limits& run, const Limits& now_limits, const RunUsage& usage) {
  if (!usage.deadline_at_ms) return std::nullopt;
  // A default run raised from 3,600,000 to 28,800,000 ms has its deadline moved 25,200,000 ms
  // later; with equal limits it stays put.
  return sat_add(*usage.deadline_at_ms, sat_sub(now_limits.max_run_ms, run.max_run_ms));
}

bool goal_budget_spent(const std::optional<std::string>& run_options, std::string_view task_id,
                       const RunUsage& usage) {
  // A plain text search spares parsing options that cannot hold a budget. Options that do not
  // read, or have no goal, also count as not spent.
  if (!run_options || run_options->find("token_budget") == std::string::npos) return false;
  auto options = read_run_options(*run_options);
  if (!options || !options->goal) return false;
  const auto tokens = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  const std::uint64_t input = tokens(usage.input_tokens), output = tokens(usage.output_tokens);
  // The room left is compared before adding, so the unsigned sum stops at UINT64_MAX instead of
  // wrapping to a small count that would look unspent.
  const std::uint64_t run_tokens = input > UINT64_MAX - output ? UINT64_MAX : input + output;
  return options->goal->budget_used(task_id, run_tokens);
}

}  // namespace tarn_engine::agent
