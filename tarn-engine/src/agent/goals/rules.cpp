/*
 * Decides what happens to a goal from plain values, without touching storage. apply handles a
 * person's change, settle adds a finished run's use and picks the resulting status, and next_turn
 * says whether a turn follows and with what prompt. settle and continuing both ask next_turn, so
 * the turn limit is judged in one place. The functions share no state: goals come in by value or
 * const reference, and a caller has to store the returned goal for a change to last.
 */
#include "tarn-engine/src/agent/goals/rules.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::goals {

using tarn_domain::api::AgentRunState;
using tarn_domain::api::GoalAction;
using tarn_domain::api::ThreadGoalStatus;

namespace {

constexpr std::string_view NOT_A_NUMBER = "Enter the budget as a number of tokens, such as 500k";
constexpr std::string_view OUT_OF_RANGE = "A token budget is at least 1,000 tokens";
// The closing part of the prompt that next_turn builds. It names the update_goal tool and its
// statuses, so renaming those means changing this text as well.
constexpr std::string_view GUIDANCE =
    "The app started this turn because the goal is still open. Pick up where the last turn left off (its "
    "record is "
    "above): do not start over and do not shrink the goal. First check which requirements are already met, "
    "with "
    "real evidence (tests, the running app, the files), then make the next concrete step. When every "
    "requirement "
    "is met and checked, call update_goal with status complete, then finish. If the same blocker has stopped "
    "you "
    "three turns in a row, call update_goal with status blocked, say what you need from the user, then "
    "finish.";

using util::trim;

// Compares characters directly, so the result does not depend on the locale and negative char
// values are harmless, unlike with std::isdigit.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Decimal only, as a person writes it: an optional sign, digits with an
// optional fraction, an optional exponent. No hexadecimal, "inf" or "nan",
// which the library readers would take.
bool decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = 0;
  while (i < s.size() && digit(s[i])) ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++mantissa;
  }
  // A digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  if (mantissa == 0) return false;
  // Only a lower-case e is recognised, which relies on read_token_budget having lowered the text.
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Leftover characters refuse the text, so "5x" fails here.
  return i == s.size();
}

// Adds without wrapping: a total that would pass the maximum stays there, so a reached budget
// cannot appear unused again.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t less_floor_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Using exactly the budget counts as reached. Without a budget this is false however much was
// used.
bool budget_reached(const GoalState& goal) {
  return goal.token_budget && goal.tokens_used >= *goal.token_budget;
}

}  // namespace

// Cleans the text, splits off a unit, checks the form and then converts. "1.5M" becomes "1.5m",
// then 1.5 times 1,000,000, giving 1,500,000 tokens. An empty optional means no budget and is a
// success, distinct from a refusal.
std::expected<std::optional<std::uint64_t>, std::string> read_token_budget(
    std::optional<std::string_view> text) {
  std::string clean;
  for (char c : trim(text.value_or(std::string_view{}))) {
    // Separators are dropped wherever they stand, so a comma is never a decimal point: "2,000"
    // reads as 2000 and "1,5k" as 15,000.
    if (c == ' ' || c == ',' || c == '_') continue;
    clean.push_back(util::ascii_lower(c));
  }
  if (clean.empty()) return std::nullopt;
  std::string_view number = clean;
  double multiplier = 1;
  // One unit letter at most is taken off. "1km" loses its m and the remaining "1k" is refused as
  // not a number.
  if (number.ends_with('m')) {
    number.remove_suffix(1);
    multiplier = 1'000'000;
  } else if (number.ends_with('k')) {
    number.remove_suffix(1);
    multiplier = 1'000;
  }
  if (!decimal_number(number)) return std::unexpected(std::string(NOT_A_NUMBER));
  // from_chars takes no leading '+'.
  if (number.starts_with('+')) number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Out of range either way (1e400, 1e-400): no budget of the allowed size.
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string(OUT_OF_RANGE));
  if (ec != std::errc() || end != number.data() + number.size())
    return std::unexpected(std::string(NOT_A_NUMBER));
  // Rounding comes before the range check: "999.6" becomes 1,000 and is accepted, "999.4" becomes
  // 999 and is refused. The multiplication can overflow to infinity, as with "1e308m", which
  // isfinite catches.
  const double tokens = std::round(value * multiplier);
  if (!std::isfinite(tokens) || tokens < static_cast<double>(MIN_BUDGET) ||
      tokens > static_cast<double>(MAX_BUDGET))
    return std::unexpected(std::string(OUT_OF_RANGE));
  // The cast is exact, because the upper bound of 10^12 is far below 2^53, up to which a double
  // holds every whole number.
  return static_cast<std::uint64_t>(tokens);
}

std::expected<std::optional<GoalState>, std::string> apply(std::optional<GoalState> current,
                                                           GoalAction action,
                                                           const std::optional<std::string>& objective,
                                                           const std::optional<std::string>& token_budget) {
  if (action == GoalAction::clear) {
    // Clearing a goal that is not complete, or clearing when there is none, results in no goal
    // rather than a refusal.
    if (!current || current->effective() != ThreadGoalStatus::complete) return std::nullopt;
    // A goal reached stays listed among the achieved ones.
    current->dismissed = true;
    return current;
  }
  if (!current) return std::unexpected(std::string("This chat has no goal"));
  GoalState goal = std::move(*current);
  // The status before the change steers the whole switch. A complete goal accepts nothing but
  // clear, which was handled above.
  const ThreadGoalStatus before = goal.effective();
  if (before == ThreadGoalStatus::complete)
    return std::unexpected(std::string("This goal is already achieved"));
  switch (action) {
    case GoalAction::pause:
      if (before != ThreadGoalStatus::active)
        return std::unexpected(std::string("Only a goal being pursued can be paused"));
      goal.set(ThreadGoalStatus::paused, std::nullopt);
      return goal;
    case GoalAction::resume:
      // Resuming an active goal changes nothing, so repeated requests cannot reset its turn count.
      if (before == ThreadGoalStatus::active) return goal;
      // The second test catches a goal stopped for another reason, such as a pause or failure,
      // whose use has also reached the budget.
      if (before == ThreadGoalStatus::budget_limited || budget_reached(goal))
        return std::unexpected(std::string("Raise the goal's token budget first"));
      // Without this reset, a goal paused at its turn limit would be paused again by next_turn
      // straight away.
      goal.continuations = 0;
      goal.set(ThreadGoalStatus::active, std::nullopt);
      return goal;
    case GoalAction::edit: {
      const std::string_view text = objective ? trim(*objective) : std::string_view{};
      if (text.empty()) return std::unexpected(std::string("Describe the goal"));
      goal.objective = clip(text, MAX_OBJECTIVE_BYTES);
      auto budget = read_token_budget(token_budget);
      if (!budget) return std::unexpected(std::move(budget).error());
      // An edit without a budget removes the budget.
      goal.token_budget = *budget;
      // The new budget is compared with what is already used. With 600k used, an edit to 500k
      // makes the goal budget_limited; a later edit to 1M makes it paused, which a resume then
      // accepts. In other cases the status and note stay as they were.
      if (budget_reached(goal))
        goal.set(ThreadGoalStatus::budget_limited, std::string(BUDGET_NOTE));
      else if (before == ThreadGoalStatus::budget_limited)
        goal.set(ThreadGoalStatus::paused, std::string(BUDGET_RAISED_NOTE));
      else
        goal.set(before, goal.note);
      return goal;
    }
    case GoalAction::clear:
      break;
  }
  return goal;
}

// Adds the run's use first and judges the status second, so use is counted even for a goal that is
// already paused or complete.
GoalState settle(GoalState goal, const Outcome& outcome) {
  // Settling the same task again adds only the difference: 1,000 tokens the first time and 1,500
  // the second add 1,000 and then 500. A smaller second figure adds nothing.
  const bool again = goal.counted && goal.counted->task_id == outcome.task_id;
  const std::uint64_t tokens = again ? less_floor_zero(outcome.tokens, goal.counted->tokens) : outcome.tokens;
  const std::uint64_t ms = again ? less_floor_zero(outcome.ms, goal.counted->ms) : outcome.ms;
  goal.tokens_used = add_saturating(goal.tokens_used, tokens);
  goal.time_used_ms = add_saturating(goal.time_used_ms, ms);
  // Holds the run's full totals, not the amount just added, because the next settling subtracts
  // them again. Only the most recently settled task is remembered.
  goal.counted = Counted{.task_id = outcome.task_id, .tokens = outcome.tokens, .ms = outcome.ms};
  if (goal.effective() != ThreadGoalStatus::active) return goal;

  const std::string_view message = outcome.message ? std::string_view(*outcome.message) : std::string_view{};
  switch (outcome.state) {
    case AgentRunState::FAILED:
      // Only the start of the message separates a usage limit from an ordinary failure. The
      // failure branch does not look at the goal's budget, but a later resume does.
      if (message.starts_with(USAGE_LIMIT_PREFIX))
        goal.set(ThreadGoalStatus::usage_limited, clip(message, USAGE_LIMIT_NOTE_BYTES));
      else
        goal.set(ThreadGoalStatus::blocked, clip(message, FAILURE_NOTE_BYTES));
      break;
    case AgentRunState::CANCELLED:
      goal.set(ThreadGoalStatus::paused, std::string(STOPPED_NOTE));
      break;
    default:
      if (budget_reached(goal) || message.starts_with(BUDGET_STOP))
        goal.set(ThreadGoalStatus::budget_limited, std::string(BUDGET_NOTE));
      break;
  }
  // If the switch changed the status, next_turn answers none and this does nothing. A goal still
  // active at its limit is paused here already, so continue_goal finds it stopped.
  auto next = next_turn(goal, outcome.state, false);
  if (next.kind == NextTurn::Kind::pause) goal.set(ThreadGoalStatus::paused, std::move(next.text));
  return goal;
}

NextTurn next_turn(const GoalState& goal, AgentRunState state, bool person) {
  const bool goes_on = state == AgentRunState::SUCCEEDED || state == AgentRunState::UNVERIFIED ||
                       state == AgentRunState::INTERRUPTED;
  // A person's request overrides how the last turn ended, but not a goal that is not active.
  if (goal.effective() != ThreadGoalStatus::active || !(person || goes_on)) return {};
  const std::uint32_t limit = goal.token_budget ? TURNS_ON_ITS_OWN_WITH_BUDGET : TURNS_ON_ITS_OWN;
  // With a limit of 5, a count of 4 still gives a turn, labelled "(5 of 5)", and a count of 5
  // gives the pause.
  if (goal.continuations >= limit)
    return {NextTurn::Kind::pause,
            fmt::format("Paused after {} turns on its own. Resume to keep going.", limit)};
  // A budget is its own bound: the prompt then counts no turns.
  const std::string counter =
      goal.token_budget ? "" : fmt::format("({} of {}) ", goal.continuations + 1, limit);
  return {NextTurn::Kind::turn,
          fmt::format("{}{}The goal: {}\n\n{}", CONTINUE_PREFIX, counter, goal.objective, GUIDANCE)};
}

bool continuing(const GoalState& goal, AgentRunState state, std::int64_t updated_at_ms, std::int64_t queued,
                std::int64_t now_ms) {
  // A turn still in progress or a waiting message means the goal is not about to continue by
  // itself.
  if (state == AgentRunState::RUNNING || state == AgentRunState::VERIFYING || queued != 0) return false;
  std::int64_t age = 0;
  // A stored time far off either way saturates rather than wraps.
  if (__builtin_sub_overflow(now_ms, updated_at_ms, &age))
    age = updated_at_ms < 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
  // An age of 14,999 ms still passes and 15,000 does not. A run updated after now has a negative
  // age and passes too.
  if (age > CONTINUING_MS) return false;
  // Asked without a person, so a failed or cancelled turn and a goal at its limit both give false.
  return next_turn(goal, state, false).kind == NextTurn::Kind::turn;
}

}  // namespace tarn_engine::agent::goals
