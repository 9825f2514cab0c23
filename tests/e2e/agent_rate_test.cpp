// "agent.rate" through the real binary over a stored run: rating, re-rating
// and clearing an answer, the cleaning of reasons and note with their limits,
// items that are not answers, and a locked database (BUSY, nothing stored).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_rate_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;

// Rates the items of a stored run through the engine and checks each outcome twice, in the reply
// and in the row kept in the meta table. The fixture makes the workspace and task through the API,
// then stops the engine, inserts a finished run with its conversation and starts it again. From
// there rate() goes through the engine, while stored() opens the database file itself; both work
// on the one task in task_.
class AgentRateE2E : public tarn_test::CoreFixture {
 protected:
  AgentRateE2E() : CoreFixture("tarn-e2e-rate") {}
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    start();
    ws_ = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    json task =
        ok("task.create", {{"workspace_id", ws_}, {"user_request", "seed"}, {"client_command_id", "seed"}});
    // The rows go in while the engine is down, so the second start() finds a run that had already
    // ended when it opens the database.
    stop();
    const std::string id = task["task_id"];
    // Seqs 1, 9 and 10 are the assistant items that the tests rate or clear. The gap from 4 to 8
    // is wanted: it gives a seq that has no item at all.
    sql("INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
        "allow_exec, state, "
        "created_at_ms, updated_at_ms, thread_id) VALUES ('" +
        id +
        "', 'openrouter', 'e', 'm', 1, 'node', 1, "
        "'SUCCEEDED', 1, 1, '" +
        id +
        "');"
        "INSERT INTO conversation_items (task_id, seq, item, at_ms) VALUES "
        "('" +
        id +
        "', 0, '{\"role\":\"user\",\"text\":\"hi\"}', 1),"
        "('" +
        id +
        "', 1, '{\"role\":\"assistant\",\"text\":\"a\",\"tool_calls\":[]}', 1),"
        "('" +
        id +
        "', 2, '{\"role\":\"tool\",\"call_id\":\"c\",\"name\":\"n\",\"ok\":true,\"content\":\"x\"}', 1),"
        "('" +
        id +
        "', 3, 'not json', 1),"
        "('" +
        id +
        "', 9, '{\"role\":\"assistant\",\"text\":\"b\",\"tool_calls\":[]}', 1),"
        "('" +
        id + "', 10, '{\"role\":\"assistant\",\"text\":\"c\",\"tool_calls\":[]}', 1);");
    task_ = id;
    start();
  }
  // The stored value of a rating, or "" when there is none.
  std::string stored(int seq) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr);
    // One row per answer: seq 1 is kept under "answer_rating:", the task id and ":1".
    const std::string key = "answer_rating:" + task_ + ":" + std::to_string(seq);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    // The text belongs to the statement, so it is copied into `out` before the finalize below
    // frees it.
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  // Returns the whole reply, refusals included, so a test can look at "ok", "body" or "error".
  // Without `extra` no verdict is sent, which clears the rating.
  json rate(int seq, json extra = json::object()) {
    extra["task_id"] = task_;
    extra["seq"] = seq;
    return call("agent.rate", extra);
  }

  std::string ws_, task_;
};

TEST_F(AgentRateE2E, RatesRerratesAndClears) {
  // Trimming comes before the check for repeats: "  clear " becomes "clear", the next "clear" is
  // then dropped, and so is the empty reason. Two are left, in the order given.
  json first =
      rate(1, {{"verdict", "good"}, {"reasons", {"  clear ", "clear", "", "fast"}}, {"note", "   "}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  const json r = first["body"]["rating"];
  EXPECT_EQ(r["seq"], 1);
  EXPECT_EQ(r["verdict"], "good");
  EXPECT_EQ(r["reasons"], json({"clear", "fast"}));
  EXPECT_EQ(r["note"], "");
  // The time cannot be known beforehand, so only its type is checked here and its value goes into
  // the row expected below.
  ASSERT_TRUE(r["rated_at_ms"].is_string());
  // Stored compactly in declared order, the time as a quoted string.
  EXPECT_EQ(
      stored(1),
      "{\"seq\":1,\"verdict\":\"good\",\"reasons\":[\"clear\",\"fast\"],\"note\":\"\",\"rated_at_ms\":" +
          json(r["rated_at_ms"]).dump() + "}");

  // A second rating replaces the first under the same key; it needs no clearing in between.
  json again = rate(1, {{"verdict", "bad"}, {"note", " slow "}});
  EXPECT_EQ(again["body"]["rating"]["verdict"], "bad");
  EXPECT_EQ(again["body"]["rating"]["note"], "slow");
  EXPECT_EQ(json::parse(stored(1))["verdict"], "bad");

  json cleared = rate(1);
  ASSERT_EQ(cleared["ok"], true);
  EXPECT_EQ(cleared["body"], json({{"rating", nullptr}}));
  EXPECT_EQ(stored(1), "");
  // Clearing what is not there succeeds too, whatever the reasons say.
  EXPECT_EQ(rate(9, {{"verdict", nullptr}, {"reasons", json::array({std::string(200, 'x')})}})["body"],
            json({{"rating", nullptr}}));
}

TEST_F(AgentRateE2E, RefusesWhatCannotBeRated) {
  // In turn the user's message, a tool result, text that is not JSON and a seq without a row: the
  // refusal is the same for each.
  for (int seq : {0, 2, 3, 4}) {
    json e = rate(seq, {{"verdict", "good"}})["error"];
    EXPECT_EQ(e["code"], "INVALID_REQUEST") << seq;
    EXPECT_EQ(e["message"], "only an answer of the turn can be rated") << seq;
    EXPECT_EQ(e["retry_class"], "NEVER");
  }
  EXPECT_EQ(err("agent.rate", {{"task_id", "task_none"}, {"seq", 1}, {"verdict", "good"}})["message"],
            "unknown agent run");

  // Nine different reasons are one more than the limit of eight.
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back("r" + std::to_string(i));
  EXPECT_EQ(rate(1, {{"verdict", "good"}, {"reasons", nine}})["error"]["message"],
            "too many or too long reasons");
  // Nine are sent here too, but " r3 " trims to a repeat of "r3". Eight remain and pass, so the
  // limit counts the cleaned list.
  json eight_and_repeat = json::array();
  for (int i = 0; i < 8; ++i) eight_and_repeat.push_back("r" + std::to_string(i));
  eight_and_repeat.push_back(" r3 ");
  EXPECT_EQ(rate(1, {{"verdict", "good"}, {"reasons", eight_and_repeat}})["body"]["rating"]["reasons"].size(),
            8u);

  // Each of these characters takes two bytes in UTF-8. Eighty of them, 160 bytes, pass and one
  // more letter is refused; a limit of 80 bytes would refuse both.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\u00e9";
  EXPECT_EQ(rate(1, {{"verdict", "good"}, {"reasons", {wide}}})["ok"], true);
  EXPECT_EQ(rate(1, {{"verdict", "good"}, {"reasons", {wide + "e"}}})["error"]["message"],
            "too many or too long reasons");
  EXPECT_EQ(rate(1, {{"verdict", "good"}, {"note", std::string(2001, 'n')}})["error"]["message"],
            "the note is too long");
  // 2004 bytes are sent and pass, since the blanks are trimmed before the length is measured; the
  // stored note has 2000.
  EXPECT_EQ(rate(1, {{"verdict", "good"}, {"note", "  " + std::string(2000, 'n') + "  "}})["ok"], true);
  // A failed rating left the earlier one in place.
  EXPECT_EQ(json::parse(stored(1))["note"].get<std::string>().size(), 2000u);
}

TEST_F(AgentRateE2E, LockedDatabaseIsBusyAndStoresNothing) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
  // The engine may be writing as the test takes the lock: wait for it.
  sqlite3_busy_timeout(h, 60'000);
  // Holds the write lock until the ROLLBACK, so the engine has to answer the rating while it
  // cannot write.
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  json e = rate(10, {{"verdict", "good"}})["error"];
  // The lock goes before the checks, because the last one rates again and needs to write.
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(e["code"], "BUSY") << e.dump();
  EXPECT_EQ(e["retry_class"], "AFTER_BACKOFF");
  EXPECT_EQ(stored(10), "");
  // The same request now succeeds, so the refusal came from the lock and not from item 10.
  EXPECT_EQ(rate(10, {{"verdict", "good"}})["ok"], true);
}

}  // namespace
}  // namespace agent_rate_test
