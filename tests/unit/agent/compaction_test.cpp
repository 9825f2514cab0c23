// Compaction in a running engine against the scripted provider: a long run
// folds its early turns and sends the summary, and the cases where nothing is
// folded, the hand-off fails or the row cannot be stored.

#include "tarn-engine/src/agent/turns/compaction.hpp"

#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace compaction_test {
namespace {

using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ToolItem;
using tarn_domain::api::UserItem;

// A model whose context is 4,000 tokens: compaction starts at 2,400.
Reply small_context() {
  return Reply::json(200,
                     json({{"data",
                            {{"endpoints", json::array({{{"supported_parameters", json::array({"tools"})},
                                                         {"context_length", 4000},
                                                         {"max_completion_tokens", 64000}}})}}}})
                         .dump());
}

std::vector<json> chat_requests(const tarn_test::ScriptedProvider& provider) {
  std::vector<json> out;
  for (const auto& r : provider.requests())
    if (r.target == "/chat/completions") out.push_back(json::parse(r.body));
  return out;
}

std::string content_text(const json& message) {
  if (message["content"].is_string()) return message["content"];
  std::string out;
  for (const auto& part : message["content"])
    if (part.contains("text")) out += part["text"].get<std::string>();
  return out;
}

TEST_F(TurnTest, ALongRunFoldsItsEarlyTurnsAndSendsTheSummary) {
  provider_.on(std::string("/models/") + MODEL + "/endpoints", small_context());
  std::vector<Reply> replies;
  replies.push_back(
      answer({call("c1", "write_file", {{"path", "big.txt"}, {"content", std::string(6000, 'B')}}),
              finish("tool_calls", 10, 1, 0.0)}));
  for (int i = 2; i <= 9; ++i)
    replies.push_back(answer({call("c" + std::to_string(i), "write_file",
                                   {{"path", "f" + std::to_string(i) + ".txt"}, {"content", "x"}}),
                              finish("tool_calls", 10, 1, 0.0)}));
  // The hand-off, then the final answer (repeated after the audit).
  replies.push_back(
      answer({call("h1", "handoff", {{"notes", "- goal: many files"}}), finish("tool_calls", 50, 5, 0.0)}));
  replies.push_back(answer({say("Done."), finish("stop", 10, 1, 0.0)}));
  provider_.on("/chat/completions", replies);

  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "UNVERIFIED") << reason;
  const std::string where = " WHERE task_id = '" + running_ + "'";

  // One row: made at turn 10, folding items 1 and 2 (the first answer is item 3).
  ASSERT_EQ(count("SELECT count(*) FROM compactions" + where), 1);
  EXPECT_EQ(
      text("SELECT epoch || '/' || turn || '/' || covers_from || '/' || covers_to FROM compactions" + where),
      "1/10/1/3");
  const std::string summary = text("SELECT summary FROM compactions" + where);
  EXPECT_TRUE(summary.starts_with(
      "Summary of earlier work, written by the app from its records (compaction 1; covers "
      "conversation items 1–3; at turn 10)."))
      << summary;
  EXPECT_NE(summary.find("  - write_file {\"content\":\"BBBB"), std::string::npos) << summary;
  EXPECT_NE(summary.find("- Files changed so far (against the starting snapshot):\n  - big.txt (added)\n  - "
                         "f2.txt (added)\n"),
            std::string::npos)
      << summary;
  EXPECT_TRUE(
      summary.ends_with("(its own account; the records above are authoritative):\n- goal: many files\n"))
      << summary;
  // The run's delivery contract is restated for the model that continues.
  EXPECT_NE(
      summary.find("\nCore-owned delivery contract: build and real tests must pass. Environment failures are "
                   "UNVERIFIED, never success.\n\nEarlier turns were replaced"),
      std::string::npos)
      << summary;
  EXPECT_EQ(text("SELECT tree_digest FROM compactions" + where).size(), 64u);

  // Receipts: nine turns, the hand-off's own, then the turns after it.
  auto o = outcomes();
  ASSERT_EQ(o.size(), 12u) << ::testing::PrintToString(o);
  EXPECT_EQ(o[9], "OK (compaction handoff)");
  // The stored conversation keeps every item.
  EXPECT_EQ(count("SELECT count(*) FROM conversation_items" + where), 22);
  // The hand-off emits no deltas of its own: no text of it reaches the events.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE payload LIKE '%many files%'"), 0);

  auto chats = chat_requests(provider_);
  ASSERT_EQ(chats.size(), 12u);
  // The hand-off request: its tool, 2,000 tokens, no reasoning setting, the transcript.
  const json& h = chats[9];
  EXPECT_EQ(h["tools"].size(), 1u);
  EXPECT_EQ(h["tools"][0]["function"]["name"], "handoff");
  EXPECT_EQ(h["tool_choice"], "auto");
  EXPECT_EQ(h["max_tokens"], 2000);
  EXPECT_FALSE(h.contains("reasoning"));
  ASSERT_EQ(h["messages"].size(), 2u);
  EXPECT_EQ(h["messages"][0]["role"], "system");
  EXPECT_TRUE(
      content_text(h["messages"][1]).starts_with("User: add two files\n\n---\nTask context from the app:"))
      << h["messages"][1];
  EXPECT_NE(content_text(h["messages"][1]).find("\nAgent called write_file("), std::string::npos)
      << h["messages"][1];
  // The turn after it: the request carries the summary, then item 3 on; the big write is gone.
  const json& next = chats[10];
  EXPECT_TRUE(
      content_text(next["messages"][1]).starts_with("add two files\n\n---\nTask context from the app:"))
      << next["messages"][1];
  EXPECT_NE(content_text(next["messages"][1]).find("\n\n---\nSummary of earlier work"), std::string::npos)
      << next["messages"][1];
  EXPECT_EQ(next["messages"][2]["role"], "assistant");
  EXPECT_EQ(next["messages"][2]["tool_calls"][0]["id"], "c2");
  EXPECT_EQ(next.dump().find(std::string(600, 'B')), std::string::npos);
  EXPECT_NE(chats[8].dump().find(std::string(600, 'B')), std::string::npos);
}

// maybe_compact called directly on a Work of the test's making.
class CompactionCases : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    provider_.on("/chat/completions", answer({say("Done."), finish("stop", 1, 1, 0.0)}));
    run_to_end();
    ctx_.task_id = running_;
    ctx_.binding.provider = "openrouter";
    ctx_.binding.model_id = MODEL;
    ctx_.binding.context_length = 4000;
    ctx_.access_key = "sk-or-test";
    ctx_.system_prompt = "S";
    auto client = engine_->credentials().provider_client();
    ASSERT_TRUE(client);
    ctx_.client = std::make_shared<const tarn_engine::provider::Client>(std::move(*client));
    calls_before_ = outcomes().size();
  }
  // The request, then answer/result pairs; `big` is the item holding 8,000 bytes.
  static std::vector<ConversationItem> long_run(std::size_t n, std::size_t big) {
    std::vector<ConversationItem> items{UserItem{"the request"}};
    for (std::size_t i = 1; i < n; ++i) {
      const std::string id = "c" + std::to_string(i);
      if (i % 2 == 1)
        items.push_back(AssistantItem{"", {{id, "read_file", "{}"}}, std::nullopt});
      else
        items.push_back(ToolItem{"c" + std::to_string(i - 1), "read_file", true,
                                 i == big ? std::string(8000, 'z') : "ok " + id});
    }
    return items;
  }
  Result<void> compact(Work& work) { return run(tarn_engine::agent::maybe_compact(*engine_, ctx_, work)); }
  std::int64_t rows() { return count("SELECT count(*) FROM compactions WHERE task_id = '" + running_ + "'"); }
  std::vector<std::string> new_outcomes() {
    auto o = outcomes();
    return {o.begin() + static_cast<std::ptrdiff_t>(calls_before_), o.end()};
  }

  RunCtx ctx_;
  std::size_t calls_before_ = 0;
};

TEST_F(CompactionCases, NothingIsFoldedWhenItDoesNotPay) {
  struct Case {
    const char* name;
    std::size_t items, big;
    std::optional<tarn_engine::agent::CompactionState> current;
  };
  const std::vector<Case> cases = {
      // Whatever its size, 17 items are never folded.
      {"seventeen items", 17, 2, std::nullopt},
      // Small: under the threshold.
      {"under the threshold", 19, 0, std::nullopt},
      // The newest split (19) is not beyond what is folded already (20).
      {"split not beyond the current", 36, 30, tarn_engine::agent::CompactionState{"SUMMARY", 20, 1}},
      // Folding one more item makes the request larger, not smaller.
      {"not four fifths", 36, 30, tarn_engine::agent::CompactionState{"SUMMARY", 17, 1}},
  };
  for (const auto& c : cases) {
    Work work;
    work.items = long_run(c.items, c.big);
    work.compaction = c.current;
    ASSERT_TRUE(compact(work)) << c.name;
    EXPECT_EQ(rows(), 0) << c.name;
    EXPECT_EQ(work.compaction.has_value(), c.current.has_value()) << c.name;
    if (c.current) {
      EXPECT_EQ(work.compaction->covers_to, c.current->covers_to) << c.name;
    }
  }
  // No hand-off was asked for.
  EXPECT_TRUE(new_outcomes().empty());
}

TEST_F(CompactionCases, AFailedOrCancelledHandOffLeavesTheSummaryWithoutNotes) {
  provider_.on("/chat/completions", Reply::json(500, R"({"error":{"message":"boom"}})"));
  Work work;
  work.items = long_run(19, 2);
  ASSERT_TRUE(compact(work));
  ASSERT_EQ(rows(), 1);
  ASSERT_TRUE(work.compaction);
  EXPECT_EQ(work.compaction->covers_to, 3u);
  EXPECT_EQ(work.compaction->epoch, 1);
  EXPECT_EQ(work.compaction->summary.find("Handoff notes"), std::string::npos);
  EXPECT_EQ(work.compaction->summary, text("SELECT summary FROM compactions WHERE epoch = 1"));
  auto o = new_outcomes();
  ASSERT_EQ(o.size(), 1u);  // never retried
  EXPECT_TRUE(o[0].starts_with("ERROR (compaction handoff): ")) << o[0];

  // The next epoch, with the run cancelled: the row is still stored.
  work.items = long_run(23, 6);
  ctx_.cancel.cancel();
  ASSERT_TRUE(compact(work));
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(work.compaction->epoch, 2);
  EXPECT_EQ(work.compaction->covers_to, 7u);
  EXPECT_NE(work.compaction->summary.find("(compaction 2; covers conversation items 1–7;"),
            std::string::npos);
  EXPECT_EQ(new_outcomes().back(), "CANCELLED (compaction handoff)");
}

TEST_F(CompactionCases, ARefusedInsertFailsTheCallAndKeepsTheOldCompaction) {
  provider_.on("/chat/completions", answer({say("- notes"), finish("stop", 1, 1, 0.0)}));
  sql("CREATE TRIGGER no_compactions BEFORE INSERT ON compactions BEGIN SELECT RAISE(ABORT, 'refused by "
      "test'); END;");
  Work work;
  work.items = long_run(19, 2);
  auto done = compact(work);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("refused by test"), std::string::npos) << done.error().message;
  EXPECT_FALSE(work.compaction);
  // The hand-off itself was settled before.
  EXPECT_EQ(new_outcomes(), (std::vector<std::string>{"OK (compaction handoff)"}));
}

}  // namespace
}  // namespace compaction_test
}  // namespace turn_test
