// The pure steps of compaction: threshold, split, the conversation sent, the
// summary's parts, the transcript and the hand-off notes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/turns/compaction.hpp"
#include "tarn-engine/src/agent/turns/loop_texts.hpp"

namespace compaction_rules_test {
namespace {

using namespace tarn_engine::agent;
using tarn_domain::api::AgentToolCallItem;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ToolItem;
using tarn_domain::api::UserItem;

ConversationItem user(std::string t) { return UserItem{std::move(t)}; }
ConversationItem said(std::string t, std::vector<AgentToolCallItem> calls = {}) {
  return AssistantItem{std::move(t), std::move(calls), std::nullopt};
}
ConversationItem result(std::string id, std::string name, bool ok, std::string content) {
  return ToolItem{std::move(id), std::move(name), ok, std::move(content)};
}

TEST(Compaction, ThresholdTable) {
  struct Case {
    std::optional<std::uint64_t> length;
    bool caching;
    std::uint64_t want;
  };
  // The rows fit 60% of the context length, at most 140,000, with caching, and 50%, at most
  // 64,000, without. An unknown length counts as 128,000: 60% of it is 76,800. A length of 0 gives
  // 0.
  for (const auto& c : {Case{200'000, true, 120'000}, Case{200'000, false, 64'000},
                        Case{std::nullopt, true, 76'800}, Case{std::nullopt, false, 64'000},
                        Case{1'000'000, true, 140'000}, Case{4'000, false, 2'000}, Case{0, true, 0}})
    EXPECT_EQ(compaction_threshold(c.length, c.caching), c.want) << c.length.value_or(0) << " " << c.caching;
}

TEST(Compaction, CutAndTranscript) {
  // Blanks at the ends are trimmed before counting, and the marker is added only if something was
  // cut: three characters of "abc" fit exactly and get none.
  EXPECT_EQ(compact::cut("  abc  ", 2), "ab…");
  EXPECT_EQ(compact::cut("  abc  ", 3), "abc");
  // Characters, not bytes.
  EXPECT_EQ(compact::cut("ééé", 2), "éé…");

  // The assistant item with blank text but one call yields only the call's line, with no empty
  // "Agent:" line. The 700-character result is there to go over the 600-character limit for
  // results.
  std::vector<ConversationItem> items = {user("make it"),
                                         said("  ", {{"c1", "write_file", R"({"path":"a"})"}}),
                                         result("c1", "write_file", true, "created a"), said("Done."),
                                         result("c2", "run_command", false, std::string(700, 'x'))};
  const std::string whole = compact::transcript_text(items, 100'000);
  EXPECT_EQ(whole.substr(0, whole.find("Result of run_command")),
            "User: make it\nAgent called write_file({\"path\":\"a\"})\nResult of write_file (ok): created "
            "a\nAgent: Done.\n");
  EXPECT_TRUE(whole.ends_with("Result of run_command (error): " + std::string(600, 'x') + "…"));

  // Over the maximum: the marker, then whole lines only (the last line is
  // 632 characters, the one before it 12).
  const std::string cut = compact::transcript_text(items, 640);
  EXPECT_TRUE(cut.starts_with("[earlier turns omitted]\nResult of run_command (error): "))
      << cut.substr(0, 80);
  // Line ends count: 632 and 12 make exactly 644, but the line feed between them is one more, so
  // the second line does not fit.
  EXPECT_EQ(compact::transcript_text(items, 644).find("Agent: Done."), std::string::npos);
  // Now both lines fit with 645 characters. The 36-character write_file result before them would
  // bring the total, with line feeds, to 682, so it is left out.
  const std::string more = compact::transcript_text(items, 680);
  EXPECT_TRUE(more.starts_with("[earlier turns omitted]\nAgent: Done.\n")) << more.substr(0, 60);
}

TEST(Compaction, SplitAndWireItems) {
  // 30 items, the only assistant item at or below index 14 is item 10.
  std::vector<ConversationItem> items;
  for (int i = 0; i < 30; ++i)
    items.push_back(i == 10 || i > 14 ? said("a" + std::to_string(i)) : user("u" + std::to_string(i)));
  // Keeping the last 16 of 30 items puts the latest split at index 14; the search then goes back
  // over the user items 14 to 11 and stops at the assistant item 10.
  EXPECT_EQ(compact::split_point(items, 16), 10u);
  // Too few items, or no assistant item in range.
  std::vector<ConversationItem> seventeen(17, said("x"));
  EXPECT_EQ(compact::split_point(seventeen, 16), std::nullopt);
  std::vector<ConversationItem> users(30, user("u"));
  EXPECT_EQ(compact::split_point(users, 16), std::nullopt);

  CompactionState state{"SUMMARY", 10, 1};
  auto sent = compact::wire_items(items, state);
  // That is the rewritten first item plus items 10 to 29. Items 1 to 9 are dropped, and the
  // summary is added to the first user text, so the original request stays word for word.
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(std::get<UserItem>(sent[0]).text, "u0\n\n---\nSUMMARY");
  EXPECT_EQ(std::get<AssistantItem>(sent[1]).text, "a10");
  // Past the end: only the rewritten first item.
  state.covers_to = 40;
  // The covered count is larger than the 30 items, so it has to be limited to the list's length;
  // nothing may be read past its end.
  EXPECT_EQ(compact::wire_items(items, state).size(), 1u);
  // No compaction, or a first item that is no user item: unchanged.
  EXPECT_EQ(compact::wire_items(items, std::nullopt), items);
  std::vector<ConversationItem> answer_first = {said("a"), user("b"), said("c")};
  EXPECT_EQ(compact::wire_items(answer_first, state), answer_first);
}

TEST(Compaction, SummaryParts) {
  compact::Facts facts;
  // The summary shows only the first 16 of these 64 characters.
  facts.tree_digest = std::string(64, 'd');
  // Seven covered items are indexes 0 to 6, which the summary counts from one as "1–7". The item
  // at index 7 is outside.
  facts.covers_to = 7;
  facts.epoch = 2;
  facts.turn = 9;
  facts.repairs = 1;
  facts.last_verification = "`npm test` → FAILED (exit 1)";
  facts.guidance = "\nCore-owned delivery contract: the guidance.\n";
  // The list stops after 100 files, so f99 is the last one named, and f100 and f101 appear only in
  // "2 more".
  for (int i = 0; i < 102; ++i) facts.changed.emplace_back("f" + std::to_string(i), "added");

  // Only c1 has a result among the items, so the other covered calls must be listed as having
  // none. Two user items hold the engine's own texts, which must not pass for the user's words.
  std::vector<ConversationItem> items = {
      user("the request"),
      said("", {{"c1", "run_command", R"({"command":"npm test"})"},
                {"c2", "update_todos", R"({"todos":["old"]})"}}),
      result("c1", "run_command", false, "1 failing"),
      user("Verification failed: the tests fail"),
      user("Please keep Verification failed: wording"),
      user(std::string(COMPLETION_AUDIT)),
      said("", {{"c3", "web_playtest", "{}"}}),
      // Not covered: after the split.
      said("", {{"c4", "update_todos", R"({"todos":["newest"]})"}}),
  };
  // The call c4 lies past the split, so it has no tool line, yet its step plan is the one shown:
  // the plan is looked up in the whole list, not just in the covered part.
  const std::string text = compact::folded_text(facts, items, 7);
  EXPECT_TRUE(
      text.starts_with("Summary of earlier work, written by the app from its records (compaction 2; covers "
                       "conversation items 1–7; at turn 9)."))
      << text;
  EXPECT_NE(text.find("- Workspace state: tree digest dddddddddddddddd\n"), std::string::npos);
  EXPECT_NE(text.find("  - f99 (added)\n  - … 2 more\n"), std::string::npos);
  EXPECT_EQ(text.find("f100"), std::string::npos);
  EXPECT_NE(text.find("- Repairs so far: 1\n- Last verification: `npm test` → FAILED (exit 1)\n"),
            std::string::npos);
  EXPECT_NE(
      text.find(
          "  - run_command {\"command\":\"npm test\"} → error\n  - update_todos {\"todos\":[\"old\"]} → no "
          "result\n  - web_playtest {} → no result\n"),
      std::string::npos)
      << text;
  // The user's own words only: not the engine's verification or audit texts.
  EXPECT_NE(text.find("(verbatim):\nPlease keep Verification failed: wording\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Verification failed: the tests"), std::string::npos);
  EXPECT_EQ(text.find("This check comes only once"), std::string::npos);
  // The newest step plan of the whole conversation.
  // Then the run's delivery contract, before the closing instructions.
  EXPECT_NE(text.find("(core tool ledger): {\"todos\":[\"newest\"]}\n\nCore-owned delivery contract: the "
                      "guidance.\n\nEarlier turns were replaced by this summary."),
            std::string::npos)
      << text;
  EXPECT_TRUE(
      text.ends_with("(historical; check source/build freshness):\nHistorical run_command receipt c1 (tool "
                     "ok=false):\n1 failing"))
      << text;
}

TEST(Compaction, ToolLinesAndReceipts) {
  std::string e130;
  for (int i = 0; i < 130; ++i) e130 += "é";
  // The results come in the opposite order to the calls, so they have to be matched by call id and
  // not by position. The results g and n belong to no call in the list.
  std::vector<ConversationItem> items = {
      said("", {{"a", "read_file", e130}, {"b", "run_command", "{}"}}),
      result("b", "run_command", true, "old run"),
      result("a", "read_file", true, "x"),
      result("g", "game_playtest", true, "game"),
      result("n", "run_command", false, "new run"),
  };
  auto lines = compact::tool_lines(items);
  // There is one line for each call, so a result without a call adds none.
  ASSERT_EQ(lines.size(), 2u);
  std::string e120;
  for (int i = 0; i < 120; ++i) e120 += "é";
  // 120 characters of the arguments, no marker; the first result of the call decides.
  EXPECT_EQ(lines[0], "read_file " + e120 + " → ok");
  EXPECT_EQ(lines[1], "run_command {} → ok");
  // Only the newest result of each checking tool is kept: "new run" replaces "old run". The
  // read_file result is no check and is left out.
  EXPECT_EQ(
      compact::verification_context(items),
      "Historical game_playtest receipt g (tool ok=true):\ngame\nHistorical run_command receipt n (tool "
      "ok=false):\nnew run");
  EXPECT_EQ(compact::verification_context({}), "");
}

TEST(Compaction, HandoffNotesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<AgentToolCallItem> calls;
    std::optional<std::string> want;
  };
  // The first call named exactly "handoff" decides. If its notes are a string they are used, even
  // when blank, and blank notes give none; otherwise the answer's text is used. Either way the
  // result is trimmed, and 6,001 characters become 6,000 and the marker.
  const std::vector<Case> cases = {
      {"notes of the call", "ignored", {{"h", "handoff", R"({"notes":"  - goal: x  "})"}}, "- goal: x"},
      {"arguments not JSON: the text", " the text ", {{"h", "handoff", "not json"}}, "the text"},
      {"blank notes: none, no fallback", "the text", {{"h", "handoff", R"({"notes":"   "})"}}, std::nullopt},
      {"notes not a string: the text", "the text", {{"h", "handoff", R"({"notes":3})"}}, "the text"},
      {"no handoff call: the text", "the text", {{"x", "Handoff", R"({"notes":"n"})"}}, "the text"},
      {"first handoff call counts",
       "t",
       {{"a", "handoff", R"({"notes":"one"})"}, {"b", "handoff", R"({"notes":"two"})"}},
       "one"},
      {"blank answer", "  \n", {}, std::nullopt},
      {"cut to 6000", std::string(6001, 'n'), {}, std::string(6000, 'n') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact::handoff_notes(c.text, c.calls), c.want) << c.name;

  const auto tools = compact::handoff_tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["function"]["name"], "handoff");
  // The schema requires notes and allows no other field, which matches what handoff_notes reads
  // from the call.
  EXPECT_EQ(tools[0]["function"]["parameters"]["required"], nlohmann::json::array({"notes"}));
  EXPECT_EQ(tools[0]["function"]["parameters"]["additionalProperties"], false);
  // The section brings its own line feed at both ends, so it can be added to other text without
  // running into it.
  EXPECT_TRUE(compact::handoff_section("N").starts_with("\nHandoff notes the model wrote"));
  EXPECT_TRUE(compact::handoff_section("N").ends_with(":\nN\n"));
}

}  // namespace
}  // namespace compaction_rules_test
