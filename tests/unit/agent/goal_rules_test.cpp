// The goal rules that need no database: the person's changes to a goal in
// every status, the budget texts, settling after each way a turn ends, the
// next-turn decision with its prompt, and the 15-second "continuing" window.
#include <gtest/gtest.h>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/goals/rules.hpp"

namespace goal_rules_test {
namespace {

using namespace tarn_engine::agent::goals;
using tarn_domain::api::AgentRunState;
using tarn_domain::api::GoalAction;
using tarn_domain::api::ThreadGoalStatus;
using S = ThreadGoalStatus;

// The starting goal for most tests here. Its values are chosen to be recognisable afterwards:
// three continuations, the note "earlier note" and a time of 1, so a test can tell a field that
// was kept from one that was reset.
GoalState goal_in(S state, std::optional<std::uint64_t> budget = std::nullopt, std::uint64_t used = 0) {
  GoalState g{.objective = "ship it",
              .continuations = 3,
              .note = "earlier note",
              .token_budget = budget,
              .tokens_used = used,
              .updated_at_ms = 1};
  // Fills in the detailed state and the coarser status together, which the initializer above
  // leaves at their defaults.
  g.set(state, std::string("earlier note"));
  // Put back to 1 after set, so that any later stamp shows as a larger number.
  g.updated_at_ms = 1;
  return g;
}

std::string word(S s) { return std::string(tarn_domain::json::Codec<S>::wire(s)); }

// Covers pausing, resuming and editing; clearing has its own test below. A refusal is checked by
// its exact text, since that is the error apply returns.
TEST(GoalApply, EveryActionInEveryStatus) {
  struct Case {
    S from;
    GoalAction action;
    std::optional<std::string> refusal;
    // Expected when not refused: the state after, the note after, the count.
    std::optional<S> to = std::nullopt;
    // Left out, this means the note must be gone, not that it goes unchecked.
    std::optional<std::string> note = std::nullopt;
    // The default is the count goal_in starts with. The rows with 0 are the resumes of a stopped
    // goal, which give it a fresh allowance of turns.
    std::uint32_t continuations = 3;
  };
  const std::string kept = "earlier note";
  const std::string raised(BUDGET_RAISED_NOTE);
  const std::vector<Case> cases = {
      {S::active, GoalAction::pause, std::nullopt, S::paused, std::nullopt},
      {S::paused, GoalAction::pause, "Only a goal being pursued can be paused"},
      {S::blocked, GoalAction::pause, "Only a goal being pursued can be paused"},
      {S::usage_limited, GoalAction::pause, "Only a goal being pursued can be paused"},
      {S::budget_limited, GoalAction::pause, "Only a goal being pursued can be paused"},
      {S::complete, GoalAction::pause, "This goal is already achieved"},
      // Resuming an active goal changes nothing in it.
      {S::active, GoalAction::resume, std::nullopt, S::active, kept},
      {S::paused, GoalAction::resume, std::nullopt, S::active, std::nullopt, 0},
      {S::blocked, GoalAction::resume, std::nullopt, S::active, std::nullopt, 0},
      {S::usage_limited, GoalAction::resume, std::nullopt, S::active, std::nullopt, 0},
      {S::budget_limited, GoalAction::resume, "Raise the goal's token budget first"},
      {S::complete, GoalAction::resume, "This goal is already achieved"},
      {S::active, GoalAction::edit, std::nullopt, S::active, kept},
      {S::paused, GoalAction::edit, std::nullopt, S::paused, kept},
      {S::usage_limited, GoalAction::edit, std::nullopt, S::usage_limited, kept},
      {S::budget_limited, GoalAction::edit, std::nullopt, S::paused, raised},
      {S::complete, GoalAction::edit, "This goal is already achieved"},
  };
  for (const auto& c : cases) {
    const std::string label = word(c.from) + " " + std::to_string(static_cast<int>(c.action));
    // The padded objective is passed with all three actions. Only an edit may take it, trimmed to
    // "new aim"; after the others the objective must still be "ship it".
    auto r = apply(goal_in(c.from), c.action, std::string("  new aim  "), std::nullopt);
    // Rows with a refusal have no expected state, so the checks further down, which read it, must
    // be skipped.
    if (c.refusal) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), *c.refusal) << label;
      continue;
    }
    // The result has two layers: an error is a refusal, and a success holding nothing means the
    // goal was removed. None of these actions removes a goal, so both layers must be filled.
    ASSERT_TRUE(r && *r) << label;
    const GoalState& g = **r;
    EXPECT_EQ(g.effective(), *c.to) << label;
    // The stored status is coarser than the state: paused, usage-limited and budget-limited goals
    // are all written as blocked. A complete goal does not get this far, because its rows are
    // refused.
    EXPECT_EQ(g.status, *c.to == S::active ? GoalStatus::active : GoalStatus::blocked) << label;
    EXPECT_EQ(g.note, c.note) << label;
    EXPECT_EQ(g.continuations, c.continuations) << label;
    EXPECT_EQ(g.objective, c.action == GoalAction::edit ? "new aim" : "ship it") << label;
    // Every change but the resume of an active goal stamps the time.
    const bool unchanged = c.from == S::active && c.action == GoalAction::resume;
    EXPECT_EQ(*g.updated_at_ms > 1, !unchanged) << label;
  }
}

TEST(GoalApply, ClearNoGoalEditsAndBudgets) {
  // clear: a complete goal is only dismissed; any other goal goes.
  auto done = apply(goal_in(S::complete), GoalAction::clear, std::nullopt, std::nullopt);
  ASSERT_TRUE(done && *done);
  // The expected value is the starting goal with one flag changed, so the comparison also shows
  // that clearing a complete goal leaves its note, counters and time alone.
  GoalState dismissed = goal_in(S::complete);
  dismissed.dismissed = true;
  EXPECT_EQ(**done, dismissed);
  for (S s : {S::active, S::paused, S::blocked, S::budget_limited}) {
    auto gone = apply(goal_in(s), GoalAction::clear, std::nullopt, std::nullopt);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone) << word(s);
  }
  // Clearing when there is no goal succeeds and yields nothing, while the other actions below are
  // refused.
  auto nothing = apply(std::nullopt, GoalAction::clear, std::nullopt, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  for (GoalAction a : {GoalAction::pause, GoalAction::resume, GoalAction::edit}) {
    auto none = apply(std::nullopt, a, std::string("x"), std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "This chat has no goal");
  }
  // A stored goal with no state reads its status; complete status with an
  // active state is active.
  GoalState old_blocked{.objective = "o", .status = GoalStatus::blocked};
  EXPECT_EQ(old_blocked.effective(), S::blocked);
  GoalState mixed{.objective = "o", .status = GoalStatus::complete, .state = S::active};
  EXPECT_EQ(mixed.effective(), S::active);
  // The pause is accepted although the status says complete, because the state is what decides
  // when both are present.
  EXPECT_TRUE(apply(mixed, GoalAction::pause, std::nullopt, std::nullopt));

  // edit: the objective first, then the budget.
  for (std::optional<std::string> blank :
       {std::optional<std::string>(), std::optional<std::string>(" \n\t ")}) {
    // The budget is unreadable as well, so the error returned shows which check comes first.
    auto r = apply(goal_in(S::active), GoalAction::edit, blank, std::string("abc"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Describe the goal");
  }
  auto bad = apply(goal_in(S::active), GoalAction::edit, std::string("x"), std::string("abc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Enter the budget as a number of tokens, such as 500k");
  // One byte over the limit of 2,000. The text is cut, not refused, and the added line states how
  // much was left out.
  auto long_aim = apply(goal_in(S::active), GoalAction::edit, std::string(2'001, 'a'), std::nullopt);
  ASSERT_TRUE(long_aim && *long_aim);
  EXPECT_EQ((*long_aim)->objective, std::string(2'000, 'a') + "\n… [1 more bytes not shown]");
  // An edit without a budget removes it; one at or below the tokens used
  // stops the goal at once.
  auto unbudgeted = apply(goal_in(S::active, 50'000), GoalAction::edit, std::string("x"), std::string(" "));
  ASSERT_TRUE(unbudgeted && *unbudgeted);
  EXPECT_FALSE((*unbudgeted)->token_budget);
  auto spent =
      apply(goal_in(S::active, std::nullopt, 5'000), GoalAction::edit, std::string("x"), std::string("5k"));
  ASSERT_TRUE(spent && *spent);
  // Here 5k is 5,000, exactly the tokens already used. Reaching the budget counts as using it up,
  // so no further token is needed to stop the goal.
  EXPECT_EQ((*spent)->effective(), S::budget_limited);
  EXPECT_EQ((*spent)->note, std::string(BUDGET_NOTE));
  // Stopped on its budget: resume is refused until an edit raises it.
  auto limited = goal_in(S::budget_limited, 5'000, 5'000);
  auto refused = apply(limited, GoalAction::resume, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  // 6,000 is above the 5,000 used, so the goal is no longer limited. It becomes paused and not
  // active: raising the budget does not start work, and the resume that follows is a step of its
  // own.
  auto raised = apply(limited, GoalAction::edit, std::string("x"), std::string("6k"));
  ASSERT_TRUE(raised && *raised);
  EXPECT_EQ((*raised)->effective(), S::paused);
  auto resumed = apply(**raised, GoalAction::resume, std::nullopt, std::nullopt);
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_EQ((*resumed)->effective(), S::active);
  // A paused goal whose tokens reached its budget is refused too.
  EXPECT_FALSE(apply(goal_in(S::paused, 5'000, 5'000), GoalAction::resume, std::nullopt, std::nullopt));
}

TEST(GoalBudgetText, Table) {
  const std::string number = "Enter the budget as a number of tokens, such as 500k";
  const std::string range = "A token budget is at least 1,000 tokens";
  // An empty budget with no refusal is a valid answer, meaning no budget is set. This differs from
  // a refusal, where the text could not be used.
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> budget;
    std::optional<std::string> refusal = std::nullopt;
  };
  // Rounding comes before the range check, so "999.5" becomes 1,000 and passes while "999" does
  // not. The top of the range, 1e12, is itself allowed. Numbers too large or too small for a
  // double, 1e400 and 1e-400, are reported as out of range and not as unreadable. Spaces inside
  // are skipped, as in "500 K", but a tab is not. Hexadecimal, "inf" and "nan" are refused even
  // though C's own number parser accepts them.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {" \t ", std::nullopt},
      {"500k", 500'000},
      {"  500 K ", 500'000},
      {"1.5M", 1'500'000},
      {"2,000", 2'000},
      {"1_000", 1'000},
      {"999.5", 1'000},
      {"+1e3", 1'000},
      {"1e12", 1'000'000'000'000},
      {".5m", 500'000},
      {"999", std::nullopt, range},
      {"-5000", std::nullopt, range},
      {"1.1e12", std::nullopt, range},
      {"1e400", std::nullopt, range},
      {"1e-400", std::nullopt, range},
      {"0x10", std::nullopt, number},
      {"inf", std::nullopt, number},
      {"nan", std::nullopt, number},
      {"abc", std::nullopt, number},
      {"k", std::nullopt, number},
      {"1e", std::nullopt, number},
      {"5km", std::nullopt, number},
      {"5\t000", std::nullopt, number},
  };
  for (const auto& c : cases) {
    auto r = read_token_budget(c.text);
    const std::string label = c.text.value_or("(absent)");
    if (c.refusal) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), *c.refusal) << label;
    } else {
      // The error may be read in the message because it is evaluated only when the assertion
      // fails.
      ASSERT_TRUE(r) << label << ": " << r.error();
      EXPECT_EQ(*r, c.budget) << label;
    }
  }
}

TEST(GoalSettle, EachWayATurnEnds) {
  const std::string guidance_start = "Continue toward the goal. ";
  struct Case {
    std::string name;
    AgentRunState state;
    std::optional<std::string> message;
    std::optional<std::uint64_t> budget;
    std::uint32_t continuations;
    S to;
    std::optional<std::string> note;
  };
  // The prefix is 13 bytes, so the message has 5,013. Cut at 4,000 it leaves 1,013, the number the
  // expected note gives.
  const std::string usage = "usage limit: " + std::string(5'000, 'u');
  // Limits are tested on both sides. Without a budget a count of 4 goes on and 5 pauses; with one,
  // 49 goes on and 50 pauses. A usage limit is recognised by how its message starts, so "usage
  // limi" is an ordinary failure, whose text is cut at 1,000 bytes and not 4,000. The loop's own
  // budget stop is also known by its message, as that row sets no budget.
  const std::vector<Case> cases = {
      {"succeeded goes on", AgentRunState::SUCCEEDED, std::nullopt, std::nullopt, 0, S::active,
       "earlier note"},
      {"unverified goes on", AgentRunState::UNVERIFIED, std::string("no tests"), std::nullopt, 4, S::active,
       "earlier note"},
      {"the fifth turn on its own pauses", AgentRunState::SUCCEEDED, std::nullopt, std::nullopt, 5, S::paused,
       "Paused after 5 turns on its own. Resume to keep going."},
      {"with a budget the limit is 50", AgentRunState::SUCCEEDED, std::nullopt, 1'000'000, 49, S::active,
       "earlier note"},
      {"the fiftieth with a budget pauses", AgentRunState::INTERRUPTED, std::nullopt, 1'000'000, 50,
       S::paused, "Paused after 50 turns on its own. Resume to keep going."},
      {"a failure blocks", AgentRunState::FAILED, std::string(1'200, 'f'), std::nullopt, 0, S::blocked,
       std::string(1'000, 'f') + "\n… [200 more bytes not shown]"},
      {"a failure without a message", AgentRunState::FAILED, std::nullopt, std::nullopt, 0, S::blocked, ""},
      {"a usage limit", AgentRunState::FAILED, usage, std::nullopt, 0, S::usage_limited,
       usage.substr(0, 4'000) + "\n… [1013 more bytes not shown]"},
      {"a short usage word is a failure", AgentRunState::FAILED, std::string("usage limi"), std::nullopt, 0,
       S::blocked, "usage limi"},
      {"a stop pauses", AgentRunState::CANCELLED, std::string("cancelled"), std::nullopt, 0, S::paused,
       "Paused because you stopped the task."},
      {"the loop's budget stop", AgentRunState::INTERRUPTED,
       std::string("the goal's token budget is used up"), std::nullopt, 0, S::budget_limited,
       "The goal used its token budget."},
      {"the totals reach the budget", AgentRunState::SUCCEEDED, std::nullopt, 10'000, 0, S::budget_limited,
       "The goal used its token budget."},
  };
  for (const auto& c : cases) {
    // Each goal starts at 9,000 tokens and the run adds 1,000. Only the row with a budget of
    // 10,000 is thereby used up; the million-token rows stay far below theirs.
    GoalState g = goal_in(S::active, c.budget, 9'000);
    g.continuations = c.continuations;
    GoalState out = settle(
        g, Outcome{.task_id = "t1", .message = c.message, .tokens = 1'000, .ms = 70, .state = c.state});
    EXPECT_EQ(out.effective(), c.to) << c.name;
    EXPECT_EQ(out.note, c.note) << c.name;
    EXPECT_EQ(out.tokens_used, 10'000u) << c.name;
    EXPECT_EQ(out.time_used_ms, 70u) << c.name;
    // The goal remembers which task it counted and how much, so that settling the same task again
    // can add just the difference.
    EXPECT_EQ(out.counted, (Counted{"t1", 1'000, 70})) << c.name;
    // Settling reads the count of turns but does not advance it, even when the limit is what
    // pauses the goal.
    EXPECT_EQ(out.continuations, c.continuations) << c.name;
  }
}

// A run may be settled more than once as its totals grow. The goal must then hold the run's latest
// total and not the sum of all reports.
TEST(GoalSettle, ARunIsCountedOnceAndStoppedGoalsOnlyCount) {
  GoalState g = goal_in(S::active);
  g = settle(g, Outcome{.task_id = "t1", .tokens = 100, .ms = 10, .state = AgentRunState::SUCCEEDED});
  // Settled again under the same task: only what is new is added.
  g = settle(g, Outcome{.task_id = "t1", .tokens = 150, .ms = 25, .state = AgentRunState::SUCCEEDED});
  // 100 were counted first and the second report says 150, so 50 are added, not 150. The time goes
  // from 10 to 25 in the same way.
  EXPECT_EQ(g.tokens_used, 150u);
  EXPECT_EQ(g.time_used_ms, 25u);
  // Never below what was counted; another task counts whole.
  g = settle(g, Outcome{.task_id = "t1", .tokens = 90, .ms = 5, .state = AgentRunState::SUCCEEDED});
  // A report of 90 is below what was counted for this task. It adds nothing, and a plain unsigned
  // subtraction would have wrapped to a huge number.
  EXPECT_EQ(g.tokens_used, 150u);
  g = settle(g, Outcome{.task_id = "t2", .tokens = 7, .ms = 3, .state = AgentRunState::SUCCEEDED});
  EXPECT_EQ(g.tokens_used, 157u);
  // Only the latest task is remembered: t2 has taken the place of t1.
  EXPECT_EQ(g.counted, (Counted{"t2", 7, 3}));
  // One below the largest value, so adding 10 would wrap round to a small total and make a spent
  // goal look almost unused. The sum must stop at the maximum.
  g.tokens_used = UINT64_MAX - 1;
  g = settle(g, Outcome{.task_id = "t3", .tokens = 10, .ms = 0, .state = AgentRunState::SUCCEEDED});
  EXPECT_EQ(g.tokens_used, UINT64_MAX);
  // A paused or complete goal counts the run and changes nothing else.
  for (S s : {S::paused, S::complete, S::blocked}) {
    GoalState stopped = goal_in(s);
    // A failure with a message would block an active goal and replace its note. On a goal that is
    // already stopped, only the counters may move.
    GoalState out = settle(stopped, Outcome{.task_id = "t",
                                            .message = std::string("boom"),
                                            .tokens = 5,
                                            .ms = 1,
                                            .state = AgentRunState::FAILED});
    EXPECT_EQ(out.effective(), s);
    EXPECT_EQ(out.note, stopped.note);
    EXPECT_EQ(out.updated_at_ms, stopped.updated_at_ms);
    EXPECT_EQ(out.tokens_used, 5u);
  }
}

TEST(GoalNextTurn, PromptsCountersAndWhoAsked) {
  // The goal is altered step by step through this test: a budget is set and removed, and the state
  // changes last. The order of the checks therefore matters.
  GoalState g = goal_in(S::active);
  // The prompt names the turn about to start, so a count of 0 reads "(1 of 5)".
  g.continuations = 0;
  const std::string guidance =
      "The app started this turn because the goal is still open. Pick up where the last turn left off (its "
      "record is "
      "above): do not start over and do not shrink the goal. First check which requirements are already met, "
      "with "
      "real evidence (tests, the running app, the files), then make the next concrete step. When every "
      "requirement "
      "is met and checked, call update_goal with status complete, then finish. If the same blocker has "
      "stopped you "
      "three turns in a row, call update_goal with status blocked, say what you need from the user, then "
      "finish.";
  auto first = next_turn(g, AgentRunState::SUCCEEDED, false);
  ASSERT_EQ(first.kind, NextTurn::Kind::turn);
  EXPECT_EQ(first.text, "Continue toward the goal. (1 of 5) The goal: ship it\n\n" + guidance);
  // With a budget the "(1 of 5)" counter is left out of the prompt.
  g.token_budget = 10'000;
  EXPECT_EQ(next_turn(g, AgentRunState::UNVERIFIED, false).text,
            "Continue toward the goal. The goal: ship it\n\n" + guidance);
  // Removed again so that the table below runs on a goal without a budget.
  g.token_budget.reset();
  struct Case {
    AgentRunState state;
    bool person;
    NextTurn::Kind kind;
  };
  // Among runs that have ended, a failed or cancelled one does not lead to another turn by itself.
  // A run that is still RUNNING or VERIFYING yields none either, since its turn is not over.
  const std::vector<Case> cases = {
      {AgentRunState::SUCCEEDED, false, NextTurn::Kind::turn},
      {AgentRunState::UNVERIFIED, false, NextTurn::Kind::turn},
      {AgentRunState::INTERRUPTED, false, NextTurn::Kind::turn},
      {AgentRunState::FAILED, false, NextTurn::Kind::none},
      {AgentRunState::CANCELLED, false, NextTurn::Kind::none},
      {AgentRunState::RUNNING, false, NextTurn::Kind::none},
      {AgentRunState::VERIFYING, false, NextTurn::Kind::none},
      // A person's resume starts a turn whatever the last run's end.
      {AgentRunState::CANCELLED, true, NextTurn::Kind::turn},
      {AgentRunState::FAILED, true, NextTurn::Kind::turn},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_turn(g, c.state, c.person).kind, c.kind)
        << static_cast<int>(c.state) << " person " << c.person;
  // A person's request overrides how the last run ended, but not the goal's own state: a paused
  // goal must be made active first.
  g.set(S::paused, std::nullopt);
  EXPECT_EQ(next_turn(g, AgentRunState::SUCCEEDED, true).kind, NextTurn::Kind::none);
}

// A goal counts as continuing only while a next turn could still start by itself, so one failing
// condition is enough to end it: the time since the last run, its state, a queued message or the
// limit on turns.
TEST(GoalContinuing, TheWindowAndItsConditions) {
  GoalState g = goal_in(S::active);
  // goal_in starts at 3. Zero keeps the turn limit out of the table, and it is tested alone at the
  // end.
  g.continuations = 0;
  const std::int64_t now = 1'000'000;
  struct Case {
    std::string name;
    AgentRunState state;
    std::int64_t age_ms;
    std::int64_t queued;
    bool continuing;
  };
  // The window excludes its end: 14,999 ms is inside and 15,000 ms is not.
  const std::vector<Case> cases = {
      {"just ended", AgentRunState::SUCCEEDED, 0, 0, true},
      {"14,999 ms ago", AgentRunState::SUCCEEDED, 14'999, 0, true},
      {"15,000 ms ago", AgentRunState::SUCCEEDED, 15'000, 0, false},
      {"still running", AgentRunState::RUNNING, 0, 0, false},
      {"verifying", AgentRunState::VERIFYING, 0, 0, false},
      {"a message waits", AgentRunState::SUCCEEDED, 0, 1, false},
      {"failed", AgentRunState::FAILED, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(continuing(g, c.state, now - c.age_ms, c.queued, now), c.continuing) << c.name;
  // Far-off stored times do not wrap.
  EXPECT_FALSE(continuing(g, AgentRunState::SUCCEEDED, INT64_MIN, 0, now));
  // An end time in the future counts as just now, so it is inside the window.
  EXPECT_TRUE(continuing(g, AgentRunState::SUCCEEDED, INT64_MAX, 0, now));
  // Five turns are the limit without a budget, so no further turn will come by itself, however
  // recently the last one ended.
  g.continuations = 5;
  EXPECT_FALSE(continuing(g, AgentRunState::SUCCEEDED, now, 0, now));
}

TEST(GoalStateText, KeysLeftOutAndDefaults) {
  GoalState bare{.objective = "o"};
  // Optional fields without a value are left out, and so is a false dismissed flag, while the
  // counters are written even at zero.
  EXPECT_EQ(tarn_domain::json::to_text(bare),
            R"({"objective":"o","status":"active","continuations":0,"tokens_used":0,"time_used_ms":0})");
  // Reading is lenient about key order, missing counters and the unknown key "later", and the
  // absent state falls back on the status.
  auto read = tarn_domain::json::from_text<GoalState>(R"({"status":"blocked","objective":"o","later":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->effective(), S::blocked);
  EXPECT_EQ(read->tokens_used, 0u);
  EXPECT_FALSE(read->dismissed);
  // "paused" is a word for the state and not for the status, so the text is refused and not mapped
  // to a near value.
  EXPECT_FALSE(tarn_domain::json::from_text<GoalState>(R"({"objective":"o","status":"paused"})"));
  // A repeated key is an error; neither of the two notes is picked.
  EXPECT_FALSE(tarn_domain::json::from_text<GoalState>(
      R"({"objective":"o","status":"active","note":"a","note":"b"})"));
  GoalState full = goal_in(S::complete, 5'000);
  full.dismissed = true;
  full.counted = Counted{"t", 1, 2};
  // Fixes the order of the keys as well as their names, because the text is compared as a whole.
  // Status and state both read "complete", the one stopped state here that is not stored as
  // blocked.
  EXPECT_EQ(
      tarn_domain::json::to_text(full),
      R"({"objective":"ship it","status":"complete","continuations":3,"note":"earlier note","state":"complete",)"
      R"("token_budget":5000,"tokens_used":0,"time_used_ms":0,"updated_at_ms":1,)"
      R"("counted":{"task_id":"t","tokens":1,"ms":2},"dismissed":true})");
}

}  // namespace
}  // namespace goal_rules_test
