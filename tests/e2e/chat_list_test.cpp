// The chat list, chat search and workbenches through the real binary, over
// runs a stopped core's database was given: "threads.update" and
// "threads.list" (stored state, the chats waiting for an answer), "chat.search"
// over the index the engine keeps (titles, messages, outputs; ranking checked
// against SQLite running the same query), and "workbench.list".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace chat_list_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;

class ChatListE2E : public tarn_test::CoreFixture {
 protected:
  ChatListE2E() : CoreFixture("tarn-e2e-chat-list") {}
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    fs::create_directories(tmp_ / "ws2");
    start();
    ws_ = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    ws2_ = ok("workspace.open", {{"root_path", (tmp_ / "ws2").string()}})["workspace_id"];
    seed_ = ok("task.create",
               {{"workspace_id", ws_}, {"user_request", "seed"}, {"client_command_id", "seed"}})["task_id"];
    stop();
  }
  // The rows of a query on the database, one text per row, columns joined by "|".
  std::vector<std::string> rows(const std::string& query) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    std::vector<std::string> out;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  // A task and its run in `ws`; options and candidate are SQL (NULL or a quoted text).
  std::string run_row(const std::string& id, const std::string& thread, long created,
                      const std::string& state, const std::string& options = "'{}'",
                      const std::string& ws = "", const std::string& request = "",
                      const std::string& candidate = "NULL") {
    const std::string at = std::to_string(created);
    return "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
           "attempt_epoch, "
           "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) SELECT '" +
           id + "', '" + (ws.empty() ? ws_ : ws) + "', snapshot_id, " +
           quote(request.empty() ? "req " + id : request) + ", 'COMPLETED', 1, 1, 'LOCAL', 'alpine:3', " +
           at + ", " + at + ", 0 FROM tasks WHERE id = '" + seed_ +
           "';INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
           "allow_exec, "
           "state, created_at_ms, updated_at_ms, thread_id, run_options, candidate_id) VALUES ('" +
           id + "', 'openrouter', 'e', 'm', 1, 'node', 1, '" + state + "', " + at + ", " + at + ", '" +
           thread + "', " + options + ", " + candidate + ");";
  }
  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  static std::string item(const std::string& task, int seq, const json& value) {
    return "INSERT INTO conversation_items VALUES ('" + task + "', " + std::to_string(seq) + ", " +
           quote(value.dump()) + ", 1);";
  }
  static json asked(const std::string& id = "c1") {
    return {{"role", "assistant"},
            {"text", "Which one?"},
            {"tool_calls", {{{"id", id}, {"name", "ask_user"}, {"arguments", "{}"}}}}};
  }
  static json answered(bool ok = true) {
    return {{"role", "tool"}, {"call_id", "c1"}, {"name", "ask_user"}, {"ok", ok}, {"content", "asked"}};
  }
  json update(json body) { return ok("threads.update", std::move(body)); }
  json thread_of(const json& list, const std::string& id) {
    for (const auto& t : list["threads"])
      if (t["thread_id"] == id) return t;
    return nullptr;
  }

  std::string ws_, ws2_, seed_;
};

TEST_F(ChatListE2E, UpdatesApplyInOrderAndClearingEverythingRemovesTheRecord) {
  sql("BEGIN;" + run_row("r1", "th1", 10, "SUCCEEDED") + run_row("r2", "th1", 20, "FAILED") +
      run_row("gone", "thgone", 30, "SUCCEEDED") +
      "UPDATE agent_runs SET deleted_at_ms = 5 WHERE task_id = 'gone';" + "COMMIT;");
  start();

  // A long title with tabs and newlines: collapsed, then its first 120 characters.
  std::string long_title = "  \tÉté\n\n  ";
  for (int i = 0; i < 40; ++i) long_title += "word\t \n";
  json s = update({{"thread_id", "th1"}, {"title", long_title}});
  std::string want = "Été";
  for (int i = 0; i < 40; ++i) want += " word";
  EXPECT_EQ(s["title"], want.substr(0, 122));  // 120 characters: "Été" takes 5 bytes
  EXPECT_EQ(s["pinned_at_unix_ms"], nullptr);
  EXPECT_EQ(s["workspace_id"], nullptr);
  EXPECT_EQ(s["unread"], false);
  EXPECT_EQ(s.size(), 7u);

  // Pinning keeps an earlier pin time; archiving unpins; both true: archived.
  s = update({{"thread_id", "th1"}, {"pinned", true}});
  ASSERT_TRUE(s["pinned_at_unix_ms"].is_string());
  sql("UPDATE meta SET value = json_set(value, '$.pinned_at_ms', 5) WHERE key = 'thread:th1';");
  EXPECT_EQ(update({{"thread_id", "th1"}, {"pinned", true}})["pinned_at_unix_ms"], "5");
  s = update({{"thread_id", "th1"}, {"archived", true}});
  EXPECT_EQ(s["pinned_at_unix_ms"], nullptr);
  ASSERT_TRUE(s["archived_at_unix_ms"].is_string());
  s = update({{"thread_id", "th1"}, {"pinned", true}, {"archived", true}});
  EXPECT_EQ(s["pinned_at_unix_ms"], nullptr);
  EXPECT_TRUE(s["archived_at_unix_ms"].is_string());
  s = update({{"thread_id", "th1"}, {"pinned", true}});
  EXPECT_EQ(s["archived_at_unix_ms"], nullptr);

  // Seen and unread.
  s = update({{"thread_id", "th1"}, {"unread", true}});
  EXPECT_EQ(s["unread"], true);
  EXPECT_EQ(s["seen_at_unix_ms"], nullptr);
  s = update({{"thread_id", "th1"}, {"seen", true}});
  EXPECT_EQ(s["unread"], false);
  ASSERT_TRUE(s["seen_at_unix_ms"].is_string());
  sql("UPDATE meta SET value = json_set(value, '$.seen_at_ms', 7, '$.unread', json('true')) WHERE key = "
      "'thread:th1';");
  s = update({{"thread_id", "th1"}, {"unread", false}, {"seen", false}});
  EXPECT_EQ(s["unread"], false);
  EXPECT_NE(s["seen_at_unix_ms"], "7");
  // Absent and null change nothing.
  EXPECT_EQ(update({{"thread_id", "th1"}, {"pinned", nullptr}, {"title", nullptr}}), s);

  // The record is compact, in its own key order, empty fields left out.
  EXPECT_EQ(rows("SELECT value FROM meta WHERE key = 'thread:th1'"),
            std::vector<std::string>{"{\"title\":" + json(want.substr(0, 122)).dump() +
                                     ",\"pinned_at_ms\":" + s["pinned_at_unix_ms"].get<std::string>() +
                                     ",\"seen_at_ms\":" + s["seen_at_unix_ms"].get<std::string>() + "}"});

  // Moves: refused while a run works or to an unknown project, changing nothing else.
  sql("UPDATE agent_runs SET state = 'RUNNING' WHERE task_id = 'r2';");
  json e = err("threads.update", {{"thread_id", "th1"}, {"title", "new"}, {"workspace_id", ws2_}});
  EXPECT_EQ(e["code"], "INVALID_TRANSITION");
  EXPECT_EQ(e["message"], "the conversation is still working; stop it first");
  sql("UPDATE agent_runs SET state = 'SUCCEEDED' WHERE task_id = 'r2';");
  e = err("threads.update", {{"thread_id", "th1"}, {"title", "new"}, {"workspace_id", "ws_missing"}});
  EXPECT_EQ(e["code"], "NOT_FOUND");
  EXPECT_EQ(e["message"], "That project is no longer available");
  EXPECT_EQ(thread_of(ok("threads.list", json::object()), "th1")["title"], want.substr(0, 122));
  EXPECT_EQ(update({{"thread_id", "th1"}, {"workspace_id", ws2_}})["workspace_id"], ws2_);
  EXPECT_EQ(update({{"thread_id", "th1"}, {"workspace_id", ""}})["workspace_id"], nullptr);
  EXPECT_EQ(update({{"thread_id", "th1"}, {"workspace_id", ws_}})["workspace_id"], nullptr);

  // Clearing every field removes the row; the chat leaves the list.
  update({{"thread_id", "th1"}, {"title", " \t\n"}, {"pinned", false}});
  sql("UPDATE meta SET value = json_remove(value, '$.seen_at_ms') WHERE key = 'thread:th1';");
  update({{"thread_id", "th1"}, {"archived", false}});
  EXPECT_TRUE(rows("SELECT 1 FROM meta WHERE key = 'thread:th1'").empty());
  EXPECT_TRUE(thread_of(ok("threads.list", json::object()), "th1").is_null());

  for (const char* gone : {"thgone", "nope"}) {
    e = err("threads.update", {{"thread_id", gone}, {"pinned", true}});
    EXPECT_EQ(e["code"], "NOT_FOUND") << gone;
    EXPECT_EQ(e["message"], "This chat is no longer available") << gone;
  }
  struct Bad {
    json body;
    std::string message;
  };
  for (const Bad& bad : std::vector<Bad>{
           {{{"thread_id", "th1"}, {"pin", true}},
            "invalid threads.update body: unknown field `pin`, expected one of `thread_id`, `title`, "
            "`pinned`, "
            "`archived`, `seen`, `unread`, `workspace_id`"},
           {{{"thread_id", "th1"}, {"pinned", "yes"}},
            "invalid threads.update body: invalid type: string \"yes\", expected a boolean"},
           {{{"title", "x"}}, "invalid threads.update body: missing field `thread_id`"},
       }) {
    e = err("threads.update", bad.body);
    EXPECT_EQ(e["code"], "INVALID_REQUEST");
    EXPECT_EQ(e["message"], bad.message);
  }
  EXPECT_TRUE(rows("SELECT 1 FROM meta WHERE key = 'thread:th1'").empty());
  stop();
}

TEST_F(ChatListE2E, TheListKeepsItsFirstTimeAndFindsChatsWaitingForAnAnswer) {
  std::string seed = "BEGIN;";
  // Asked last, newest run of its chat: waiting.
  seed += run_row("a1", "tha", 10, "SUCCEEDED") + item("a1", 0, {{"role", "user"}, {"text", "hi"}}) +
          item("a1", 1, asked()) + item("a1", 2, answered());
  // Asked in an older run, answered by a newer one: not waiting.
  seed += run_row("b1", "thb", 10, "SUCCEEDED") + item("b1", 0, asked()) + item("b1", 1, answered()) +
          run_row("b2", "thb", 20, "SUCCEEDED") +
          item("b2", 0, {{"role", "assistant"}, {"text", "done"}, {"tool_calls", json::array()}});
  // A failed ask, an ask that is the last item, a run that did not succeed, a side chat.
  seed += run_row("c1", "thc", 10, "SUCCEEDED") + item("c1", 0, asked()) + item("c1", 1, answered(false));
  seed += run_row("d1", "thd", 10, "SUCCEEDED") + item("d1", 0, answered()) + item("d1", 1, asked());
  seed += run_row("e1", "the", 10, "FAILED") + item("e1", 0, asked()) + item("e1", 1, answered());
  seed += run_row("f1", "thf", 10, "SUCCEEDED", "'{\"side_of\":\"tha\"}'") + item("f1", 0, asked()) +
          item("f1", 1, answered());
  // A newer deleted run does not hide the ask; unreadable items are dropped.
  seed += run_row("g1", "thg", 10, "SUCCEEDED") + item("g1", 0, asked()) + item("g1", 1, answered()) +
          "INSERT INTO conversation_items VALUES ('g1', 2, 'not json', 1);" +
          run_row("g2", "thg", 30, "SUCCEEDED") +
          "UPDATE agent_runs SET deleted_at_ms = 1 WHERE task_id = 'g2';";
  // Stored records: a good one, an unreadable one, one with a repeated key.
  seed +=
      "INSERT INTO meta VALUES ('thread:tha', '{\"title\":\"A\",\"odd\":1}');"
      "INSERT INTO meta VALUES ('thread:thb', 'not json');"
      "INSERT INTO meta VALUES ('thread:thc', '{\"title\":\"C\",\"title\":\"D\"}');"
      "INSERT INTO meta VALUES ('threads;x', '{}');";
  sql(seed + "COMMIT;");
  start();
  json list = ok("threads.list", json::object());
  EXPECT_EQ(list["needs_input"], json({"tha", "thg"}));
  ASSERT_EQ(list["threads"].size(), 1u) << list.dump();
  EXPECT_EQ(list["threads"][0]["title"], "A");
  const json first = list["seen_before_unix_ms"];
  ASSERT_TRUE(first.is_string());
  // An update replaces an unreadable record.
  EXPECT_EQ(update({{"thread_id", "thb"}, {"title", "B"}})["title"], "B");
  EXPECT_EQ(ok("threads.list", json::object())["threads"].size(), 2u);
  stop();
  start();
  EXPECT_EQ(ok("threads.list", json::object())["seen_before_unix_ms"], first);
  stop();
}

class ChatSearchE2E : public ChatListE2E {
 protected:
  // The hits' ids in order, as the engine answers them.
  std::vector<std::string> ids(const json& body) {
    std::vector<std::string> out;
    const json hits = ok("chat.search", body)["hits"];
    for (const auto& h : hits) out.push_back(h["id"]);
    return out;
  }
  // Waits for the background update to have indexed `runs` runs.
  void wait_indexed(int runs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rows("SELECT count(*) FROM product_indexed_runs") !=
           std::vector<std::string>{std::to_string(runs)}) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the runs were not indexed";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Puts bytes in the blob store and its row; the core must be stopped.
  std::string blob(const std::string& bytes) {
    auto store = tarn_engine::blobs::BlobStore::open(tmp_ / "data" / "blobs");
    EXPECT_TRUE(store);
    auto digest = store->put(bytes);
    EXPECT_TRUE(digest);
    sql("INSERT OR IGNORE INTO blobs VALUES ('" + *digest + "', " + std::to_string(bytes.size()) + ", 1);");
    return *digest;
  }
};

TEST_F(ChatSearchE2E, WordsTitlesMessagesAndOutputsAreFoundWithTheirPlaces) {
  const std::string report = blob("The quarterly zephyr report.\n");
  const std::string notes = blob("zephyr notes");
  const std::string image = blob("\x89PNG zephyr");
  std::string seed = "BEGIN;";
  seed += "INSERT INTO candidates VALUES ('cand1', '" + ws_ +
          "', (SELECT snapshot_id FROM tasks WHERE id = '" + seed_ +
          "'), (SELECT snapshot_id FROM tasks WHERE id = '" + seed_ + "'), 's', 'proposed', 1);";
  seed += "INSERT INTO candidate_files VALUES ('cand1', 'docs/report.md', NULL, '" + report +
          "', 420),"
          "('cand1', 'notes.txt', NULL, '" +
          notes + "', 420), ('cand1', 'logo.png', NULL, '" + image + "', 420), ('cand1', 'old.txt', '" +
          notes + "', NULL, 420);";
  seed += run_row("r1", "th1", 10, "SUCCEEDED", "'{}'", "",
                  "Plan the zephyr launch\n\n---\nApp note: secret aside", "'cand1'");
  seed += item("r1", 0,
               {{"role", "user"},
                {"text", "Find the zephyr budget\n\n---\nTask context from the app: hidden context"}});
  seed += item("r1", 1,
               {{"role", "assistant"}, {"text", "The budget is alpha beta"}, {"tool_calls", json::array()}});
  seed +=
      item("r1", 2, {{"role", "tool"}, {"call_id", "c"}, {"name", "x"}, {"ok", true}, {"content", "zephyr"}});
  seed += item("r1", 3, {{"role", "user"}, {"text", "\n\n---\nApp note: only a note"}});
  seed += run_row("r2", "th2", 20, "FAILED") +
          item("r2", 0, {{"role", "user"}, {"text", "alpha OR NEAR \"quoted\" words"}});
  seed += run_row("del", "th3", 30, "SUCCEEDED", "'{}'", "", "zephyr deleted") +
          "UPDATE agent_runs SET deleted_at_ms = 1 WHERE task_id = 'del';";
  seed += run_row("hid", "th4", 40, "SUCCEEDED", "'{}'", ws2_, "zephyr hidden") +
          "UPDATE workspaces SET hidden = 1 WHERE id = '" + ws2_ + "';";
  seed += run_row("side", "th5", 50, "SUCCEEDED", "'{\"side_of\":\"th1\"}'", "", "zephyr side");
  sql(seed + "COMMIT;");
  start();

  json hits = ok("chat.search", {{"query", "zephyr"}})["hits"];
  std::map<std::string, json> by_id;
  for (const auto& h : hits) by_id[h["id"]] = h;
  const std::string art =
      rows("SELECT id FROM artifacts WHERE task_id = 'r1' AND path = 'docs/report.md'")[0];
  // The title row, both messages (they carry the run's title), the report and the notes.
  EXPECT_EQ(by_id.size(), 5u) << hits.dump();
  ASSERT_TRUE(by_id.count("r1:title"));
  EXPECT_EQ(by_id["r1:title"]["seq"], nullptr);
  EXPECT_EQ(by_id["r1:title"]["artifact_id"], nullptr);
  EXPECT_EQ(by_id["r1:title"]["title"], "Plan the zephyr launch");
  EXPECT_EQ(by_id["r1:title"]["thread_id"], "th1");
  EXPECT_EQ(by_id["r1:title"]["workspace_id"], ws_);
  ASSERT_TRUE(by_id.count("r1:0"));
  EXPECT_EQ(by_id["r1:0"]["seq"], 0);
  EXPECT_EQ(by_id["r1:0"]["excerpt"], "Find the zephyr budget");
  ASSERT_TRUE(by_id.count("artifact:" + art));
  EXPECT_EQ(by_id["artifact:" + art]["artifact_id"], art);
  EXPECT_EQ(by_id["artifact:" + art]["title"], "report.md");

  // Three changed files become artifacts (the removed one does not), with the run's state.
  EXPECT_EQ(rows("SELECT path || '|' || status || '|' || media_type FROM artifacts WHERE task_id = 'r1' "
                 "ORDER BY path"),
            (std::vector<std::string>{"docs/report.md|SUCCEEDED|text/markdown",
                                      "logo.png|SUCCEEDED|image/png", "notes.txt|SUCCEEDED|text/plain"}));
  // Notes, context, tool output and deleted, hidden or side runs are never found.
  for (const char* q : {"secret", "hidden", "context", "deleted", "side"})
    EXPECT_TRUE(ok("chat.search", {{"query", q}})["hits"].empty()) << q;

  // Every word is needed; operators and quotes are words.
  EXPECT_EQ(ids({{"query", "alpha beta"}}), std::vector<std::string>{"r1:1"});
  EXPECT_EQ(ids({{"query", "alpha OR"}}), std::vector<std::string>{"r2:0"});
  EXPECT_EQ(ids({{"query", "NEAR \"quoted\""}}), std::vector<std::string>{"r2:0"});
  EXPECT_EQ(ids({{"query", "alpha missing"}}), std::vector<std::string>{});
  // A word the index finds no token in is dropped rather than emptying the
  // search, and a NUL separates words.
  const std::vector<std::pair<std::string, std::vector<std::string>>> words = {
      {"alpha beta !!!", {"r1:1"}},
      {"-- alpha ... beta", {"r1:1"}},
      {std::string("alpha\0beta", 10), {"r1:1"}},
      {std::string("\0\0", 2), {}},
      {"?!", {}},
  };
  for (const auto& [query, want] : words) EXPECT_EQ(ids({{"query", query}}), want) << query;
  EXPECT_TRUE(ok("chat.search", {{"query", " \t "}})["hits"].empty());
  EXPECT_TRUE(ok("chat.search", {{"query", std::string(257, 'a')}})["hits"].empty());
  EXPECT_EQ(err("chat.search", {{"limit", 3}})["message"], "invalid chat.search body: missing field `query`");

  // A new turn and a new state are in the next search; a declared output narrows the artifacts.
  sql(item("r1", 4, {{"role", "assistant"}, {"text", "quasar found"}, {"tool_calls", json::array()}}) +
      "UPDATE agent_runs SET updated_at_ms = 99, state = 'FAILED' WHERE task_id = 'r1';");
  EXPECT_EQ(ids({{"query", "quasar"}}), std::vector<std::string>{"r1:4"});
  EXPECT_EQ(rows("SELECT DISTINCT status FROM artifacts WHERE task_id = 'r1'"),
            std::vector<std::string>{"FAILED"});
  stop();

  sql("INSERT INTO candidates VALUES ('cand2', '" + ws_ + "', (SELECT snapshot_id FROM tasks WHERE id = '" +
      seed_ + "'), (SELECT snapshot_id FROM tasks WHERE id = '" + seed_ +
      "'), 's', 'proposed', 1);"
      "INSERT INTO candidate_files SELECT 'cand2', path, before_digest, after_digest, file_mode FROM "
      "candidate_files "
      "WHERE candidate_id = 'cand1';" +
      run_row("r3", "th6", 60, "SUCCEEDED", "'{}'", "", "declared", "'cand2'") +
      "INSERT INTO run_deliverables VALUES ('r3', '[\"docs/report.md\"]', '[]');");
  start();
  ok("chat.search", {{"query", "anything"}});
  EXPECT_EQ(rows("SELECT path FROM artifacts WHERE task_id = 'r3'"),
            std::vector<std::string>{"docs/report.md"});
  stop();
}

TEST_F(ChatSearchE2E, RankingLimitsAndBatchesFollowTheIndex) {
  // 130 runs: more than four batches, and more hits than any limit.
  std::string seed = "BEGIN;";
  for (int i = 0; i < 130; ++i) {
    const std::string id = "t" + std::to_string(i);
    std::string words = "nova";
    for (int k = 0; k < i % 7; ++k) words += " nova";
    seed += run_row(id, "th" + id, 100 + i, "SUCCEEDED", "'{}'", "", i % 3 ? "plain title" : "nova title") +
            item(id, 0, {{"role", "user"}, {"text", words + " filler text " + std::to_string(i)}});
  }
  sql(seed + "COMMIT;");
  start();
  EXPECT_EQ(ok("chat.search", {{"query", "nova"}})["hits"].size(), 40u);
  EXPECT_EQ(ok("chat.search", {{"query", "nova"}, {"limit", 500}})["hits"].size(), 100u);
  EXPECT_EQ(ok("chat.search", {{"query", "nova"}, {"limit", 7}})["hits"].size(), 7u);
  wait_indexed(130);
  const std::vector<std::string> engine = ids({{"query", "nova"}, {"limit", 100}});
  stop();
  // SQLite itself, on the same index, with the same weights.
  const std::vector<std::string> oracle = rows(
      "SELECT s.id FROM search_index s JOIN agent_runs a ON a.task_id=s.task_id JOIN tasks t ON "
      "t.id=a.task_id JOIN "
      "workspaces w ON w.id=t.workspace_id WHERE search_index MATCH '\"nova\"' AND a.deleted_at_ms IS NULL "
      "AND "
      "w.hidden=0 ORDER BY bm25(search_index,0,0,0,0,0,0,4,1) LIMIT 100");
  EXPECT_EQ(engine, oracle);

  // Runs deleted after they were indexed keep their entries in the index; the
  // best-ranked ones among them crowd the top, so every limit must look past
  // them, a small one past more than it asked for.
  sql("UPDATE agent_runs SET deleted_at_ms = 1 WHERE task_id IN ('t6', 't13', 't20', 't27', 't34', 't41', "
      "'t48', 't55', 't62', 't69', 't76', 't83', 't90', 't97', 't104', 't111', 't118', 't125', 't5');");
  start();
  std::map<int, std::vector<std::string>> found;
  for (int limit : {1, 7, 40, 100}) found[limit] = ids({{"query", "nova"}, {"limit", limit}});
  stop();
  for (int limit : {1, 7, 40, 100})
    EXPECT_EQ(
        found[limit],
        rows("SELECT s.id FROM search_index s JOIN agent_runs a ON a.task_id=s.task_id JOIN tasks t ON "
             "t.id=a.task_id JOIN workspaces w ON w.id=t.workspace_id WHERE search_index MATCH '\"nova\"' "
             "AND a.deleted_at_ms IS NULL AND w.hidden=0 ORDER BY bm25(search_index,0,0,0,0,0,0,4,1) "
             "LIMIT " +
             std::to_string(limit)))
        << limit;
  EXPECT_FALSE(std::ranges::any_of(found[100], [](const std::string& id) { return id.starts_with("t6:"); }));
}

TEST_F(ChatSearchE2E, AKillBetweenTwoRunsIndexesLeavesEachWholeAndTheNextSearchFinishes) {
  // 70 runs: three batches, each indexed in a transaction of its own.
  std::string seed = "BEGIN;";
  for (int i = 0; i < 70; ++i) {
    const std::string id = "k" + std::to_string(i);
    seed += run_row(id, "th" + id, 10 + i, "SUCCEEDED", "'{}'", "", "comet " + id);
    for (int s = 0; s < 3; ++s)
      seed += item(id, s, {{"role", "user"}, {"text", "comet message " + std::to_string(s)}});
  }
  sql(seed + "COMMIT;");
  {
    FrameClient core(
        tarn_test::core_binary(),
        FrameClient::Options{.args = {"--data-dir", (tmp_ / "data").string(), tarn_test::KNOBS_PROFILE},
                             .env = {{"TARN_TEST_PAUSE_AT", "product.index_batch:2"}}});
    core.handshake();
    ASSERT_TRUE(core.send(tarn_test::request("s", "chat.search", {{"query", "comet"}})));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (core.stderr_text().find("[tarn-core] paused at product.index_batch") == std::string::npos)
      ASSERT_LT(std::chrono::steady_clock::now(), until) << core.stderr_text();
    ::kill(core.pid(), SIGKILL);
    EXPECT_EQ(core.wait_exit(), 128 + SIGKILL);
  }
  // The two newest batches are whole (title and three messages each), the oldest absent.
  std::vector<std::string> whole;
  for (int i = 10; i < 70; ++i) whole.push_back("k" + std::to_string(i) + ":4");
  std::sort(whole.begin(), whole.end());
  EXPECT_EQ(rows("SELECT task_id || ':' || count(*) FROM search_index GROUP BY task_id ORDER BY task_id"),
            whole);
  start();
  // The entries carry their run's title: all four of the oldest batch's run.
  std::vector<std::string> found = ids({{"query", "comet k3"}});
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"k3:0", "k3:1", "k3:2", "k3:title"}));
  wait_indexed(70);
  EXPECT_EQ(rows("SELECT count(*) FROM search_index")[0], "280");
  stop();
}

// A search while the backlog is indexing (the update held behind a write
// lock, part of it indexed or none) answers what the whole index answers
// after: the same entries, order and excerpts.
TEST_F(ChatSearchE2E, ASearchDuringTheBacklogAnswersAsTheWholeIndexDoes) {
  static const char* WORDS[] = {"nova", "comet", "orbit",   "dust",      "nova-ray",  "Novà",      "ring",
                                "moon", "NOVA",  "Orbit42", "dust_moon", "ring.Nova", "naïve-moon"};
  std::string seed = "BEGIN;";
  for (int i = 0; i < 400; ++i) {
    const std::string id = "b" + std::to_string(i);
    seed += run_row(id, "th" + id, 100 + i, "SUCCEEDED", "'{}'", "", i % 5 ? "plain title" : "nova orbit");
    for (int s = 0; s < 4; ++s) {
      std::string text;
      for (int w = 0; w < 6 + (i * 7 + s) % 11; ++w)
        text += std::string(w ? " " : "") + WORDS[(i * 13 + s * 5 + w * w) % 13];
      seed += item(id, s, {{"role", s % 2 ? "assistant" : "user"}, {"text", text}});
    }
  }
  // The rows go in beside a running core whose first index pass has ended
  // (a search waits for it), so nothing indexes them before the lock below.
  start();
  ok("chat.search", {{"query", "nothing"}, {"limit", 1}});
  sql(seed + "COMMIT;");
  const std::vector<json> queries = {{{"query", "nova"}, {"limit", 100}},
                                     {{"query", "nova orbit"}, {"limit", 40}},
                                     {{"query", "ray moon"}, {"limit", 7}},
                                     {{"query", "dust"}, {"limit", 100}},
                                     {{"query", "orbit42 NOVA"}, {"limit", 30}}};
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 60'000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<json> during;
  for (const json& q : queries) during.push_back(ok("chat.search", q)["hits"]);
  const auto indexed = rows("SELECT count(*) FROM product_indexed_runs")[0];
  ASSERT_EQ(sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  EXPECT_NE(indexed, "400") << "the backlog was indexed before the search";
  wait_indexed(400);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const json after = ok("chat.search", queries[i])["hits"];
    EXPECT_FALSE(after.empty()) << queries[i];
    EXPECT_EQ(during[i], after) << queries[i];
  }
  stop();
}

// Stored items are read as their JSON says, whichever form it takes (escapes,
// repeated keys, numbers, nesting, bytes that are not text), both while they
// wait to be indexed and once they are.
TEST_F(ChatSearchE2E, StoredItemsAreReadAsTheirJsonSaysInEveryForm) {
  std::string deep = "1";
  for (int i = 0; i < 80; ++i) deep = "[" + deep + "]";
  struct Case {
    std::string item;
    std::string excerpt;  // empty: not found
  };
  const std::vector<Case> cases = {
      {R"({"role":"user","text":"quasar plain"})", "quasar plain"},
      {R"({"role":"assistant","text":"say \"quasar\"\tnow \\ \/ a\nb"})", "say \"quasar\"\tnow \\ / a\nb"},
      {R"({"role":"user","text":"caf\u00e9 quasar \ud83d\ude00"})", "café quasar 😀"},
      {"{\"role\":\"user\",\"text\":\"Gr\xC3\xBC\xC3\x9F"
       "e quasar\"}",
       "Grüße quasar"},
      {R"({"role":"user","text":"quasar first","text":"quasar second"})", "quasar second"},
      {R"({"text":"quasar doubled role","role":"user","role":"system"})", ""},
      {R"({"role":"user","t\u0065xt":"quasar keyed"})", "quasar keyed"},
      {R"({"role":"us\u0065r","text":"quasar role"})", "quasar role"},
      {R"({"role":"system","text":"quasar system"})", ""},
      {R"({"role":"user","text":"quasar exponent","n":1e5,"m":-0.5,"k":12345678901234567890})",
       "quasar exponent"},
      {R"({"role":"user","text":"quasar overflow","n":1e999})", ""},
      {R"({"role":"user","text":"quasar deep","x":)" + deep + "}", "quasar deep"},
      {R"({"role":"assistant","tool_calls":[{"role":"user","text":"x"}],"text":"quasar nested","y":{"text":7}})",
       "quasar nested"},
      {" \r\n{ \"role\" : \"user\" ,\t\"text\" : \"quasar spaced\" } \n", "quasar spaced"},
      {R"({"role":"user","text":"quasar trailing"} x)", ""},
      {R"({"role":"user","text":"quasar lone \ud83d"})", ""},
      {"{\"role\":\"user\",\"text\":\"quasar raw\ttab\"}", ""},
      {"{\"role\":\"user\",\"text\":\"quasar bad \xC3\x28\"}", ""},
      {"{\"role\":\"user\",\"text\":\"quasar bad \xED\xA0\x80\"}", ""},
      {R"({"role":"user","text":5,"other":"quasar number"})", ""},
      {R"(["role","user","text","quasar array"])", ""},
      {R"({"role":"user","text":"quasar literals","a":true,"b":false,"c":null,"d":[],"e":{}})",
       "quasar literals"},
      {R"({"role":"user","text":"quasar bad literal","a":tru})", ""},
      {R"({"role":"user","text":"quasar leading zero","a":01})", ""},
  };
  std::string seed = "BEGIN;";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "f" + std::to_string(i);
    seed += run_row(id, "th" + id, 100 + static_cast<long>(i), "SUCCEEDED", "'{}'", "", "plain title") +
            "INSERT INTO conversation_items VALUES ('" + id + "', 0, " + quote(cases[i].item) + ", 1);";
  }
  // The rows go in beside a running core whose first index pass has ended
  // (a search waits for it), so nothing indexes them before the lock below.
  start();
  ok("chat.search", {{"query", "nothing"}, {"limit", 1}});
  sql(seed + "COMMIT;");
  const json query = {{"query", "quasar"}, {"limit", 100}};
  const auto expect_cases = [&](const json& hits, const char* when) {
    std::map<std::string, std::string> found;
    for (const auto& h : hits) found[h["id"]] = h["excerpt"];
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto at = found.find("f" + std::to_string(i) + ":0");
      EXPECT_EQ(at == found.end() ? "" : at->second, cases[i].excerpt) << when << ": " << cases[i].item;
    }
  };
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 60'000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const json during = ok("chat.search", query)["hits"];
  ASSERT_EQ(sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  expect_cases(during, "waiting");
  wait_indexed(static_cast<int>(cases.size()));
  expect_cases(ok("chat.search", query)["hits"], "indexed");
  stop();
}

// Runs the database already holds unindexed (a database from an older core,
// or copied in) are indexed at open, before any search asks: a search later
// waits for nothing and finds them.
TEST_F(ChatSearchE2E, RunsHeldUnindexedAreIndexedAtOpenAndFound) {
  std::string seed = "BEGIN;";
  for (int i = 0; i < 70; ++i) {
    const std::string id = "u" + std::to_string(i);
    seed += run_row(id, "th" + id, 10 + i, "SUCCEEDED") +
            item(id, 0, {{"role", "user"}, {"text", "pulsar word" + std::to_string(i)}}) +
            item(id, 1, {{"role", "assistant"}, {"text", "answered"}, {"tool_calls", json::array()}});
  }
  sql(seed + "COMMIT;");
  start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rows("SELECT count(*) FROM product_indexed_runs") != std::vector<std::string>{"70"}) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the runs were not indexed without a search";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rows("SELECT count(*) FROM search_index"), std::vector<std::string>{"210"});
  // The oldest, the newest and one between.
  for (int i : {0, 37, 69})
    EXPECT_EQ(ids({{"query", "word" + std::to_string(i)}}),
              std::vector<std::string>{"u" + std::to_string(i) + ":0"});
  EXPECT_EQ(ok("chat.search", {{"query", "pulsar"}, {"limit", 100}})["hits"].size(), 70u);
  stop();
}

// Outputs are read before a run's write transaction: while one is still being
// read (the read held at its step), other writes go through, and the search
// then finds the output's text.
TEST_F(ChatSearchE2E, AnOutputStillBeingReadHoldsNoWriteLock) {
  const std::string text = "slow zephyr notes";
  const std::string digest = blob(text);
  sql("BEGIN;INSERT INTO candidates VALUES ('cand1', '" + ws_ +
      "', (SELECT snapshot_id FROM tasks WHERE id = '" + seed_ +
      "'), (SELECT snapshot_id FROM tasks WHERE id = '" + seed_ +
      "'), 's', 'proposed', 1);INSERT INTO candidate_files VALUES ('cand1', 'notes.txt', NULL, '" + digest +
      "', 420);" + run_row("r1", "th1", 10, "SUCCEEDED", "'{}'", "", "plain request", "'cand1'") + "COMMIT;");
  const fs::path gate = tmp_ / "read-on";
  core_ = std::make_unique<FrameClient>(
      tarn_test::core_binary(),
      FrameClient::Options{
          .args = {"--data-dir", (tmp_ / "data").string(), tarn_test::KNOBS_PROFILE},
          .env = {{"TARN_TEST_PAUSE_AT", "product.output_read"}, {"TARN_TEST_PAUSE_UNTIL", gate.string()}}});
  core_->handshake();
  ASSERT_TRUE(core_->send(tarn_test::request("slow", "chat.search", {{"query", "zephyr"}})));
  ASSERT_TRUE(tarn_test::wait_until(
      [&] { return core_->stderr_text().find("paused at product.output_read") != std::string::npos; }));
  const json changed = call("threads.update", {{"thread_id", "th1"}, {"title", "Written"}});
  tarn_test::write_file(gate, "");
  EXPECT_EQ(changed["ok"], true) << changed;
  // This search waits for the first one's update.
  const json hits = ok("chat.search", {{"query", "zephyr"}})["hits"];
  ASSERT_EQ(hits.size(), 1u) << hits;
  EXPECT_EQ(hits[0]["title"], "notes.txt");
  EXPECT_EQ(hits[0]["excerpt"], text);
  stop();
}

// A write lock held elsewhere past the busy time-out: BUSY, nothing changed.
TEST_F(ChatSearchE2E, AHeldWriteLockIsBusyAndChangesNothing) {
  sql("BEGIN;" + run_row("r1", "th1", 10, "SUCCEEDED", "'{}'", "", "lockstep") + "COMMIT;");
  start();
  update({{"thread_id", "th1"}, {"title", "Kept"}});
  // Indexed first: a search reads a run still waiting directly, taking no lock.
  wait_indexed(1);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
  // The engine may be writing as the test takes the lock: wait for it.
  sqlite3_busy_timeout(h, 60'000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Each waits out the busy time-out, the search perhaps twice: behind the
  // product worker's index sync first, which waits for the same lock.
  const json changed = core_->call("r-lock-1", "threads.update", {{"thread_id", "th1"}, {"title", "Lost"}},
                                   std::chrono::seconds(60));
  const json searched =
      core_->call("r-lock-2", "chat.search", {{"query", "lockstep"}}, std::chrono::seconds(60));
  ASSERT_EQ(sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  for (const json& r : {changed, searched}) {
    ASSERT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["error"]["code"], "BUSY");
  }
  EXPECT_EQ(thread_of(ok("threads.list", json::object()), "th1")["title"], "Kept");
  EXPECT_EQ(ids({{"query", "lockstep"}}), std::vector<std::string>{"r1:title"});
  stop();
}

// A search that found nothing to index is not taken as still true after a
// commit: each change below follows a settled search for its word, which
// finds nothing, and the next search finds what the change brought in. The
// changes come from the engine itself (opening a hidden project shows its
// runs again) and from another connection, as another process would write.
TEST_F(ChatSearchE2E, EveryCommitAfterASettledSearchIsSeenByTheNext) {
  std::string seed = "BEGIN;" + run_row("r1", "th1", 10, "SUCCEEDED", "'{}'", "", "first run") +
                     item("r1", 0, {{"role", "user"}, {"text", "an old message"}}) +
                     run_row("gone", "th2", 20, "SUCCEEDED", "'{}'", "", "deleted saffron run") +
                     "UPDATE agent_runs SET deleted_at_ms = 1 WHERE task_id = 'gone';";
  static const char* HIDDEN[] = {"quince", "juniper", "yarrow"};
  for (int k = 0; k < 3; ++k) {
    const std::string ws = "wsh" + std::to_string(k);
    fs::create_directories(tmp_ / ws);
    seed +=
        "INSERT INTO workspaces (id, root_path, name, created_at_ms, last_opened_at_ms, hidden) VALUES ('" +
        ws + "', " + quote((tmp_ / ws).string()) + ", '" + ws + "', 1, 1, 1);" +
        run_row("h" + std::to_string(k), "thh" + std::to_string(k), 30 + k, "SUCCEEDED", "'{}'", ws,
                std::string(HIDDEN[k]) + " run");
  }
  sql(seed + "COMMIT;");
  start();
  struct Case {
    std::string word;
    std::function<void()> change;
    std::vector<std::string> found;
    bool new_run = true;  // a run indexed for the first time, not one indexed again
  };
  std::vector<Case> cases;
  for (int k = 0; k < 3; ++k)
    cases.push_back({HIDDEN[k],
                     [this, k] {
                       ok("workspace.open", {{"root_path", (tmp_ / ("wsh" + std::to_string(k))).string()}});
                     },
                     {"h" + std::to_string(k) + ":title"}});
  cases.push_back({"lupine",
                   [this] { sql(run_row("x1", "th4", 40, "SUCCEEDED", "'{}'", "", "lupine run")); },
                   {"x1:title"}});
  cases.push_back({"marigold",
                   [this] {
                     sql("BEGIN;" + item("r1", 1, {{"role", "assistant"}, {"text", "marigold answer"}}) +
                         "UPDATE agent_runs SET updated_at_ms = 50 WHERE task_id = 'r1';COMMIT;");
                   },
                   {"r1:1"},
                   false});
  cases.push_back({"saffron",
                   [this] { sql("UPDATE agent_runs SET deleted_at_ms = NULL WHERE task_id = 'gone';"); },
                   {"gone:title"}});
  int indexed = 1;
  for (const Case& c : cases) {
    // Nothing is being indexed in the background as the case begins.
    wait_indexed(indexed);
    ok("chat.search", {{"query", "nothing"}});
    EXPECT_TRUE(ids({{"query", c.word}}).empty()) << c.word;
    c.change();
    EXPECT_EQ(ids({{"query", c.word}}), c.found) << c.word;
    EXPECT_EQ(ids({{"query", c.word}}), c.found) << c.word << ", searched again";
    if (c.new_run) ++indexed;
  }
  stop();
}

TEST_F(ChatListE2E, WorkbenchesListTheirNewestVisibleRuns) {
  std::string seed = "BEGIN;";
  for (int i = 0; i < 150; ++i)
    seed += run_row("w" + std::to_string(i), "tw" + std::to_string(i), 1000 + i, "SUCCEEDED",
                    "'{\"workbench\":\"research\"}'");
  seed += run_row("newdel", "tnd", 5000, "SUCCEEDED", "'{\"workbench\":\"research\"}'") +
          "UPDATE agent_runs SET deleted_at_ms = 1 WHERE task_id = 'newdel';";
  seed += run_row("newhid", "tnh", 5001, "SUCCEEDED", "'{\"workbench\":\"research\"}'", ws2_) +
          "UPDATE workspaces SET hidden = 1 WHERE id = '" + ws2_ + "';";
  seed += run_row("bad", "tb", 5002, "SUCCEEDED", "'{not json'") + run_row("none", "tn", 5003, "SUCCEEDED") +
          run_row("game", "tg", 5004, "SUCCEEDED", "'{\"workbench\":\"game\"}'");
  sql(seed + "COMMIT;");
  start();
  json runs = ok("workbench.list", {{"kind", "research"}})["runs"];
  ASSERT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs[0]["task_id"], "w149");
  EXPECT_EQ(runs[99]["task_id"], "w50");
  json games = ok("workbench.list", {{"kind", "game"}})["runs"];
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0]["task_id"], "game");
  EXPECT_TRUE(ok("workbench.list", {{"kind", "mobile"}})["runs"].empty());
  for (const char* kind : {"Game", "web", ""}) {
    json e = err("workbench.list", {{"kind", kind}});
    EXPECT_EQ(e["code"], "INVALID_REQUEST");
    EXPECT_EQ(e["message"], "Unknown workspace type");
  }
  EXPECT_EQ(err("workbench.list", json::object())["message"],
            "invalid workbench.list body: missing field `kind`");
  stop();
}

}  // namespace
}  // namespace chat_list_test
