// The permission settings through the real binary: "permissions.get",
// "permissions.configure", "permissions.set_thread" and
// "permissions.remove_rule", the rows they store byte for byte, unreadable
// rows, and changes of one row racing each other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"

namespace permissions_test {
namespace {

using nlohmann::json;

// nlohmann::json objects compare without regard to key order, so this can be matched against an
// answer however it is written. It has no "new_chat" key, so equality also demands that none is
// reported.
const json DEFAULT_CONFIG = {{"approval_policy", "on_request"},
                             {"sandbox", "workspace_write"},
                             {"network", false},
                             {"full_access_visible", false}};

// Serves both as request body and as expected answer. The two can differ in `network`: a read-only
// request with true comes back with false, and a full-access one with false comes back with true.
json perms(const char* policy, const char* sandbox, const char* reviewer, bool network) {
  return {{"approval_policy", policy}, {"sandbox", sandbox}, {"reviewer", reviewer}, {"network", network}};
}

// Built as text because stored rows are compared byte for byte, and dumping an nlohmann::json
// object would sort its keys. The arguments are pasted in unescaped, so they must not hold quotes
// or backslashes. The timestamp is a JSON string, not a number.
std::string rule_json(const std::string& id, const std::string& kind, const std::string& word) {
  return R"({"rule_id":")" + id + R"(","kind":")" + kind + R"(","pattern":[")" + word +
         R"("],"created_at_unix_ms":"1700000000000"})";
}

// Requests go through the core with ok() and err(), while meta() and put_meta() work on the stored
// rows directly. A test can therefore plant a row no request would write, or check that an answer
// and its row agree.
class PermissionsE2E : public tarn_test::CoreFixture {
 protected:
  PermissionsE2E() : CoreFixture("tarn-e2e-permissions") {}
  // Rows planted by put_meta arrive after start(), so the tests that use it depend on the core
  // reading its rows when a request comes in, not once at startup.
  void SetUp() override { start(); }
  std::string meta(const std::string& key) {
    std::string out = "<none>";
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    // The database is shared with the core. Waiting up to five seconds for a lock keeps a busy
    // database from failing the step, which would look like a missing row.
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // The text belongs to the statement and is gone after finalize, so it is copied into `out`
    // first.
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  // Replaces an existing row of the same key. Both values are pasted into single-quoted SQL
  // literals, so neither may contain a single quote; the double quotes of JSON are fine.
  void put_meta(const std::string& key, const std::string& value) {
    sql("INSERT OR REPLACE INTO meta (key, value) VALUES ('" + key + "', '" + value + "')");
  }
};

TEST_F(PermissionsE2E, DefaultsOnAFreshDirectoryAndForAThreadWithoutARow) {
  EXPECT_EQ(ok("permissions.get", json::object()),
            json({{"config", DEFAULT_CONFIG}, {"rules", json::array()}, {"thread", nullptr}}));
  // Naming a thread turns "thread" from null into an object. Its null permissions say that the
  // thread has no settings of its own; the defaults are not copied into it.
  EXPECT_EQ(
      ok("permissions.get", {{"thread_id", "t1"}})["thread"],
      json({{"thread_id", "t1"}, {"permissions", nullptr}, {"rules", json::array()}, {"all_edits", false}}));
  // Reading writes nothing.
  EXPECT_EQ(meta("permissions.config.v1"), "<none>");
  EXPECT_EQ(meta("permissions.thread.v1:t1"), "<none>");
}

// The steps run against one core and build on each other, so their order matters: each `stored` is
// the sum of the accepted requests so far. Network turned on in the third step, for example, is
// still on in the last row.
TEST_F(PermissionsE2E, ConfigureStepByStep) {
  const json full_chat = perms("never", "full_access", "user", false);
  struct Step {
    const char* what;
    json request;
    std::string error;   // empty: accepted
    std::string stored;  // the row afterwards
  } steps[] = {
      {"an empty request changes nothing", json::object(), "",
       R"({"approval_policy":"on_request","sandbox":"workspace_write","network":false,"full_access_visible":false})"},
      {"full access for new chats while it is hidden",
       {{"new_chat", full_chat}},
       "turn on Full access in Settings first",
       R"({"approval_policy":"on_request","sandbox":"workspace_write","network":false,"full_access_visible":false})"},
      {"shown in the same request",
       {{"full_access_visible", true}, {"new_chat", full_chat}, {"network", true}},
       "",
       R"({"approval_policy":"on_request","sandbox":"workspace_write","network":true,"full_access_visible":true,)"
       R"("new_chat":{"approval_policy":"never","sandbox":"full_access","reviewer":"user","network":true}})"},
      {"null leaves new_chat",
       {{"new_chat", nullptr}, {"approval_policy", "never"}},
       "",
       R"({"approval_policy":"never","sandbox":"workspace_write","network":true,"full_access_visible":true,)"
       R"("new_chat":{"approval_policy":"never","sandbox":"full_access","reviewer":"user","network":true}})"},
      {"hiding full access drops a full-access new_chat",
       {{"full_access_visible", false}},
       "",
       R"({"approval_policy":"never","sandbox":"workspace_write","network":true,"full_access_visible":false})"},
      {"a read-only new_chat has no network",
       {{"new_chat", perms("on_request", "read_only", "auto_review", true)}},
       "",
       R"({"approval_policy":"never","sandbox":"workspace_write","network":true,"full_access_visible":false,)"
       R"("new_chat":{"approval_policy":"on_request","sandbox":"read_only","reviewer":"auto_review","network":false}})"},
      {"an unknown sandbox",
       {{"sandbox", "full"}},
       "invalid permissions.configure body: unknown variant `full`, expected one of `read_only`, "
       "`workspace_write`, `full_access`",
       R"({"approval_policy":"never","sandbox":"workspace_write","network":true,"full_access_visible":false,)"
       R"("new_chat":{"approval_policy":"on_request","sandbox":"read_only","reviewer":"auto_review","network":false}})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.error.empty()) {
      const json state = ok("permissions.configure", s.request);
      // Parsed here, so only the content counts; the raw comparison after the branch also fixes
      // key order and spacing.
      EXPECT_EQ(state["config"], json::parse(s.stored));
      EXPECT_EQ(state["thread"], nullptr);
    } else {
      const json e = err("permissions.configure", s.request);
      EXPECT_EQ(e["code"], "INVALID_REQUEST");
      // Only the beginning is compared, cut to the length of the expected text, so whatever detail
      // follows it in the message is free to change.
      EXPECT_EQ(e["message"].get<std::string>().substr(0, s.error.size()), s.error) << e.dump();
    }
    // Checked after refusals too, where `stored` repeats the row of the step before. After the
    // first step it shows that even an empty request writes a row, holding the defaults.
    EXPECT_EQ(meta("permissions.config.v1"), s.stored);
  }
}

TEST_F(PermissionsE2E, SetThreadNormalisesAndRefuses) {
  const json read_only =
      ok("permissions.set_thread",
         {{"thread_id", "t1"}, {"permissions", perms("on_request", "read_only", "user", true)}});
  // Asked for with network true: the read-only sandbox turns it off, in the answer and in the row.
  EXPECT_EQ(read_only["thread"]["permissions"]["network"], false);
  EXPECT_EQ(meta("permissions.thread.v1:t1"),
            R"({"permissions":{"approval_policy":"on_request","sandbox":"read_only","reviewer":"user",)"
            R"("network":false},"rules":[],"all_edits":false})");

  // The ids of 0 and 129 bytes lie just outside the accepted range of 1 to 128. A null
  // "permissions" and an absent one are refused with different messages.
  struct Refusal {
    json request;
    std::string message;
  } refusals[] = {
      {{{"thread_id", "t1"}, {"permissions", perms("never", "full_access", "user", false)}},
       "turn on Full access in Settings first"},
      {{{"thread_id", ""}, {"permissions", perms("never", "workspace_write", "user", false)}},
       "client_command_id must be 1..=128 bytes"},
      {{{"thread_id", std::string(129, 'x')},
        {"permissions", perms("never", "workspace_write", "user", false)}},
       "client_command_id must be 1..=128 bytes"},
      {{{"thread_id", "t1"}, {"permissions", nullptr}},
       "invalid permissions.set_thread body: invalid type: null"},
      {{{"thread_id", "t1"}}, "invalid permissions.set_thread body: missing field `permissions`"},
      {{{"thread_id", "t1"}, {"permissions", perms("never", "workspace_write", "robot", false)}},
       "invalid permissions.set_thread body: unknown variant `robot`, expected `user` or `auto_review`"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.request.dump());
    const json e = err("permissions.set_thread", r.request);
    EXPECT_EQ(e["code"], "INVALID_REQUEST");
    EXPECT_EQ(e["message"].get<std::string>().substr(0, r.message.size()), r.message) << e.dump();
  }
  // The row from the first call holds "read_only", so finding "full_access" here would mean that a
  // refused request had been stored.
  EXPECT_EQ(meta("permissions.thread.v1:t1").find("full_access"), std::string::npos);

  // With this switched on, the sandbox refused above is accepted for the same thread.
  ok("permissions.configure", {{"full_access_visible", true}});
  const json full =
      ok("permissions.set_thread",
         {{"thread_id", "t1"}, {"permissions", perms("never", "full_access", "auto_review", false)}});
  // Requested with network false: full access brings the network with it, the reverse of the
  // read-only case.
  EXPECT_EQ(full["thread"]["permissions"], perms("never", "full_access", "auto_review", true));
}

TEST_F(PermissionsE2E, UnreadableRowsReadAsDefaultsAndAreReplaced) {
  put_meta("permissions.config.v1", "not json");
  // Valid JSON, but the timestamp is a number where rule rows carry a string. This one rule makes
  // the whole list read as empty.
  put_meta("permissions.rules.v1",
           R"([{"rule_id":"rule_1","kind":"host","pattern":["a"],"created_at_unix_ms":5}])");
  // Valid in syntax, but the same key appears twice.
  put_meta("permissions.thread.v1:t1", R"({"permissions":null,"permissions":null})");
  json state = ok("permissions.get", {{"thread_id", "t1"}});
  EXPECT_EQ(state["config"], DEFAULT_CONFIG);
  EXPECT_EQ(state["rules"], json::array());
  EXPECT_EQ(state["thread"]["permissions"], nullptr);

  // The change is applied to the defaults, since nothing can be taken from the unreadable row, and
  // the result replaces it whole.
  ok("permissions.configure", {{"network", true}});
  EXPECT_EQ(
      meta("permissions.config.v1"),
      R"({"approval_policy":"on_request","sandbox":"workspace_write","network":true,"full_access_visible":false})");
  ok("permissions.set_thread",
     {{"thread_id", "t1"}, {"permissions", perms("never", "workspace_write", "user", true)}});
  EXPECT_EQ(meta("permissions.thread.v1:t1"),
            R"({"permissions":{"approval_policy":"never","sandbox":"workspace_write","reviewer":"user",)"
            R"("network":true},"rules":[],"all_edits":false})");
  // The list already reads as empty, so there is no rule to remove, yet the row is written back as
  // "[]" in place of the unreadable text.
  ok("permissions.remove_rule", {{"rule_id", "rule_1"}});
  EXPECT_EQ(meta("permissions.rules.v1"), "[]");
}

TEST_F(PermissionsE2E, AFailedWriteFailsTheCallAndKeepsTheRow) {
  ok("permissions.set_thread",
     {{"thread_id", "t1"}, {"permissions", perms("never", "read_only", "user", false)}});
  // Both rows are captured before the triggers exist, as the state the failed calls must leave
  // behind.
  const std::string thread_row = meta("permissions.thread.v1:t1");
  ok("permissions.configure", {{"network", true}});
  const std::string config_row = meta("permissions.config.v1");
  // Two triggers are needed because a write may reach the table as an insert or as an update. The
  // key pattern limits them to the permission rows, so the core can still write its other meta
  // rows. RAISE(ABORT) makes the writing statement fail.
  sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON meta WHEN NEW.key LIKE 'permissions.%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON meta WHEN NEW.key LIKE 'permissions.%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Thread t1 has a row to overwrite and t2 has none, so both a changed and a new row are tried.
  const struct {
    const char* method;
    json body;
  } calls[] = {
      {"permissions.set_thread",
       {{"thread_id", "t1"}, {"permissions", perms("on_request", "workspace_write", "user", true)}}},
      {"permissions.set_thread",
       {{"thread_id", "t2"}, {"permissions", perms("on_request", "workspace_write", "user", true)}}},
      {"permissions.configure", {{"network", false}}},
  };
  for (const auto& c : calls) {
    const json e = err(c.method, c.body);
    // Any non-empty code will do; a missing one falls back to "" and fails as well.
    EXPECT_NE(e.value("code", ""), "") << c.method << " " << e.dump();
  }
  EXPECT_EQ(meta("permissions.thread.v1:t1"), thread_row);
  EXPECT_EQ(meta("permissions.thread.v1:t2"), "<none>");
  EXPECT_EQ(meta("permissions.config.v1"), config_row);
  // Asks the core as well as the table: settings that could not be stored must not linger in its
  // answers.
  EXPECT_EQ(ok("permissions.get", {{"thread_id", "t1"}})["thread"]["permissions"],
            perms("never", "read_only", "user", false));
}

TEST_F(PermissionsE2E, RemovingRulesFromTheStandingListAndAThread) {
  put_meta("permissions.rules.v1", "[" + rule_json("rule_a", "command", "npm") + "," +
                                       rule_json("rule_b", "host", "example.com") + "]");
  // A partial row: "permissions" and "all_edits" are absent and "x" is unknown. It is still
  // readable, and its rule is kept.
  put_meta("permissions.thread.v1:t1",
           R"({"rules":[)" + rule_json("rule_c", "command", "make") + R"(],"x":1})");

  // Without a thread_id the removal applies to the standing list, and "thread" in the answer stays
  // null.
  json state = ok("permissions.remove_rule", {{"rule_id", "rule_a"}});
  ASSERT_EQ(state["rules"].size(), 1u);
  EXPECT_EQ(state["rules"][0]["rule_id"], "rule_b");
  EXPECT_EQ(state["rules"][0]["created_at_unix_ms"], "1700000000000");
  EXPECT_EQ(state["thread"], nullptr);
  EXPECT_EQ(meta("permissions.rules.v1"), "[" + rule_json("rule_b", "host", "example.com") + "]");

  // An unknown id is no error; the thread's row is written back (its unknown key gone).
  state = ok("permissions.remove_rule", {{"rule_id", "rule_zzz"}, {"thread_id", "t1"}});
  EXPECT_EQ(state["thread"]["rules"].size(), 1u);
  EXPECT_EQ(meta("permissions.thread.v1:t1"), R"({"permissions":null,"rules":[)" +
                                                  rule_json("rule_c", "command", "make") +
                                                  R"(],"all_edits":false})");
  state = ok("permissions.remove_rule", {{"rule_id", "rule_c"}, {"thread_id", "t1"}});
  EXPECT_EQ(state["thread"]["rules"], json::array());
  // Removing rule_c from the thread leaves the standing list with its one rule, rule_b.
  EXPECT_EQ(state["rules"].size(), 1u);

  // A thread without a row gets one holding the defaults.
  ok("permissions.remove_rule", {{"rule_id", "rule_c"}, {"thread_id", "t2"}});
  EXPECT_EQ(meta("permissions.thread.v1:t2"), R"({"permissions":null,"rules":[],"all_edits":false})");

  const json e = err("permissions.remove_rule", {{"thread_id", "t1"}});
  EXPECT_EQ(e["message"], "invalid permissions.remove_rule body: missing field `rule_id`");
}

// Every change of one row reads it, changes it and writes it back: sent at
// once, removals and permission changes of one row must each see the others'
// writes, or removed rules come back.
TEST_F(PermissionsE2E, RacingChangesOfOneRowLoseNothing) {
  std::string rules;
  // Puts a comma before each rule but the first, giving rule_0 to rule_99. The same 100 rules go
  // into the thread's row and the standing list, so both are emptied side by side.
  for (int i = 0; i < 100; ++i)
    rules += (i ? "," : "") + rule_json("rule_" + std::to_string(i), "command", "w");
  put_meta("permissions.thread.v1:t1", R"({"rules":[)" + rules + "]}");
  put_meta("permissions.rules.v1", "[" + rules + "]");
  // In batches, each under the core's limit of requests in flight.
  for (int batch = 0; batch < 4; ++batch) {
    std::set<std::string> pending;
    // Batch 1, for example, covers 25 to 49. Each batch sends 50 removals and two or three
    // permission changes before any answer is read.
    for (int i = batch * 25; i < (batch + 1) * 25; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(core_->send(tarn_test::request("t" + n, "permissions.remove_rule",
                                                 {{"rule_id", "rule_" + n}, {"thread_id", "t1"}})));
      ASSERT_TRUE(
          core_->send(tarn_test::request("g" + n, "permissions.remove_rule", {{"rule_id", "rule_" + n}})));
      // The prefixes t, g and p keep the request ids apart when they share a number, so each
      // answer can be ticked off by itself.
      pending.insert({"t" + n, "g" + n});
      // Mixes in writes to the same thread row that change a different part of it. A stale read
      // here would bring back rules that were already removed.
      if (i % 10 == 0) {
        ASSERT_TRUE(core_->send(tarn_test::request(
            "p" + n, "permissions.set_thread",
            {{"thread_id", "t1"}, {"permissions", perms("never", "workspace_write", "user", i % 20 == 0)}})));
        pending.insert("p" + n);
      }
    }
    // Answers may come in any order and are matched by request id. The batch is drained completely
    // before the next one starts, which keeps the number in flight bounded.
    while (!pending.empty()) {
      // The 30 seconds apply to each frame, not to the whole batch.
      auto frame = core_->read(std::chrono::seconds(30));
      ASSERT_TRUE(frame) << pending.size() << " answers missing";
      // Frames of other kinds can arrive in between and don't count as answers.
      if (frame->value("kind", "") != "response") continue;
      EXPECT_EQ((*frame)["ok"], true) << frame->dump();
      pending.erase((*frame)["request_id"].get<std::string>());
    }
  }
  const json state = ok("permissions.get", {{"thread_id", "t1"}});
  EXPECT_EQ(state["rules"], json::array());
  EXPECT_EQ(state["thread"]["rules"], json::array());
  // The last change sent is i = 90, where 90 % 20 is 10, so network is false. In the same batch i
  // = 80 asks for true, so this also requires the two to take effect in the order they were sent.
  EXPECT_EQ(state["thread"]["permissions"], perms("never", "workspace_write", "user", false));
}

}  // namespace
}  // namespace permissions_test
