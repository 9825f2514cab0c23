// The rules of runs that need no engine: stored run options in both forms,
// the final-state table, toolchain detection and the small helpers.
#include <gtest/gtest.h>

#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"

namespace run_rules_test {
namespace {

using namespace tarn_engine::agent;
using tarn_domain::api::AgentRunState;
using tarn_domain::api::Toolchain;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::error::EngineError;

// Checks the pure functions behind a run, each called with literal values and sharing no state
// between tests. Stored options are written, read back and compared whole, because runs are later
// rebuilt from that text. Most other rules are tables whose rows sit on either side of a limit or
// a precedence, and the loops print the input of a row that fails where the text alone would not
// tell.
TEST(RunOptionsText, DefaultsAndLeftOutKeys) {
  // Compared as whole text, so key order counts. These eight keys are written even when unset;
  // side_of, goal and version appear once they hold a value.
  EXPECT_EQ(
      write_run_options(RunOptions{}),
      R"({"packages_requested":null,"workbench":null,"creative_tools":[],"mcp_servers":[],"mcp_hosts":[],)"
      R"("research":false,"skills":[],"connectors":[]})");
  RunOptions side;
  side.side_of = "th_1";
  EXPECT_TRUE(write_run_options(side).ends_with(R"("connectors":[],"side_of":"th_1"})"));
  RunOptions off;
  // An explicit false differs from null, which means nobody chose. The round trip has to bring
  // back a filled optional holding false.
  off.packages_requested = false;
  off.goal = goals::GoalState{.objective = "x"};
  off.version = versions::VersionOf{.of = "task_a"};
  auto back = read_run_options(write_run_options(off));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, off);
  EXPECT_EQ(back->packages_requested, std::optional<bool>(false));
  EXPECT_NE(write_run_options(off).find(R"("goal":{"objective":"x","status":"active","continuations":0,)"
                                        R"("tokens_used":0,"time_used_ms":0},"version":{"of":"task_a"})"),
            std::string::npos);
}

TEST(RunOptionsText, ReadingTable) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // a substring of the message
    // Compared when error is empty; rows that expect a fault leave it at its default.
    RunOptions expected = {};
  };
  RunOptions skills;
  skills.skills = {"a@1"};
  RunOptions arr;
  // The array form fills fields by position: first packages_requested, then workbench, then
  // creative_tools. Fields past the end of the array keep their defaults.
  arr.packages_requested = true;
  arr.workbench = "games";
  arr.creative_tools = {"blender"};
  // Unknown keys are skipped, and null is accepted for packages_requested but refused for research
  // and skills. An array with too many elements fails with the same words as text after the
  // closing brace.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {"  {\"later_key\": [1, {\"x\": 2}]}  ", std::nullopt},
      {R"({"skills":["a@1"],"packages_requested":null})", std::nullopt, skills},
      {R"({"research":null})", "invalid type: null, expected a boolean"},
      {R"({"skills":null})", "invalid type: null"},
      {R"({"skills":["a"],"skills":["b"]})", "duplicate field `skills`"},
      {R"({} x)", "trailing characters"},
      {R"("text")", "invalid type: string \"text\", expected struct RunOptions"},
      {"null", "expected struct RunOptions"},
      {R"({"compact_before_ms":1.5})", "invalid type"},
      {R"([true,"games",["blender"]])", std::nullopt, arr},
      {"[]", std::nullopt},
      {R"([null,null,[],[],[],false,[],[],null,null,null,null,null,null,null,null])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = read_run_options(c.text);
    if (c.error) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message.find(*c.error), std::string::npos)
          << c.text << " -> " << read.error().message;
    } else {
      ASSERT_TRUE(read) << c.text << " -> " << read.error().message;
      EXPECT_EQ(*read, c.expected) << c.text;
    }
  }
  // Unreadable text and no text at all both fall back to the defaults here, where read_run_options
  // would report an error for the first.
  EXPECT_EQ(run_options_or_default(std::string("not json")), RunOptions{});
  EXPECT_EQ(run_options_or_default(std::nullopt), RunOptions{});
  // Faults carry their position in the text.
  auto bad = read_run_options("{\n\"research\": null}");
  ASSERT_FALSE(bad);
  // The newline after the brace puts the fault on the second line, counted from 1.
  EXPECT_EQ(bad.error().line, 2u);
}

TEST(GoalOf, OpensOnlyOnTheExactPrefix) {
  // The prefix is "Goal: " with its space and capital letter, and an objective of blanks opens no
  // goal.
  EXPECT_FALSE(goals::goal_of("Goal:no space"));
  EXPECT_FALSE(goals::goal_of("Goal:    \n\nrest"));
  EXPECT_FALSE(goals::goal_of("goal: lower"));
  auto g = goals::goal_of("Goal:  ship it  \n\nthen more");
  ASSERT_TRUE(g);
  // The objective is trimmed and ends before the blank line; "then more" is not part of it.
  EXPECT_EQ(g->objective, "ship it");
  EXPECT_EQ(g->state, tarn_domain::api::ThreadGoalStatus::active);
  EXPECT_EQ(g->continuations, 0u);
  // 2,010 characters after the prefix: 2,000 are kept and the remark counts the other 10.
  auto long_goal = goals::goal_of("Goal: " + std::string(2'010, 'x'));
  ASSERT_TRUE(long_goal);
  EXPECT_EQ(long_goal->objective, std::string(2'000, 'x') + "\n… [10 more bytes not shown]");
  // A cut never splits a character.
  EXPECT_EQ(clip("a\xC3\xA9", 2), "a\n… [2 more bytes not shown]");
}

TEST(FinalState, TableOfOutcomes) {
  struct Case {
    tarn_engine::Result<Ending> outcome;
    bool cancelled;
    AgentRunState state;
    std::optional<std::string> reason;
  };
  // The cancelled flag wins over a verified ending, and a cancelled error gives the same state
  // without the flag. A provider failure interrupts with a resume hint added to its message; an
  // invalid request fails the run with the bare message.
  const std::vector<Case> cases = {
      {Ending::verified(), true, AgentRunState::CANCELLED, "cancelled"},
      {Ending::verified(), false, AgentRunState::SUCCEEDED, std::nullopt},
      {Ending::unverified("no tests"), false, AgentRunState::UNVERIFIED, "no tests"},
      {Ending::failed("broke"), false, AgentRunState::FAILED, "broke"},
      {Ending::paused("limit; resume to continue"), false, AgentRunState::INTERRUPTED,
       "limit; resume to continue"},
      {std::unexpected(EngineError::cancelled()), false, AgentRunState::CANCELLED, "cancelled"},
      {std::unexpected(EngineError(ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF, "provider is busy")),
       false, AgentRunState::INTERRUPTED, "provider is busy — the work so far is kept; resume to continue"},
      {std::unexpected(EngineError::invalid("bad")), false, AgentRunState::FAILED, "bad"},
  };
  for (const auto& c : cases) {
    auto [state, reason] = final_state(c.outcome, c.cancelled);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(Toolchain, DetectionTable) {
  struct Case {
    std::vector<std::string> top;
    bool listed;
    bool build;
    Toolchain expected;
  };
  // Names starting with a dot leave a project empty, and an empty one gets node. package.json with
  // pyproject.toml gives python until an index.html tips it to node, and Cargo.toml wins over
  // setup.py. With build set, a lone README gives node, but requirements.txt still gives python.
  const std::vector<Case> cases = {
      {{".git", ".env"}, true, false, Toolchain::node},
      {{}, true, false, Toolchain::node},
      {{"README.md"}, false, false, Toolchain::python},  // an unlisted top is not empty
      {{"package.json", "src"}, true, false, Toolchain::node},
      {{"package.json", "pyproject.toml"}, true, false, Toolchain::python},
      {{"package.json", "pyproject.toml", "index.html"}, true, false, Toolchain::node},
      {{"Cargo.toml", "src"}, true, false, Toolchain::rust},
      {{"setup.py", "Cargo.toml"}, true, false, Toolchain::rust},
      {{"index.html", "app.js"}, true, false, Toolchain::node},
      {{"index.html", "main.py"}, true, false, Toolchain::python},
      {{"README.md"}, true, true, Toolchain::node},
      {{"requirements.txt"}, true, true, Toolchain::python},
      {{"requirements.txt", "app.jsx"}, true, true, Toolchain::node},
  };
  for (const auto& c : cases) {
    ProjectTop top{c.listed, c.top};
    // Answers from the same list as the top level, so no files are needed on disk.
    auto exists = [&](std::string_view name) {
      return std::find(c.top.begin(), c.top.end(), name) != c.top.end();
    };
    EXPECT_EQ(detect_toolchain(top, is_empty_project(top), c.build, exists), c.expected)
        << ::testing::PrintToString(c.top);
  }
  // An empty name does not start with a dot and therefore counts as content.
  EXPECT_FALSE(is_empty_project(ProjectTop{true, {".a", ""}}));
  EXPECT_FALSE(is_plain_web({"README.md"}));
  EXPECT_TRUE(is_plain_web({"app.jsx"}));
  // A bare "js" has no extension, so it is no web file.
  EXPECT_FALSE(is_plain_web({"js"}));
}

TEST(RunHelpers, ModelIdToolLimitAndTexts) {
  EXPECT_TRUE(validate_model_id("anthropic/claude-sonnet-5.5"));
  // Empty, one byte too long, a space, and a parent-directory step: all four share one message.
  // Exactly 128 bytes still pass below.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a/../b")}) {
    auto r = validate_model_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "model_id has unexpected characters");
  }
  EXPECT_TRUE(validate_model_id(std::string(128, 'a')));
  // The limit itself is allowed; 4,097 is the first count refused.
  EXPECT_TRUE(external_tool_limit(4096));
  auto over = external_tool_limit(4097);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::LimitExceeded);
  EXPECT_EQ(over.error().message,
            "4097 MCP and plugin tools are approved for this run; at most 4096 can be catalogued");

  const std::string out(5000, 'o');
  // Keeps the last 4,096 bytes and marks the dropped start, while a text within the limit comes
  // back unmarked.
  EXPECT_EQ(keep_end(out, 4096), "… " + std::string(4096, 'o'));
  // The last byte alone is the tail of a two-byte character, so it is dropped and just the mark
  // remains.
  EXPECT_EQ(keep_end("ab\xC3\xA9", 1), "… ");
  EXPECT_EQ(keep_end("short", 10), "short");

  // In both texts the later of two import errors is taken, trimmed at its ends. Without one, a
  // fixed phrase stands in.
  EXPECT_EQ(load_error("E ImportError: x\nE ModuleNotFoundError: No module named 'y'\n"),
            "E ModuleNotFoundError: No module named 'y'");
  EXPECT_EQ(load_error("ImportError: Failed to import test module: t\n  ImportError: real one  \r\n"),
            "ImportError: real one");
  EXPECT_EQ(load_error("all good"), "its modules fail to import");
  EXPECT_EQ(effort_str(tarn_domain::api::ReasoningEffort::max), "max");

  using tarn_domain::api::ConversationItem;
  EXPECT_EQ(self_first_line({}), "");
  // A conversation that opens with an assistant item has no user line to show.
  EXPECT_EQ(self_first_line({ConversationItem{tarn_domain::api::AssistantItem{}}}), "");
  EXPECT_EQ(self_first_line({ConversationItem{tarn_domain::api::UserItem{"fix it\r\nplease"}}}), "fix it");
  EXPECT_EQ(self_first_line({ConversationItem{tarn_domain::api::UserItem{std::string(210, 'q')}}}),
            std::string(200, 'q') + "\n… [10 more bytes not shown]");
}

}  // namespace
}  // namespace run_rules_test
