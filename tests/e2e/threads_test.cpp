// Run history and whole chats through the real binary, over rows a stopped
// core's database was given: "agent.transcript" (orders, mappings, ratings and
// memory, unreadable rows), "agent.delete_thread" (what goes, what stays),
// "agent.side_chats" and "agent.side_close", and side chats dropped at open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace threads_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;

// Each test begins with the core stopped and a database holding one workspace and one seed task.
// It adds its rows as SQL text, starts the core, and checks the outcome through requests or, where
// no reply shows it, by reading the database with scalar.
class ThreadsE2E : public tarn_test::CoreFixture {
 protected:
  ThreadsE2E() : CoreFixture("tarn-e2e-threads") {}
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    start();
    ws_ = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    // Kept for run_row, which copies the workspace_id and snapshot_id of this task into each task
    // it adds.
    seed_task_ =
        ok("task.create",
           {{"workspace_id", ws_}, {"user_request", "seed"}, {"client_command_id", "seed"}})["task_id"];
    // Left stopped so that a test can fill the database before the core opens it. Tests must call
    // start themselves before sending a request.
    stop();
  }
  std::string scalar(const std::string& query) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    std::string out = "<none>";
    // The text is copied into out before the finalize, because SQLite's pointer to it is not valid
    // afterwards.
    if (sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "<null>";
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  // A task and its run; options is SQL (NULL or a quoted text).
  std::string run_row(const std::string& id, const std::string& thread, long created,
                      const std::string& state, const std::string& options = "NULL") {
    // Returns two statements without running them, so the caller can join several into one
    // transaction. Both rows share the id and the creation time. The task is always COMPLETED;
    // state applies to the run alone. Values are joined in unescaped and must hold no single
    // quote.
    return "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
           "attempt_epoch, "
           "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) SELECT '" +
           id +
           "', workspace_id, "
           "snapshot_id, 'req " +
           id + "', 'COMPLETED', 1, 1, 'LOCAL', 'alpine:3', " + std::to_string(created) + ", " +
           std::to_string(created) + ", 0 FROM tasks WHERE id = '" + seed_task_ +
           "';"
           "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
           "allow_exec, "
           "state, created_at_ms, updated_at_ms, thread_id, run_options) VALUES ('" +
           id + "', 'openrouter', 'e', 'm', 1, 'node', 1, '" + state + "', " + std::to_string(created) +
           ", " + std::to_string(created) + ", '" + thread + "', " + options + ");";
  }
  // Puts seq in both the number and the note, so a rating can be told apart wherever it turns up.
  // The seq in the value need not match the one in its meta key: a12 gets rating(9) under key 1.
  static std::string rating(int seq) {
    return "{\"seq\":" + std::to_string(seq) + ",\"verdict\":\"good\",\"reasons\":[],\"note\":\"n" +
           std::to_string(seq) + "\",\"rated_at_ms\":\"1\"}";
  }
  // A manifest the core can read, with empty lists. The bare {} used later in the transcript test
  // is one it cannot.
  static std::string manifest() {
    return R"({"tree_digest":"d","index_version":"v","budget_tokens":4000,"estimated_tokens":10,)"
           R"("estimate_method":"HEURISTIC","segments":[],"omitted":[],"map_lines":0})";
  }

  std::string ws_, seed_task_;
};

TEST_F(ThreadsE2E, TranscriptGathersEveryRecordInItsOrder) {
  // a1 gets every kind of record and "empty" gets none. The id a12 starts with a1, so a lookup by
  // key prefix that forgets the closing colon would mix the two runs' ratings.
  std::string seed = "BEGIN;" + run_row("a1", "th1", 10, "SUCCEEDED") +
                     run_row("a12", "th2", 11, "SUCCEEDED") + run_row("empty", "th3", 12, "SUCCEEDED");
  seed +=
      R"(INSERT INTO conversation_items VALUES ('a1', 1, '{"role":"assistant","text":"done","tool_calls":[]}', 2);)";
  // Stored after item 1, so the reply is in order only if it sorts by sequence number and not by
  // insertion. The manifests, compactions, signals and attachments below are also stored in
  // reverse.
  seed += R"(INSERT INTO conversation_items VALUES ('a1', 0, '{"role":"user","text":"fix it"}', 1);)";
  // Two checks started at the same moment keep their order of recording; an
  // unknown kind reads verify, an unknown outcome FAILED, unreadable tallies none.
  seed +=
      "INSERT INTO checks (id, task_id, attempt_epoch, kind, candidate_digest, environment_digest, command, "
      "outcome, exit_code, output_truncated, source_changed, note, started_at_ms, ended_at_ms, tests) VALUES "
      "('ck2', 'a1', 1, 'odd', 'c', 'e', 'make', 'WEIRD', NULL, 1, 0, NULL, 50, 60, 'not a summary'),"
      "('ck1', 'a1', 1, 'baseline', 'c', 'e', 'pytest', 'PASSED', 0, 0, 1, 'fine', 50, 70, NULL),"
      "('ck0', 'a1', 2, 'targeted', 'c', 'e', 'pytest', 'TIMED_OUT', NULL, 0, 0, NULL, 40, 45, NULL);";
  seed += "INSERT INTO context_manifests VALUES ('a1', 1, 2, 'turn', '" + manifest() +
          "', 9, NULL),"
          "('a1', 0, 0, 'initial', '" +
          manifest() + "', NULL, NULL);";
  seed +=
      "INSERT INTO compactions VALUES ('a1', 2, 5, 0, 4, 'dg2', 's2', 1), ('a1', 1, 3, 0, 2, 'dg1', 's1', "
      "1);";
  // j2 is stored first but created later, at 20 against 10, so j1 must lead the list. Its NULL
  // columns must come back as null, not as zero or an empty string.
  seed +=
      "INSERT INTO jev_signals (id, task_id, decision, outcome, answer, confidence, needs_run, baseline, "
      "latency_ms, created_at_ms) VALUES ('j2', 'a1', 'intent', 'OK', 'code', 0.5, 0.25, 'code', 7, 20),"
      "('j1', 'a1', 'intent', 'TIMEOUT', NULL, NULL, NULL, 'chat', 3, 10);";
  seed +=
      "INSERT INTO task_attachments VALUES ('a1', 1, 'b.png', 'image/png', 'dig', 5),"
      "('a1', 0, 'a.txt', 'text/plain', 'dig', 3);";
  // Ratings stored 3, 1, 2 plus one unreadable value; a12's ratings stay its own.
  seed += "INSERT INTO meta VALUES ('answer_rating:a1:3', '" + rating(3) + "'), ('answer_rating:a1:1', '" +
          rating(1) + "'), ('answer_rating:a1:2', '" + rating(2) +
          "'), ('answer_rating:a1:4', 'not json'),"
          "('answer_rating:a12:1', '" +
          rating(9) + "');";
  seed +=
      R"(INSERT INTO meta VALUES ('memories', '[{"id":"m1","text":"uses tabs","source":"chat","created_at_ms":"1","updated_at_ms":"1"},{"id":"m2","text":"likes tests","source":"added","created_at_ms":"1","updated_at_ms":"1"}]');)";
  // "gone" names no stored memory and must drop out. The other two are listed as m2, m1, the
  // reverse of the memory list, so the reply has to follow the order recorded for the turn.
  seed +=
      R"(INSERT INTO meta VALUES ('memory_turn:a1', '{"used":["m2","gone","m1"],"saved":["m1"],"forgot":2}');)";
  seed += "COMMIT;";
  sql(seed);
  start();

  json t = ok("agent.transcript", {{"task_id", "a1"}});
  EXPECT_EQ(t["task_id"], "a1");
  ASSERT_EQ(t["items"].size(), 2u);
  EXPECT_EQ(t["items"][0], json({{"role", "user"}, {"text", "fix it"}}));
  EXPECT_EQ(t["items"][1]["text"], "done");
  ASSERT_EQ(t["checks"].size(), 3u);
  // Recorded last but started at 40, before the two that started at 50. ck2 then precedes ck1,
  // which rules out sorting ties by id.
  EXPECT_EQ(t["checks"][0]["check_id"], "ck0");
  EXPECT_EQ(t["checks"][0]["outcome"], "TIMED_OUT");
  EXPECT_EQ(t["checks"][0]["attempt_epoch"], "2");
  EXPECT_EQ(t["checks"][1]["check_id"], "ck2");
  EXPECT_EQ(t["checks"][1]["kind"], "verify");
  EXPECT_EQ(t["checks"][1]["outcome"], "FAILED");
  // The stored text is not a readable summary. It becomes null and the check itself stays in the
  // list.
  EXPECT_EQ(t["checks"][1]["tests"], nullptr);
  EXPECT_EQ(t["checks"][1]["exit_code"], nullptr);
  EXPECT_EQ(t["checks"][1]["output_truncated"], true);
  EXPECT_EQ(t["checks"][2]["check_id"], "ck1");
  EXPECT_EQ(t["checks"][2]["note"], "fine");
  EXPECT_EQ(t["checks"][2]["source_changed"], true);
  EXPECT_EQ(t["checks"][2]["ended_at_unix_ms"], "70");
  ASSERT_EQ(t["contexts"].size(), 2u);
  EXPECT_EQ(t["contexts"][0]["kind"], "initial");
  EXPECT_EQ(t["contexts"][0]["estimated_prompt_tokens"], nullptr);
  // The value stored with the turn manifest; the initial one has NULL there and reads null above.
  EXPECT_EQ(t["contexts"][1]["estimated_prompt_tokens"], 9);
  EXPECT_EQ(t["contexts"][1]["manifest"]["budget_tokens"], 4000);
  ASSERT_EQ(t["compactions"].size(), 2u);
  EXPECT_EQ(t["compactions"][0]["summary"], "s1");
  EXPECT_EQ(t["compactions"][1]["covers_to"], 4);
  ASSERT_EQ(t["jev_signals"].size(), 2u);
  EXPECT_EQ(t["jev_signals"][0], json({{"decision", "intent"},
                                       {"outcome", "TIMEOUT"},
                                       {"answer", nullptr},
                                       {"confidence", nullptr},
                                       {"needs_run", nullptr},
                                       {"baseline", "chat"},
                                       {"latency_ms", 3}}));
  // 0.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(t["jev_signals"][1]["confidence"], 0.5);
  EXPECT_EQ(t["attachments"], json::parse(R"([{"name":"a.txt","media_type":"text/plain","size":3},
                                              {"name":"b.png","media_type":"image/png","size":5}])"));
  // Four entries are stored for a1 and the unreadable one is skipped without failing the request.
  // The rating of a12, with seq 9, must not appear either.
  ASSERT_EQ(t["ratings"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t["ratings"][i]["seq"], i + 1);
  ASSERT_EQ(t["memory"]["used"].size(), 2u);
  EXPECT_EQ(t["memory"]["used"][0]["id"], "m2");
  EXPECT_EQ(t["memory"]["used"][1]["id"], "m1");
  EXPECT_EQ(t["memory"]["saved"][0]["text"], "uses tabs");
  EXPECT_EQ(t["memory"]["forgot"], 2);
  // The wire form's keys sort: attachments first, task_id last.
  core_->send(tarn_test::request("r-raw", "agent.transcript", {{"task_id", "a1"}}));
  // An absent reply becomes an empty string, on which the searches below fail instead of reading
  // an empty optional.
  const std::string text = core_->read_body().value_or("");
  EXPECT_LT(text.find("\"attachments\""), text.find("\"task_id\""));
  // The closing brace right after the value shows that task_id is the last key of its object.
  EXPECT_NE(text.find("\"task_id\":\"a1\"}"), std::string::npos);

  // A run with no records still answers with every list present and empty, so a reader need not
  // handle null or missing keys.
  json bare = ok("agent.transcript", {{"task_id", "empty"}});
  for (const char* list :
       {"attachments", "items", "checks", "contexts", "compactions", "jev_signals", "ratings"})
    EXPECT_EQ(bare[list], json::array()) << list;
  EXPECT_EQ(bare["memory"], json({{"used", json::array()}, {"saved", json::array()}, {"forgot", 0}}));
  EXPECT_EQ(err("agent.transcript", {{"task_id", "nope"}})["message"], "unknown agent run");

  // One unreadable item or manifest fails the whole transcript.
  sql("INSERT INTO conversation_items VALUES ('a12', 0, '{\"role\":\"robot\"}', 1);"
      "INSERT INTO context_manifests VALUES ('empty', 0, 0, 'initial', '{}', NULL, NULL);");
  // Unlike a bad rating or test summary, which is passed over, an unreadable item is reported as
  // CORRUPTION.
  json bad_item = err("agent.transcript", {{"task_id", "a12"}});
  EXPECT_EQ(bad_item["code"], "CORRUPTION");
  EXPECT_EQ(bad_item["message"], "stored conversation item is unreadable");
  // This run was read without error above; the bad manifest was added only after that check.
  json bad_manifest = err("agent.transcript", {{"task_id", "empty"}});
  EXPECT_EQ(bad_manifest["code"], "CORRUPTION");
  EXPECT_EQ(bad_manifest["message"], "stored manifest is unreadable");
}

// A transcript past a frame still answers: the newest items whole, the
// longest older texts cut to their start and a note of the bytes left out.
TEST_F(ThreadsE2E, TranscriptPastAFrameKeepsTheNewestItemsWhole) {
  const std::size_t MiB = 1 << 20;
  // Quotes and line feeds take two bytes each in JSON: the fit counts them so.
  auto text = [](char c, std::size_t n) {
    // Every 64th byte is replaced, by turns with a line feed and a quote, starting with a line
    // feed at 0. Each 128 bytes of text therefore take 130 in JSON, and a fit that counted plain
    // bytes would come out too small.
    std::string t(n, c);
    for (std::size_t i = 0; i < n; i += 64) t[i] = i % 128 ? '"' : '\n';
    return t;
  };
  struct Case {
    std::string task;
    std::vector<json> items;
    std::size_t whole;  // how many of the newest must come back unchanged
  };
  // The first chat spreads about 5.5 MiB over a user text, a reply with tool arguments and
  // reasoning, and a tool result; its two newest items, some 600 KB, must survive whole. In the
  // second, the newest item alone holds 5 MiB, so it has to be cut itself and whole is 0.
  const std::vector<Case> cases = {
      {"big",
       {{{"role", "user"}, {"text", text('u', MiB + MiB / 2)}},
        {{"role", "assistant"},
         {"text", text('a', 200'000)},
         {"tool_calls", {{{"id", "c1"}, {"name", "shell"}, {"arguments", text('r', MiB)}}}},
         {"reasoning", {{"text", text('t', 300'000)}, {"duration_ms", 5}}}},
        {{"role", "tool"},
         {"call_id", "c1"},
         {"name", "shell"},
         {"ok", true},
         {"content", text('o', 2 * MiB)}},
        {{"role", "user"}, {"text", "and now?"}},
        {{"role", "assistant"}, {"text", text('n', 600'000)}, {"tool_calls", json::array()}}},
       2},
      {"one",
       {{{"role", "user"}, {"text", "hi"}},
        {{"role", "tool"},
         {"call_id", "c"},
         {"name", "read"},
         {"ok", true},
         {"content", text('x', 5 * MiB)}}},
       0},
  };
  std::string seed = "BEGIN;";
  for (const auto& c : cases) {
    seed += run_row(c.task, "th-" + c.task, 10, "SUCCEEDED");
    // The position in the vector becomes the stored sequence number, so items[i] in the reply can
    // be compared with c.items[i]. The dumped JSON can sit between single quotes because none of
    // these texts contains one.
    for (std::size_t i = 0; i < c.items.size(); ++i)
      seed += "INSERT INTO conversation_items VALUES ('" + c.task + "', " + std::to_string(i) + ", '" +
              c.items[i].dump() + "', 1);";
  }
  sql(seed + "COMMIT;");
  start();

  // Unchanged, or a start of the text and the note of what is left out.
  auto cut_from = [](const std::string& got, const std::string& was) {
    // Short texts such as "hi" in an old item may stay as they were, so equality is accepted as
    // well as a proper cut.
    if (got == was) return true;
    // Searched from the end, since the text itself is full of line feeds and the note comes last.
    // What precedes it must match the start of the original byte for byte.
    const auto note = got.rfind("\n… (");
    if (note == std::string::npos || was.compare(0, note, got, 0, note) != 0) return false;
    // The number must be exactly what is missing: a text of 1000 bytes cut after 400 ends in "(600
    // bytes left out)". The length is counted in bytes of the original, not in escaped JSON.
    return got.substr(note) == "\n… (" + std::to_string(was.size() - note) + " bytes left out)";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    // Takes the whole reply envelope, so that a refusal can be shown with its dump limited to 300
    // characters; a good reply runs to megabytes.
    const json r = call("agent.transcript", {{"task_id", c.task}});
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    const json& items = r["body"]["items"];
    // Texts shrink, but no item may be dropped to make room.
    ASSERT_EQ(items.size(), c.items.size());
    std::size_t cut = 0, total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      total += items[i].dump().size();
      // With 5 items and whole = 2 this holds for i = 3 and 4. With whole = 0 it never holds, so
      // every item goes through the cut checks.
      if (i + c.whole >= items.size()) {
        EXPECT_EQ(items[i], c.items[i]) << "item " << i << " is not whole";
        continue;
      }
      EXPECT_EQ(items[i]["role"], c.items[i]["role"]);
      // User and assistant items carry their text in "text", tool results in "content".
      for (const char* key : {"text", "content"})
        if (c.items[i].contains(key)) {
          EXPECT_TRUE(cut_from(items[i][key], c.items[i][key])) << i << " " << key;
          cut += items[i][key] != c.items[i][key];
        }
      // Tool arguments, and the reasoning below, follow the same cutting rule. They are checked
      // for form but not counted in cut.
      if (c.items[i].contains("tool_calls") && !c.items[i]["tool_calls"].empty()) {
        EXPECT_TRUE(
            cut_from(items[i]["tool_calls"][0]["arguments"], c.items[i]["tool_calls"][0]["arguments"]));
      }
      if (c.items[i].contains("reasoning")) {
        EXPECT_TRUE(cut_from(items[i]["reasoning"]["text"], c.items[i]["reasoning"]["text"]));
      }
    }
    // cut_from also accepts unchanged texts, so this is what proves that something was shortened.
    EXPECT_GT(cut, 0u);
    // The frame is used, not emptied: most of it still holds the texts.
    EXPECT_GT(total, 3 * MiB);
  }
}

TEST_F(ThreadsE2E, DeleteThreadRemovesItsDataOnlyWhenIdle) {
  // One memory from the thread to be deleted and one from another, to show that deletion loosens
  // the tie to the chat without losing the memory.
  const std::string memories =
      R"([{"id":"m1","text":"from the chat","source":"chat","thread_id":"th1","created_at_ms":"1","updated_at_ms":"1"},)"
      R"({"id":"m2","text":"elsewhere","source":"chat","thread_id":"th2","created_at_ms":"1","updated_at_ms":"1"}])";
  std::string seed = "BEGIN;" + run_row("a1", "th1", 10, "SUCCEEDED") +
                     run_row("a1b", "th1", 11, "SUCCEEDED") + run_row("a12", "th2", 12, "SUCCEEDED");
  // All three runs get the same set of records, so whatever remains afterwards depends only on the
  // thread. a12 belongs to th2, and its id starts with a1, which would expose a match by prefix.
  for (const char* task : {"a1", "a1b", "a12"}) {
    const std::string t = task;
    seed += "INSERT INTO conversation_items VALUES ('" + t + R"(', 0, '{"role":"user","text":"x"}', 1);)";
    seed += "INSERT INTO agent_checkpoints (task_id, turn, repairs, changes, at_ms) VALUES ('" + t +
            "', 1, 0, '[]', 1);";
    seed += "INSERT INTO compactions VALUES ('" + t + "', 1, 1, 0, 0, 'd', 's', 1);";
    seed += "INSERT INTO context_manifests VALUES ('" + t + "', 0, 0, 'initial', '" + manifest() +
            "', NULL, NULL);";
    seed += "INSERT INTO meta VALUES ('answer_rating:" + t + ":1', '" + rating(1) + "');";
    seed += "INSERT INTO meta VALUES ('memory_turn:" + t + R"(', '{"used":[],"saved":[],"forgot":0}');)";
  }
  seed +=
      "INSERT INTO meta VALUES ('chat_memory:th1', '{}'), ('thread:th1', '{}'), "
      "('permissions.thread.v1:th1', '{}'), ('memories', '" +
      memories + "');";
  seed += "COMMIT;";
  sql(seed);
  start();
  // A working run holds the whole thread back.
  sql("UPDATE agent_runs SET state = 'RUNNING' WHERE task_id = 'a1b';");
  // a1 is finished and only a1b is working, yet one such run is enough to refuse the whole thread.
  json busy = err("agent.delete_thread", {{"thread_id", "th1"}});
  EXPECT_EQ(busy["code"], "INVALID_TRANSITION");
  EXPECT_EQ(busy["message"], "the conversation is still working; stop it first");
  // The refusal must come before any deletion, so the finished run's item is still there.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_items WHERE task_id = 'a1'"), "1");
  sql("UPDATE agent_runs SET state = 'SUCCEEDED' WHERE task_id = 'a1b';");

  EXPECT_EQ(ok("agent.delete_thread", {{"thread_id", "th1"}})["removed"], true);
  for (const char* table : {"conversation_items", "agent_checkpoints", "compactions", "context_manifests"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE task_id IN ('a1', 'a1b')"), "0")
        << table;
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE task_id = 'a12'"), "1") << table;
  }
  // The last pattern finds any key that ends in the thread's id, which covers its chat memory,
  // settings and permissions. The inner ORDER BY makes the joined text predictable.
  EXPECT_EQ(
      scalar("SELECT group_concat(key, ' ') FROM (SELECT key FROM meta WHERE key LIKE 'answer_rating:%' OR "
             "key LIKE 'memory_turn:%' OR key LIKE '%:th1' ORDER BY key)"),
      "answer_rating:a12:1 memory_turn:a12");
  // Run rows are marked with a deletion time and stay in the table, as do their task rows; only
  // the records hanging from them are removed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE thread_id = 'th1' AND deleted_at_ms IS NOT NULL"),
            "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks WHERE id IN ('a1', 'a1b')"), "2");
  const json kept = json::parse(scalar("SELECT value FROM meta WHERE key = 'memories'"));
  ASSERT_EQ(kept.size(), 2u);
  // m1 loses its thread_id and keeps its text, while m2 still points to th2.
  EXPECT_FALSE(kept[0].contains("thread_id"));
  EXPECT_EQ(kept[0]["text"], "from the chat");
  EXPECT_EQ(kept[1]["thread_id"], "th2");

  // Deleting again is no error: removed is false because no live run of the thread is left.
  EXPECT_EQ(ok("agent.delete_thread", {{"thread_id", "th1"}})["removed"], false);
  // No memory names th2's neighbour thread: the stored list text is left as it was.
  const std::string before = scalar("SELECT value FROM meta WHERE key = 'memories'");
  // A leading space is valid JSON but would vanish if the list were parsed and written again.
  // Finding it after the delete proves that the stored value was not rewritten.
  sql("UPDATE meta SET value = ' ' || value WHERE key = 'memories';");
  sql(run_row("b1", "th9", 13, "SUCCEEDED"));
  EXPECT_EQ(ok("agent.delete_thread", {{"thread_id", "th9"}})["removed"], true);
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'memories'"), " " + before);
  // An unexpected field is refused, not ignored. th9 is already deleted, so an ignored field would
  // have given removed = false.
  EXPECT_EQ(err("agent.delete_thread", {{"thread_id", "th9"}, {"extra", 1}})["code"], "INVALID_REQUEST");
}

TEST_F(ThreadsE2E, SideChatsGroupCloseAndVanishAtOpen) {
  // Carries its own single quotes, since run_row places the options into the SQL as they are.
  // side_of names the parent thread and forked_from one of its runs.
  const std::string side = "'{\"side_of\":\"main\",\"forked_from\":\"m1\"}'";
  // sideA has runs at 20 and 22 with sideB's run at 21 between them, so grouping has to gather
  // runs that are not neighbours in time.
  std::string seed =
      "BEGIN;" + run_row("m1", "main", 10, "SUCCEEDED") + run_row("s1", "sideA", 20, "SUCCEEDED", side) +
      run_row("s2", "sideB", 21, "SUCCEEDED", side) + run_row("s3", "sideA", 22, "SUCCEEDED", side) +
      run_row("s4", "sideC", 23, "SUCCEEDED", side) + "COMMIT;";
  // Seeded into the running core: an open drops side chats.
  start();
  sql(seed);
  json chats = ok("agent.side_chats", {{"thread_id", "main"}});
  // Four side runs make three chats. sideA leads, in line with its first run at 20, although its
  // latest run is newer than sideB's; inside a chat the older run comes first.
  ASSERT_EQ(chats["chats"].size(), 3u);
  EXPECT_EQ(chats["chats"][0]["thread_id"], "sideA");
  ASSERT_EQ(chats["chats"][0]["runs"].size(), 2u);
  EXPECT_EQ(chats["chats"][0]["runs"][0]["task_id"], "s1");
  EXPECT_EQ(chats["chats"][0]["runs"][1]["task_id"], "s3");
  EXPECT_EQ(chats["chats"][1]["thread_id"], "sideB");
  // The question is asked of the parent thread: a side chat does not list itself or its siblings.
  EXPECT_EQ(ok("agent.side_chats", {{"thread_id", "sideA"}})["chats"], json::array());

  // An ordinary chat must not be removable by this request; agent.delete_thread is the one for
  // that.
  json normal = err("agent.side_close", {{"thread_id", "main"}});
  EXPECT_EQ(normal["code"], "INVALID_REQUEST");
  EXPECT_EQ(normal["message"], "only a side chat is closed this way");
  EXPECT_EQ(ok("agent.side_close", {{"thread_id", "sideB"}})["removed"], true);
  // Closing twice is harmless and reports false, as a second agent.delete_thread does.
  EXPECT_EQ(ok("agent.side_close", {{"thread_id", "sideB"}})["removed"], false);
  EXPECT_EQ(ok("agent.side_chats", {{"thread_id", "main"}})["chats"].size(), 2u);

  // A RUNNING row that no run task carries never stops: BUSY after about 5 s,
  // the thread kept.
  sql("UPDATE agent_runs SET state = 'RUNNING' WHERE task_id = 's4';");
  json stuck = err("agent.side_close", {{"thread_id", "sideC"}});
  EXPECT_EQ(stuck["code"], "BUSY");
  EXPECT_EQ(stuck["message"], "The side chat is still stopping. Close it again in a moment.");
  // SQLite gives 1 for a true comparison, so the run is still unmarked after the failed close.
  EXPECT_EQ(scalar("SELECT deleted_at_ms IS NULL FROM agent_runs WHERE task_id = 's4'"), "1");

  // Side chats do not outlive the engine; the main chat does.
  stop();
  // The open has to drop sideA, which is finished, and also sideC, whose run is still stored as
  // RUNNING.
  start();
  EXPECT_EQ(ok("agent.side_chats", {{"thread_id", "main"}})["chats"], json::array());
  // The one live run is m1. This counts rows directly, so a side run that was merely hidden from
  // the list would show up. The seed task does not count, having no run.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE deleted_at_ms IS NULL"), "1");
  EXPECT_EQ(ok("agent.get", {{"task_id", "m1"}})["state"], "SUCCEEDED");
}

}  // namespace
}  // namespace threads_test
