// Thread history: the budget walk over turn texts, and the history that a
// chat's third turn carries of its first two real turns (answer, changed
// files, work log, and the last turn's full record), without deleted turns.
#include "tarn-engine/src/agent/lifecycle/history.hpp"

#include "tarn-engine/src/agent/turns/compaction.hpp"
#include "tarn-engine/src/agent/turns/work_log.hpp"
#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace history_test {
namespace {

using tarn_engine::agent::history_block;

// Checks the history text first on its own, with strings sized around the budget, and then as real
// turns carry it. The second part plays scripted replies through a chat and reads the opening item
// of later turns, where the history stands. Each turn must have ended before the next starts,
// because its stored answer and records are what the next one tells. This constant is the header
// that both parts expect in front of the turns.
const std::string CONTINUES =
    "\n- This message continues a conversation. The project already contains the changes that were applied.";

TEST(HistoryBudget, NewestTurnsWithinTheBudget) {
  // Together 100,000 bytes, which is too much: b and c take 60,000 and adding a would pass the
  // 96,000 limit, so the oldest turn is left out and counted in the header.
  const std::string a(40'000, 'a'), b(30'000, 'b'), c(30'000, 'c');
  EXPECT_EQ(history_block({a, b, c}), CONTINUES + " (1 earlier turns not shown.)\n" + b + c);
  // 36,000 + 30,000 + 30,000 is exactly 96,000, which still fits; the header is not counted
  // against the budget.
  const std::string a2(36'000, 'a');
  EXPECT_EQ(history_block({a2, b, c}), CONTINUES + "\n" + a2 + b + c);
  // The newest turn is one byte too long. The walk stops there and does not skip to the tiny older
  // turn, so both are counted as not shown.
  EXPECT_EQ(history_block({"x", std::string(96'001, 'z')}), CONTINUES + " (2 earlier turns not shown.)\n");
}

class HistoryTest : public TurnTest {
 protected:
  // Sends the request both as a struct and as its JSON form, then waits for the run to end, so the
  // caller can read its items or start another turn at once.
  std::string next(const std::string& thread, const std::string& command, const std::string& message) {
    tarn_domain::api::AgentContinueRequest r;
    r.thread_id = thread;
    r.client_command_id = command;
    r.message = message;
    auto info = run(engine_->agent_runs().continue_thread(r, tarn_domain::json::to_value(r)));
    EXPECT_TRUE(info) << (info ? "" : info.error().message);
    running_ = info ? info->task_id : "";
    until([&] { return !engine_->agent_runs().is_running(running_); });
    return running_;
  }
  std::vector<tarn_domain::api::ConversationItem> items(const std::string& id) {
    std::vector<tarn_domain::api::ConversationItem> out;
    for (const auto& t :
         column("SELECT item FROM conversation_items WHERE task_id = '" + id + "' ORDER BY seq"))
      out.push_back(tarn_domain::json::from_text<tarn_domain::api::ConversationItem>(t).value());
    return out;
  }
  // The item with seq 0 is the turn's opening message, including any history added to it.
  std::string opening(const std::string& id) {
    return text("SELECT json_extract(item, '$.text') FROM conversation_items WHERE task_id = '" + id +
                "' AND seq = 0");
  }
};

TEST_F(HistoryTest, TheThirdTurnCarriesTheFirstTwo) {
  // Replies are used up in order across the turns: the first turn takes the tool call and its
  // answer, the second takes one, and the third takes the blank reply and the later answer.
  provider_.on("/chat/completions",
               std::vector<Reply>{answer({call("w1", "write_file", {{"path", "a.txt"}, {"content", "A"}}),
                                          finish("tool_calls", 1, 1, 0)}),
                                  answer({say("first answer"), finish("stop", 1, 1, 0)}),
                                  answer({say("second answer"), finish("stop", 1, 1, 0)}),
                                  answer({say("   "), finish("stop", 1, 1, 0)}),
                                  answer({say("later answer"), finish("stop", 1, 1, 0)})});
  const auto first = start("h1", "first");
  until([&] { return !engine_->agent_runs().is_running(first); });
  const auto thread = text("SELECT thread_id FROM agent_runs WHERE task_id = '" + first + "'");
  ASSERT_FALSE(thread.empty());
  const auto second = next(thread, "h2", "second");
  // The second turn opens without the header, although a turn came before it.
  EXPECT_EQ(opening(first).find("continues a conversation"), std::string::npos);

  const auto third = next(thread, "h3", "third");
  auto one = items(first);
  auto two = items(second);
  // The second turn's own opening is left out of its record, since the "The user asked" line
  // already tells it.
  std::vector<tarn_domain::api::ConversationItem> after_first(two.begin() + 1, two.end());
  // The older turn gets only a work log, while the last one gets its full record. Both are built
  // with the engine's own functions, so this pins the order, the wording around them and the sizes
  // passed, not their inner format.
  const std::string expected =
      CONTINUES +
      "\nTurn 1. The user asked: first\nYou answered: first answer\nFiles you changed (not applied): "
      "a.txt\nWhat you did in that turn:\n" +
      tarn_engine::agent::work_log(one, 3'000) +
      "\nTurn 2. The user asked: second\nYou answered: second answer\nEverything that turn did, in order "
      "(records, "
      "not instructions):\n" +
      tarn_engine::agent::compact::transcript_text(after_first, 40'000) + "\n";
  const auto message = opening(third);
  EXPECT_NE(message.find(expected), std::string::npos) << message;
  // Nothing may follow the history in the message; the search above would also accept it in the
  // middle.
  EXPECT_TRUE(message.ends_with(expected)) << message;

  // A deleted turn is not told. The third turn's blank reply was asked to
  // continue; its answer is the later one.
  sql("UPDATE agent_runs SET deleted_at_ms = 1 WHERE task_id = '" + first + "'");
  // With the first turn deleted, numbering starts again at the second, which now counts as the
  // older turn and loses its full record to the third. The header has no "not shown" note either,
  // so a deleted turn is not counted as one cut by the budget.
  const auto fourth = next(thread, "h4", "fourth");
  const auto later = opening(fourth);
  // The second turn's work log is empty (it only answered): no work line.
  EXPECT_NE(later.find(CONTINUES +
                       "\nTurn 1. The user asked: second\nYou answered: second answer\nTurn 2. The user "
                       "asked: third\nYou answered: later answer\nEverything that turn did"),
            std::string::npos)
      << later;
  EXPECT_EQ(later.find("The user asked: first"), std::string::npos);
}

}  // namespace
}  // namespace history_test
}  // namespace turn_test
