// GCC 12 reports false array-bounds faults on std::string concatenation at -O2.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// The tool definitions the model sees, byte for byte against reviewed golden
// files (whose parameter schemas Ajv compiles in strict mode), the folder
// names of projects, and the tool lists of runs and sub-agents.
#include "tarn-engine/src/agent/tools/catalogue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tarn-engine/src/agent/game_studio/game_studio.hpp"
#include "tarn-engine/src/agent/research/research.hpp"
#include "tarn-engine/src/agent/research/workers.hpp"
#include "tarn-engine/src/agent/tools/catalogue.hpp"
#include "tarn-engine/src/agent/tools/command_tools.hpp"
#include "tarn-engine/src/agent/tools/lists.hpp"
#include "tarn-engine/src/agent/tools/table.hpp"
#include "tarn-engine/src/native/native.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/skills/builtin_skills.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/golden.hpp"

namespace catalogue_test {
namespace {

namespace tools = tarn_engine::agent::tools;
using nlohmann::json;

// Needed by the Ajv test alone, which hands full paths to node; expect_golden is given bare file
// names.
const std::filesystem::path GOLDEN = tarn_test::golden_dir();
using tarn_test::expect_golden;

// Keeps the list's order, so comparing two results checks order as well as content. Each entry
// must hold a string under function.name: reading a missing key of a const json is undefined, and
// get throws on another type. An empty list gives an empty vector.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d["function"]["name"].get<std::string>());
  return out;
}

// The number in a file name is its tool count: neither flag gives 12, the second adds 2, the first
// adds 4, and both give 18. Comparing dumped text makes a changed word, a moved tool or a changed
// schema value fail here. The order of keys inside an object cannot, as nlohmann::json sorts them.
TEST(ToolCatalogue, GoldenBytes) {
  expect_golden("definitions_12.json", tools::definitions(false, false).dump());
  expect_golden("game_tools.json", tarn_engine::agent::game_studio::definitions().dump());
  expect_golden("definitions_14.json", tools::definitions(false, true).dump());
  expect_golden("definitions_16.json", tools::definitions(true, false).dump());
  expect_golden("definitions_18.json", tools::definitions(true, true).dump());
  expect_golden("update_goal.json", tools::update_goal_definition().dump());
  expect_golden("name_project.json", tools::name_project_definition().dump());
  // Building the list twice must give the same text, so nothing may be carried over from one call
  // into the next.
  EXPECT_EQ(tools::definitions(true, true).dump(), tools::definitions(true, true).dump());
}

TEST(ToolCatalogue, OrderAndFlags) {
  // The list with both flags off, in the order the model gets it. The vectors are compared whole,
  // so a swap of two names fails too.
  const std::vector<std::string> twelve = {"list_files", "read_file",   "search",       "edit_file",
                                           "write_file", "delete_file", "update_todos", "web_search",
                                           "web_read",   "github_repo", "ask_user",     "finish"};
  EXPECT_EQ(names(tools::definitions(false, false)), twelve);
  const auto all = names(tools::definitions(true, true));
  // Fatal on failure, since the fixed subscripts below would otherwise read past the end of a
  // shorter vector.
  ASSERT_EQ(all.size(), 18u);
  // Slot 6 belongs to update_todos in the short list. With the flags on, run_command takes it, so
  // the optional tools are put in after the file tools and are not appended after finish.
  EXPECT_EQ(all[6], "run_command");
  EXPECT_EQ(all[11], "find_references");
  EXPECT_EQ(tools::definitions(true, false).size(), 16u);
  EXPECT_EQ(tools::definitions(false, true).size(), 14u);
  // The first tool is list_files, which can be called without arguments. Its schema must still
  // carry the key as an empty array; null would not compare equal.
  EXPECT_EQ(tools::definitions(false, false)[0]["function"]["parameters"]["required"], json::array());
}

// What the build cannot check of a row: the model is offered the tool under
// the name it calls, and a tool that is no built-in call is one the process
// family runs, so it is never offered and then refused as unknown.
TEST(ToolCatalogue, RowsAreCalledByTheirNames) {
  // Goes through the table itself, so a new row is checked without a change to this test.
  for (const auto& row : tools::tool_rows()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(row.definition(row.name)["function"]["name"], row.name);
    // A row's reads member is a variant, and the Family alternative marks the rows that have no
    // built-in call. The next check ties that mark to is_process_tool in both directions.
    const bool family = std::holds_alternative<tools::Family>(row.reads);
    EXPECT_EQ(family, tarn_engine::agent::is_process_tool(row.name));
    // Empty arguments are enough, because only the name matters here. A tool that needs a path may
    // well fail to parse, but with another message than the one for an unknown name, and so still
    // counts as known.
    const auto call = tools::Call::parse(row.name, "{}", true, true);
    const std::string unknown = "unknown tool \"" + std::string(row.name) + "\"";
    // The test of call comes first, as error() may be read only from a failed result. For a family
    // row the parse must fail with exactly this text; for the others it must succeed or fail
    // differently.
    EXPECT_EQ(!call && call.error() == unknown, family);
  }
}

TEST(ToolCatalogue, AjvCompilesEverySchemaStrictly) {
  const std::filesystem::path bundle = tarn_test::source_dir() / "third_party/ajv-dist/dist/ajv7.bundle.js";
  // Stops before node is started, so a checkout without the bundle gets the hint and not a module
  // error from node.
  ASSERT_TRUE(std::filesystem::exists(bundle)) << "run scripts/setup: Ajv's bundle is missing";
  const std::string cmd =
      "node " + (tarn_test::source_dir() / "tests/support/schema/compile_tools.js").string() + " " +
      bundle.string() + " " + (GOLDEN / "definitions_18.json").string() + " " +
      (GOLDEN / "update_goal.json").string() + " " + (GOLDEN / "name_project.json").string() + " " +
      (GOLDEN / "game_tools.json").string() + " 2>&1";
  // The command ends in 2>&1, so what node writes to its error stream comes through this pipe as
  // well and is shown when the exit status is wrong.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // fgets takes at most 511 characters at a time. A longer line arrives in pieces, which the loop
  // joins again by appending.
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // Comes after the loop has read to the end of the output: closing the pipe earlier could end
  // node while it is still writing. pclose waits for the process and returns its status, 0 for a
  // normal exit.
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // The count guards against a run that succeeds but compiles too little. The 18 definitions,
  // update_goal and name_project make 20, which leaves 10 for the game tools. Adding a tool to one
  // of these files changes this number.
  EXPECT_EQ(out, "compiled 30\n");
}

TEST(ProjectSlug, Table) {
  // Together the rows fix the rules: a run of characters that are neither letters nor digits
  // becomes one hyphen, none is left at either end, case and letters of other scripts stay, and
  // the result has at most 40 characters. In "  my_cool  app  " the outer spaces go, while the
  // underscore and the inner double space each become one hyphen, giving "my-cool-app". A name
  // with nothing left becomes "app".
  const std::pair<std::string, std::string> cases[] = {
      {"Habit Tracker", "Habit-Tracker"},
      {"  my_cool  app  ", "my-cool-app"},
      {"Cats & Dogs!", "Cats-Dogs"},
      {"Caf\u00e9 Ol\u00e9", "Caf\u00e9-Ol\u00e9"},
      {"\u732b\u306e\u30a2\u30d7\u30ea \u0663", "\u732b\u306e\u30a2\u30d7\u30ea-\u0663"},
      {"!!! \U0001F600 ???", "app"},
      {" - _ ", "app"},
      {"", "app"},
      {" \u3000\t", "app"},
      {"--a--b__", "a-b"},
      {std::string(60, 'x'), std::string(40, 'x')},
      // The 40th character is a separator: it goes, leaving 39.
      {std::string(39, 'y') + " zzz", std::string(39, 'y')},
      {"\u00a0Keep\u2028Case\u00a0", "Keep-Case"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(tools::project_slug(name), want) << name;
}

// The plain run the list tests start from: commands and symbols on, every other input at its
// default. The request must not begin with a plan-mode or goal prefix, as the list depends on how
// that text starts. Tests take a fresh copy and change only what they are about.
tools::ListInputs base() {
  tools::ListInputs in;
  in.allow_exec = true;
  in.symbols = true;
  in.user_request = "Build it";
  return in;
}

TEST(ToolLists, RunSteps) {
  auto in = base();
  // Reading skills, then subagents with their wait; a research run has the
  // research tool instead.
  json subagents = tools::definitions(true, true);
  // The expected list is built from the same definition functions, so the comparison covers whole
  // definitions and their order, while the wording of the twelve to eighteen base tools stays with
  // the golden files.
  subagents.push_back(tarn_engine::builtin_skills::definition());
  subagents.push_back(tarn_engine::agent::research::spawn_definition());
  subagents.push_back(tarn_engine::agent::workers::wait_definition());
  EXPECT_EQ(tools::run_tool_list(in), subagents);
  auto research = base();
  research.research = true;
  auto research_names = names(tools::run_tool_list(research));
  EXPECT_EQ(research_names.back(), "research");
  EXPECT_EQ(std::count(research_names.begin(), research_names.end(), "spawn_agent"), 0);

  // The schedule tool follows the wait where the chat wants it; a research
  // run and a plan-mode turn never see it.
  auto scheduling = base();
  scheduling.schedules = true;
  scheduling.projects_dir = true;
  auto scheduling_names = names(tools::run_tool_list(scheduling));
  // The positions below are counted back from the end. With an unsigned size, a list shorter than
  // three would wrap round to a huge index.
  ASSERT_GE(scheduling_names.size(), 3u);
  // projects_dir puts name_project at the very end, so the schedule tool is second from last and
  // the wait third from last.
  EXPECT_EQ(scheduling_names[scheduling_names.size() - 3], "wait_agent");
  EXPECT_EQ(scheduling_names[scheduling_names.size() - 2], "schedule_task");
  EXPECT_EQ(tools::run_tool_list(scheduling)[scheduling_names.size() - 2],
            tarn_engine::schedules::tool_definition());
  // Reuses the research inputs from above with schedules now on, so it is the research flag that
  // keeps the tool out.
  research.schedules = true;
  EXPECT_FALSE(tarn_engine::agent::offers_tool(tools::run_tool_list(research), "schedule_task"));
  // schedules is still on from above, and the text even names an interval, but the plan-mode
  // prefix decides.
  scheduling.user_request = "Plan mode: check the build every 30 minutes";
  EXPECT_FALSE(tarn_engine::agent::offers_tool(tools::run_tool_list(scheduling), "schedule_task"));

  // The game tools after the desktop engines, in their own order; plan mode
  // and side chats drop them all.
  auto games = base();
  games.games = true;
  games.desktop_engines = true;
  json with_games = tools::definitions(true, true);
  with_games.push_back(tarn_engine::builtin_skills::definition());
  with_games.push_back(tarn_engine::native::definition());
  // definitions() returns an array, so its entries are added one at a time; pushing the array
  // itself would nest it as a single element.
  for (const auto& def : tarn_engine::agent::game_studio::definitions()) with_games.push_back(def);
  with_games.push_back(tarn_engine::agent::research::spawn_definition());
  with_games.push_back(tarn_engine::agent::workers::wait_definition());
  EXPECT_EQ(tools::run_tool_list(games), with_games);
  // Both copies keep games and desktop_engines on, so a missing game tool can only be due to the
  // prefix or to the side chat.
  auto game_plan = games;
  game_plan.user_request = "Plan mode: make it";
  auto game_side = games;
  game_side.side_chat = true;
  for (const auto& cut : {game_plan, game_side})
    for (const auto& name : names(tools::run_tool_list(cut)))
      EXPECT_FALSE(name.starts_with("game_")) << name << " " << cut.user_request;

  // Saving a skill only when the message calls the skill creator, before
  // the linked-chat tool.
  EXPECT_FALSE(tarn_engine::agent::offers_tool(tools::run_tool_list(in), "save_skill"));
  auto creator = base();
  creator.skill_creator = true;
  creator.chat_refs = true;
  auto with_creator = names(tools::run_tool_list(creator));
  ASSERT_GE(with_creator.size(), 2u);
  // Counted from the end: chat_refs puts read_thread last, and save_skill must stand directly
  // before it.
  EXPECT_EQ(with_creator[with_creator.size() - 2], "save_skill");
  EXPECT_EQ(with_creator.back(), "read_thread");

  // Changed only here, because the earlier checks on these inputs need them without a projects
  // folder.
  in.projects_dir = true;
  auto with_project = names(tools::run_tool_list(in));
  EXPECT_EQ(with_project.back(), "name_project");

  // The goal tool: an active goal or one of the two prefixes, exactly.
  const std::pair<std::string, bool> goal[] = {{"Goal: ship", true},
                                               {"Goal:ship", false},
                                               {"Continue toward the goal. Next", true},
                                               {"Continue toward the goal.", false},
                                               {"goal: ship", false}};
  // The space after each prefix is part of it: "Goal:ship" fails, and so does "Continue toward the
  // goal." with nothing after the full stop. Case counts as well, so "goal: ship" is an ordinary
  // message.
  for (const auto& [msg, want] : goal) {
    auto g = base();
    g.user_request = msg;
    EXPECT_EQ(tarn_engine::agent::offers_tool(tools::run_tool_list(g), "update_goal"), want) << msg;
  }
  auto active = base();
  // The request is still "Build it", which has neither prefix, so the flag alone must bring the
  // tool.
  active.goal_active = true;
  EXPECT_TRUE(tarn_engine::agent::offers_tool(tools::run_tool_list(active), "update_goal"));

  // Permissions never add a command tool to a run without commands.
  auto no_exec = base();
  no_exec.allow_exec = false;
  no_exec.permissions = true;
  EXPECT_FALSE(tarn_engine::agent::offers_tool(tools::run_tool_list(no_exec), "run_command"));
}

TEST(ToolLists, PlanModeAndSideChat) {
  auto plan = base();
  plan.user_request = "Plan mode: think first";
  // A projects folder and an active goal would add name_project and update_goal to a normal run.
  // Setting both shows that plan mode removes them along with the editing, command and sub-agent
  // tools, while the symbol tools and update_todos stay.
  plan.projects_dir = true;
  plan.goal_active = true;
  EXPECT_EQ(names(tools::run_tool_list(plan)),
            (std::vector<std::string>{"list_files", "read_file", "search", "read_symbol", "find_references",
                                      "update_todos", "web_search", "web_read", "github_repo", "ask_user",
                                      "finish", "read_skill"}));
  auto lower = plan;
  // The prefix is matched with its capital. In lower case the turn is a normal one and editing is
  // offered.
  lower.user_request = "plan mode: think first";
  EXPECT_TRUE(tarn_engine::agent::offers_tool(tools::run_tool_list(lower), "edit_file"));

  auto side = base();
  side.side_chat = true;
  side.memory_saving = true;
  const std::vector<std::string> side_names = {"list_files",      "read_file",  "search",    "read_symbol",
                                               "find_references", "web_search", "web_read",  "github_repo",
                                               "ask_user",        "finish",     "read_skill"};
  // Compared with plan mode, a side chat also loses update_todos. The second check adds the
  // plan-mode prefix and expects the same list, so the prefix neither removes more nor brings
  // update_todos back.
  EXPECT_EQ(names(tools::run_tool_list(side)), side_names);
  side.user_request = "Plan mode: look";
  EXPECT_EQ(names(tools::run_tool_list(side)), side_names);
}

TEST(ToolLists, SubAgents) {
  // A worker can change files but gets no web or command tools, and it ends with answer where a
  // main run has finish.
  EXPECT_EQ(names(tarn_engine::agent::workers::worker_tools()),
            (std::vector<std::string>{"list_files", "read_file", "search", "edit_file", "write_file",
                                      "delete_file", "answer"}));
  EXPECT_EQ(names(tarn_engine::agent::research::helper_tools(false)),
            (std::vector<std::string>{"list_files", "read_file", "search", "answer"}));
  // The flag adds the two web tools in front of answer, which stays last; the checks below rely on
  // that when they take back().
  EXPECT_EQ(
      names(tarn_engine::agent::research::helper_tools(true)),
      (std::vector<std::string>{"list_files", "read_file", "search", "web_search", "web_read", "answer"}));
  // Text is compared, so the keys stand in alphabetical order, as nlohmann::json writes them.
  EXPECT_EQ(
      tarn_engine::agent::workers::worker_tools().back().dump(),
      R"({"function":{"description":"Say what you changed and stop.","name":"answer","parameters":)"
      R"({"additionalProperties":false,"properties":{"answer":{"type":"string"}},"required":["answer"],)"
      R"("type":"object"}},"type":"function"})");
  EXPECT_EQ(tarn_engine::agent::research::helper_tools(false).back()["function"]["description"],
            "Give your answer and stop.");
}

TEST(ToolLists, OffersTool) {
  using tarn_engine::agent::offers_tool;
  // The entries without a name and with a number as name stand before the good one, so the search
  // has to step over them without throwing or stopping.
  const json list =
      json::parse(R"([{"function":{}},{"function":{"name":5}},{"type":"function","function":{"name":"a"}}])");
  EXPECT_TRUE(offers_tool(list, "a"));
  EXPECT_FALSE(offers_tool(list, "b"));
  // The number 5 must not be taken for the text "5".
  EXPECT_FALSE(offers_tool(json::parse(R"([{"function":{}},{"function":{"name":5}}])"), "5"));
  EXPECT_FALSE(offers_tool(json::array(), "a"));
  // A lone definition that is not wrapped in an array offers nothing, even under the right name.
  EXPECT_FALSE(offers_tool(json::parse(R"({"function":{"name":"a"}})"), "a"));
}

}  // namespace
}  // namespace catalogue_test
