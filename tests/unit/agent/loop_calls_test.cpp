// The turn loop's own calls and the goal budget: research and subagent calls
// read, bounded and run together before the message's other calls, the offer
// check they share with every tool, and the goal's token budget at turn start.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/agent/turns/delegation.hpp"
#include "tarn-engine/src/agent/turns/limits.hpp"
#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace loop_calls_test {
namespace {

namespace research = tarn_engine::agent::research;
namespace agent = tarn_engine::agent;

TEST(GoalBudget, CheckTable) {
  // The two token counts are placeholders; the loop below sets them anew for each row.
  agent::RunUsage usage{300, 300, std::nullopt};
  auto options = [](const json& goal) { return json({{"goal", goal}}).dump(); };
  const json base = {
      {"objective", "ship"}, {"status", "active"}, {"token_budget", 1000}, {"tokens_used", 400}};
  // Each row patches its own copy of the base goal, so rows do not affect each other. A merge
  // patch replaces the named keys and keeps the rest.
  auto with = [&](json patch) {
    json g = base;
    g.merge_patch(patch);
    return options(g);
  };
  struct Case {
    const char* name;
    std::optional<std::string> text;
    // Used for input and for output tokens, so the run's total is twice this number: 300 stands
    // for 600.
    std::int64_t run_tokens_each;
    bool want;
  };
  // Reaching the budget is enough: 400 + 2 × 300 = 1000 is spent, 400 + 2 × 299 = 998 is not. With
  // 200 tokens of t1 already counted in the total, the same run stays under; an entry for t0
  // changes nothing, because the run asked about is t1. When state and status disagree, state
  // wins. In the last row, adding -10 to 1000 would give 990 and false, so true proves that
  // negative counts are taken as 0.
  const std::vector<Case> cases = {
      {"no options", std::nullopt, 300, false},
      {"reaches the budget", with(json::object()), 300, true},
      {"one under", with(json::object()), 299, false},
      {"no token_budget in the text", options({{"objective", "ship"}, {"tokens_used", 5000}}), 300, false},
      {"the word elsewhere, no goal", json({{"workbench", "token_budget"}}).dump(), 300, false},
      {"does not read", R"({"goal": 3, "token_budget": 1})", 300, false},
      {"this run counted already", with({{"counted", {{"task_id", "t1"}, {"tokens", 200}, {"ms", 0}}}}), 300,
       false},
      {"another run counted", with({{"counted", {{"task_id", "t0"}, {"tokens", 200}, {"ms", 0}}}}), 300,
       true},
      {"complete", with({{"status", "complete"}}), 300, false},
      {"state paused", with({{"state", "paused"}}), 300, false},
      {"state active over a blocked status", with({{"status", "blocked"}, {"state", "active"}}), 300, true},
      {"negative run tokens count 0", with({{"tokens_used", 1000}}), -5, true},
  };
  for (const auto& c : cases) {
    usage.input_tokens = usage.output_tokens = c.run_tokens_each;
    EXPECT_EQ(agent::goal_budget_spent(c.text, "t1", usage), c.want) << c.name;
  }
  // In the order of the checks: after the input budget, before the deadline.
  const auto task = agent::run_limits(false, false);
  // Two reasons to stop hold at once: the goal flag is set, and the deadline of 10'000 lies before
  // the current 20'000. The message shows which check comes first.
  agent::RunUsage spent{0, 0, 10'000, true};
  EXPECT_EQ(agent::turn_start_check(task, task, 1, 0, 0, spent, 20'000),
            "the goal's token budget is used up");
  // One token over the limit, with the goal flag still set, so the input budget's message has to
  // win over the goal's.
  spent.input_tokens = 2'000'001;
  EXPECT_EQ(agent::turn_start_check(task, task, 1, 0, 0, spent, 20'000),
            "input token budget (2000000) used up; resume to continue");
}

// Builds a tool list in the shape the model request uses. The description just repeats the name
// and the parameters are empty, as these tests turn on names alone.
json offer(std::vector<std::string> names) {
  json list = json::array();
  for (const auto& n : names)
    list.push_back({{"type", "function"},
                    {"function", {{"name", n}, {"description", n}, {"parameters", json::object()}}}});
  return list;
}

// The index is the call's place among the tool calls of its message, so each message counts from 0
// again and no two calls in it share a number.
std::string spawn(const std::string& id, const std::string& role, int index,
                  const std::string& task = "look") {
  return call(id, "spawn_agent", {{"task", task}, {"role", role}}, index);
}

// Runs the real loop and the real tool execution, and replaces what a subagent would do. Explorer,
// reviewer and web researcher calls end in the first callback and workers in the second, each
// leaving a trace in the fields below for the tests to check.
class Delegating : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    // The real tool execution: it hands out what the loop filed.
    engine_->agent_turns().use_execute(&agent::execute);
    // The list is read each time the loop asks for tools, so a test may change offered_ after
    // SetUp as long as the run has not started.
    engine_->agent_turns().use_call_tools([this](const RunCtx&, const Work&) { return offer(offered_); });
    engine_->agent_turns().use_helpers(
        [this](Engine&, const RunCtx&, std::string id, research::HelperRequest request,
               agent::tree::TaskTree tree, std::uint32_t turn, std::int64_t,
               tarn_engine::CancellationToken cancel) -> asio::awaitable<research::HelperAnswer> {
          helpers_.push_back(id);
          EXPECT_FALSE(cancel.is_cancelled());
          EXPECT_TRUE(tree.get("README.md"));
          ++active_;
          // The peak is what proves that helpers overlap; active_ is back at 0 by the time the run
          // ends.
          max_active_ = std::max(max_active_, active_);
          // Wait until four run at once (or give up after 5 s, which the test then shows).
          if (active_ == 4) all_started_.cancel();
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
          // Each helper parks here until the fourth one cancels the shared token; the operator
          // ends the wait when either side finishes. Were the calls run one after another, active_
          // would never pass 1, each would sit out its five seconds and max_active_ would stay at
          // 1.
          if (wait_for_four_) co_await (all_started_.cancelled() || limit.async_wait(asio::use_awaitable));
          --active_;
          co_return research::HelperAnswer{true, fmt::format("answer to {} at turn {}", request.text, turn)};
        },
        [this](Engine&, const RunCtx&, Work&,
               research::HelperRequest request) -> asio::awaitable<research::HelperAnswer> {
          workers_.push_back(request.text);
          co_return research::HelperAnswer{true, "worker started"};
        });
  }
  // The stored result of each call, by call id: "ok|content".
  std::map<std::string, std::string> results() {
    std::map<std::string, std::string> out;
    // Reads the stored conversation and not the loop's memory, so it shows what a later request or
    // a resumed run would find. Items other than tool results are skipped.
    for (const auto& text :
         column("SELECT item FROM conversation_items WHERE task_id = '" + running_ + "' ORDER BY seq")) {
      auto item = json::parse(text);
      if (item["role"] == "tool")
        out[item["call_id"]] =
            std::string(item["ok"] ? "ok|" : "error|") + item["content"].get<std::string>();
    }
    return out;
  }

  std::vector<std::string> offered_ = {"spawn_agent", "write_file"};
  std::vector<std::string> helpers_, workers_;
  int active_ = 0, max_active_ = 0;
  // Off by default: a test that starts fewer than four helpers would otherwise wait for the full
  // five seconds.
  bool wait_for_four_ = false;
  tarn_engine::CancellationToken all_started_;
};

// Counts by message: four helpers run in each of the first three, which makes 4 + 4 + 4 = 12, and
// the thirteenth is refused. The refused e5 and the bad role must not use up a place, or m3_3
// would fail. The worker stands first in its message and does not take one of the four places
// either.
TEST_F(Delegating, SubagentsAreBoundedPerMessageAndPerTaskAndRunTogether) {
  wait_for_four_ = true;
  std::vector<Reply> replies;
  // Message 1: a worker, five explorers, a bad role.
  replies.push_back(
      answer({spawn("w1", "worker", 0, "build it"), spawn("e1", "explorer", 1), spawn("e2", "explorer", 2),
              spawn("e3", "reviewer", 3), spawn("e4", "web_researcher", 4), spawn("e5", "explorer", 5),
              spawn("bad", "boss", 6), finish("tool_calls", 1, 1, 0)}));
  // Messages 2 and 3: four each, up to twelve for the task; message 4: one too many.
  for (int m = 2; m <= 3; ++m) {
    std::vector<std::string> p;
    for (int i = 0; i < 4; ++i)
      p.push_back(spawn("m" + std::to_string(m) + "_" + std::to_string(i), "explorer", i));
    p.push_back(finish("tool_calls", 1, 1, 0));
    replies.push_back(answer(p));
  }
  replies.push_back(answer({spawn("last", "explorer", 0), finish("tool_calls", 1, 1, 0)}));
  replies.push_back(answer({say("Done."), finish("stop", 1, 1, 0)}));
  provider_.on("/chat/completions", replies);

  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "SUCCEEDED") << reason;
  EXPECT_EQ(workers_, std::vector<std::string>{"build it"});
  EXPECT_EQ(max_active_, 4);
  EXPECT_EQ(helpers_.size(), 12u);
  // Looking up an id that has no result yields an empty string, so a call left unanswered shows as
  // a mismatch below.
  auto r = results();
  EXPECT_EQ(r["w1"], "ok|worker started");
  EXPECT_EQ(r["e1"], "ok|answer to look at turn 1");
  EXPECT_EQ(r["e5"], "error|not run: at most 4 subagents at once; start the rest in a later message");
  EXPECT_EQ(r["bad"], "error|unknown subagent role `boss`: use explorer, web_researcher, reviewer or worker");
  // The number is the turn passed to the helper; the third message belongs to turn 3.
  EXPECT_EQ(r["m3_3"], "ok|answer to look at turn 3");
  EXPECT_EQ(r["last"], "error|not run: at most 12 subagents per task");
  // Each answer was announced like any tool result.
  EXPECT_EQ(
      count("SELECT count(*) FROM events WHERE json_extract(payload, '$.type') = 'agent_tool_result' AND "
            "json_extract(payload, '$.call_id') = 'e5' AND json_extract(payload, '$.ok') = 0"),
      1);
}

TEST_F(Delegating, WhatTheTurnDidNotOfferIsRefusedLikeAnyTool) {
  offered_ = {"write_file"};
  provider_.on("/chat/completions",
               std::vector<Reply>{answer({spawn("s1", "explorer", 0), spawn("s2", "worker", 1),
                                          finish("tool_calls", 1, 1, 0)}),
                                  answer({say("Done."), finish("stop", 1, 1, 0)})});
  run_to_end();
  EXPECT_TRUE(helpers_.empty());
  EXPECT_TRUE(workers_.empty());
  auto r = results();
  EXPECT_TRUE(r["s1"].starts_with("error|")) << r["s1"];
  EXPECT_NE(r["s1"].find("spawn_agent"), std::string::npos) << r["s1"];
  // The same text for both calls: the offer is checked the same way for a worker as for an
  // explorer, and the refusal names the tool, not the role.
  EXPECT_EQ(r["s2"], r["s1"]);
}

TEST_F(Delegating, PlanModeRefusesTheWorkerRole) {
  provider_.on("/chat/completions",
               std::vector<Reply>{answer({spawn("w", "worker", 0), spawn("e", "explorer", 1),
                                          finish("tool_calls", 1, 1, 0)}),
                                  answer({say("Done."), finish("stop", 1, 1, 0)})});
  // Started with its own text because the opening words "Plan mode:" are what put this run into
  // plan mode. The explorer call in the same message still runs; the refusal covers the worker
  // alone.
  start("c1", "Plan mode: look around first");
  until([&] { return !engine_->agent_runs().is_running(running_); });
  EXPECT_TRUE(workers_.empty());
  auto r = results();
  EXPECT_EQ(r["w"], "error|not run: plan mode looks and asks; it cannot start a background worker");
  EXPECT_TRUE(r["e"].starts_with("ok|answer to look")) << r["e"];
}

TEST_F(Delegating, TheGoalBudgetStopsTheNextTurn) {
  offered_ = {"write_file"};
  // Replaces the real execution installed by SetUp, so that the goal can appear in the middle of
  // the run.
  engine_->agent_turns().use_execute(
      [this](Engine&, const RunCtx& ctx, Work&,
             const tarn_domain::api::AgentToolCallItem&) -> asio::awaitable<Result<ToolOutcome>> {
        // The goal's budget is reached meanwhile.
        json goal = {{"objective", "ship"}, {"status", "active"}, {"token_budget", 50}, {"tokens_used", 40}};
        // The row changes after the first turn has started, so the stop comes about only if the
        // options are read again at the start of the next turn.
        sql("UPDATE agent_runs SET run_options = '" + json({{"goal", goal}}).dump() + "' WHERE task_id = '" +
            ctx.task_id + "'");
        co_return ToolOutcome{"written", true, false};
      });
  // The first answer reports 6 and 5 tokens: 40 + 6 + 5 = 51 reaches the budget of 50, while 40
  // with either number alone would not. The second reply is scripted but must not be asked for.
  provider_.on("/chat/completions",
               std::vector<Reply>{answer({call("c1", "write_file", {{"path", "a"}, {"content", "a"}}),
                                          finish("tool_calls", 6, 5, 0)}),
                                  answer({say("never"), finish("stop", 1, 1, 0)})});
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "INTERRUPTED");
  EXPECT_EQ(reason, "the goal's token budget is used up");
  EXPECT_EQ(outcomes().size(), 1u);
  // The stopped turn is not recorded.
  EXPECT_EQ(count("SELECT turns FROM agent_runs WHERE task_id = '" + running_ + "'"), 1);
}

}  // namespace
}  // namespace loop_calls_test
}  // namespace turn_test
