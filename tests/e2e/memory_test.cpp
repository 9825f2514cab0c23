// The memory methods through the real binary: what "memory.save" stores and
// refuses, the order "memory.get" gives, "memory.delete", "memory.reset" and
// "memory.configure", and the database faults a save meets (a held write
// lock, a kill in the middle of saves, a full disk).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace memory_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class MemoryE2E : public tarn_test::CoreFixture {
 protected:
  MemoryE2E() : CoreFixture("tarn-e2e-memory") {}
  void SetUp() override { start(); }
  std::string meta(const std::string& key) {
    std::string out = "<none>";
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  void put_meta(const std::string& key, const std::string& value) {
    sql("INSERT OR REPLACE INTO meta (key, value) VALUES ('" + key + "', '" + value + "')");
  }
  static std::string stored(const std::string& id, const std::string& text, const std::string& created,
                            const std::string& source = "added") {
    return json({{"id", id},
                 {"text", text},
                 {"source", source},
                 {"created_at_ms", created},
                 {"updated_at_ms", created}})
        .dump();
  }
  std::vector<std::string> texts(const json& state) {
    std::vector<std::string> out;
    for (const auto& m : state["memories"]) out.push_back(m["text"]);
    return out;
  }
};

TEST_F(MemoryE2E, FreshStateAndWhatASaveStores) {
  EXPECT_EQ(ok("memory.get", nullptr),
            json({{"settings", {{"enabled", false}, {"reference", true}, {"generate", true}}},
                  {"memories", json::array()},
                  {"max_memories", 200},
                  {"max_text", 300},
                  {"turn_budget", 1500}}));
  const json state = ok("memory.save", {{"text", "  Prefers   pnpm\tover npm.  "}});
  ASSERT_EQ(state["memories"].size(), 1u);
  const json m = state["memories"][0];
  EXPECT_EQ(m["text"], "Prefers pnpm over npm.");
  EXPECT_EQ(m["source"], "added");
  EXPECT_FALSE(m.contains("thread_id"));
  EXPECT_EQ(m["created_at_ms"], m["updated_at_ms"]);
  EXPECT_TRUE(m["id"].get<std::string>().starts_with("mem_")) << m;
  EXPECT_EQ(m["id"].get<std::string>().size(), 20u);
  // The row holds the compact text, keys in declared order.
  EXPECT_EQ(meta("memories"),
            "[{\"id\":" + m["id"].dump() +
                ",\"text\":\"Prefers pnpm over npm.\",\"source\":\"added\",\"created_at_ms\":" +
                m["created_at_ms"].dump() + ",\"updated_at_ms\":" + m["updated_at_ms"].dump() + "}]");
}

TEST_F(MemoryE2E, RefusalsLeaveTheListAsItWas) {
  ok("memory.save", {{"text", "Prefers pnpm over npm."}});
  const std::string before = meta("memories");
  struct Case {
    std::string method;
    json body;
    std::string code, message;
  };
  const std::string secret =
      "that looks like a password, key or token; Vireo does not keep secrets in memory";
  for (const Case& c : std::vector<Case>{
           {"memory.save", {{"text", " \t\u00a0 "}}, "INVALID_REQUEST", "a memory needs some text"},
           {"memory.save",
            {{"text", std::string(301, 'a')}},
            "INVALID_REQUEST",
            "a memory is limited to 300 characters; keep it to one short sentence"},
           {"memory.save", {{"text", "my Password is swordfish"}}, "INVALID_REQUEST", secret},
           {"memory.save", {{"text", "token ghp_abcdefghijkl here"}}, "INVALID_REQUEST", secret},
           {"memory.save", {{"text", "prefers pnpm over npm!"}}, "INVALID_REQUEST", "this is already saved"},
           {"memory.save", {{"id", "mem_0000000000000000"}, {"text", "x"}}, "NOT_FOUND", "no such memory"},
           {"memory.delete", {{"id", "mem_0000000000000000"}}, "NOT_FOUND", "no such memory"},
           {"memory.save",
            {{"text", "x"}, {"source", "chat"}},
            "INVALID_REQUEST",
            "invalid memory.save body: unknown field `source`, expected `id` or `text`"},
           {"memory.save", json::object(), "INVALID_REQUEST",
            "invalid memory.save body: missing field `text`"},
           {"memory.save", json::array({"x"}), "INVALID_REQUEST",
            "invalid memory.save body: expected an object"},
           {"memory.save",
            {{"text", 5}},
            "INVALID_REQUEST",
            "invalid memory.save body: invalid type: integer `5`, expected a string"},
           {"memory.delete",
            {{"id", nullptr}},
            "INVALID_REQUEST",
            "invalid memory.delete body: invalid type: null, expected a string"},
           {"memory.configure",
            {{"settings", {{"enabled", nullptr}}}},
            "INVALID_REQUEST",
            "invalid memory.configure body: invalid type: null, expected a boolean"},
           {"memory.chat", {{"thread_id", "thr_none"}}, "NOT_FOUND", "unknown conversation"},
           {"memory.get", {{"x", 1}}, "INVALID_REQUEST", "memory.get takes no parameters"},
           {"memory.reset", json::array(), "INVALID_REQUEST", "memory.reset takes no parameters"},
       }) {
    const json e = err(c.method, c.body);
    EXPECT_EQ(e["code"], c.code) << c.method << " " << c.body;
    EXPECT_EQ(e["message"], c.message) << c.method << " " << c.body;
    EXPECT_EQ(e["retry_class"], "NEVER");
  }
  EXPECT_EQ(meta("memories"), before);
  EXPECT_EQ(meta("memory.settings"), "<none>");
}

// A password's short name, "is" and a value: refused when the value is shaped
// like a password, kept when it is a plain word or a path.
TEST_F(MemoryE2E, APasswordStatedInWordsIsRefusedAnOrdinarySentenceKept) {
  const std::string secret =
      "that looks like a password, key or token; Vireo does not keep secrets in memory";
  struct Case {
    std::string text;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {"The root pwd is Tr0ub4dor&3", true},
           {"the pw is hunter2.", true},
           {"The root pass is s3cret!", true},
           {"The staging PASS is 48213377", true},
           {"The VPN (pwd is Xy!zzy-q) is shared", true},
           {"the pass is narrow", false},
           {"The boarding pass is in the email", false},
           {"The pwd is the project root", false},
           {"The pwd is /home/dana/src/app", false},
           {"The pass is well-known", false},
           {"The pass is 2000m high", false},
           {"the bypass is 4x4-only", false},
       }) {
    if (c.refused) {
      const json e = err("memory.save", {{"text", c.text}});
      EXPECT_EQ(e["message"], secret) << c.text;
    } else {
      const auto kept = texts(ok("memory.save", {{"text", c.text}}));
      EXPECT_NE(std::find(kept.begin(), kept.end(), c.text), kept.end()) << c.text;
    }
  }
}

TEST_F(MemoryE2E, LimitsCountCharactersAfterTidying) {
  EXPECT_EQ(ok("memory.save", {{"text", std::string(300, 'a')}})["memories"].size(), 1u);
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  EXPECT_EQ(ok("memory.save", {{"text", "  " + wide + "  "}})["memories"].size(), 2u);
  // A correction may state what another memory states.
  const json state = ok("memory.save", {{"text", "Uses Vim."}});
  const std::string vim = state["memories"][0]["id"];
  EXPECT_EQ(texts(ok("memory.save", {{"id", vim}, {"text", std::string(300, 'a')}}))[0],
            std::string(300, 'a'));
}

TEST_F(MemoryE2E, OrderEditsAndTheFullList) {
  // Stored order a, b, c, d, e, f; creation times give the answer's order,
  // unreadable times count as 0 and keep stored order; a numeric time drops
  // the element, and the next save rewrites the row without it.
  put_meta("memories",
           "[" + stored("mem_a", "alpha", "abc") + "," + stored("mem_b", "bravo", "20") + "," +
               stored("mem_c", "charlie", "+") + "," + stored("mem_d", "delta", "99999999999999999999") +
               "," + stored("mem_e", "echo", "+30", "learned") + "," + stored("mem_f", "foxtrot", "-5") +
               ",{\"id\":\"mem_n\",\"text\":\"numeric\",\"source\":\"added\",\"created_at_ms\":1," +
               "\"updated_at_ms\":\"1\"}]");
  EXPECT_EQ(texts(ok("memory.get", nullptr)),
            (std::vector<std::string>{"echo", "bravo", "alpha", "charlie", "delta", "foxtrot"}));
  // An edit keeps place, source and creation time.
  const json edited = ok("memory.save", {{"id", "mem_e"}, {"text", "echo again"}});
  EXPECT_EQ(edited["memories"][0]["id"], "mem_e");
  EXPECT_EQ(edited["memories"][0]["source"], "learned");
  EXPECT_EQ(edited["memories"][0]["created_at_ms"], "+30");
  EXPECT_NE(edited["memories"][0]["updated_at_ms"], "+30");
  EXPECT_EQ(meta("memories").find("numeric"), std::string::npos);
  EXPECT_EQ(texts(ok("memory.delete", {{"id", "mem_b"}})),
            (std::vector<std::string>{"echo again", "alpha", "charlie", "delta", "foxtrot"}));

  // 200 stored: a new one is refused, an edit goes through.
  std::string list = "[";
  for (int i = 0; i < 200; ++i)
    list += (i ? "," : "") +
            stored("mem_" + std::to_string(i), "fact number " + std::to_string(i), std::to_string(i));
  put_meta("memories", list + "]");
  const json e = err("memory.save", {{"text", "Uses Vim."}});
  EXPECT_EQ(e["message"], "memory is full (200); delete some first");
  EXPECT_EQ(ok("memory.save", {{"id", "mem_7"}, {"text", "Uses Vim."}})["memories"].size(), 200u);
}

TEST_F(MemoryE2E, ConfigureAndResetKeepWhatTheyShould) {
  const json state = ok("memory.configure", {{"settings", {{"enabled", true}, {"x", 1}}}});
  EXPECT_EQ(state["settings"], json({{"enabled", true}, {"reference", true}, {"generate", true}}));
  EXPECT_EQ(meta("memory.settings"), R"({"enabled":true,"reference":true,"generate":true})");
  ok("memory.configure", {{"settings", {{"enabled", true}, {"generate", false}}}});
  EXPECT_EQ(meta("memory.settings"), R"({"enabled":true,"reference":true,"generate":false})");

  ok("memory.save", {{"text", "Uses Vim."}});
  put_meta("chat_memory:thr_1", R"({"reference":false,"generate":true})");
  put_meta("memory_turn:task_1", R"({"used":["m"],"saved":[],"forgot":0})");
  put_meta("memory_turn:", "{}");
  put_meta("memory_turnX", "kept");
  put_meta("memory_turn", "kept too");
  const json reset = ok("memory.reset", json::object());
  EXPECT_EQ(reset["memories"], json::array());
  EXPECT_EQ(reset["settings"]["generate"], false);
  EXPECT_EQ(meta("memories"), "<none>");
  EXPECT_EQ(meta("memory_turn:task_1"), "<none>");
  EXPECT_EQ(meta("memory_turn:"), "<none>");
  EXPECT_EQ(meta("memory_turnX"), "kept");
  EXPECT_EQ(meta("memory_turn"), "kept too");
  EXPECT_EQ(meta("chat_memory:thr_1"), R"({"reference":false,"generate":true})");
  EXPECT_EQ(meta("memory.settings"), R"({"enabled":true,"reference":true,"generate":false})");
}

// An outside writer holds the write lock past the engine's busy wait: the
// save answers BUSY and stores nothing.
TEST_F(MemoryE2E, AHeldWriteLockIsBusy) {
  ok("memory.save", {{"text", "Uses Vim."}});
  const std::string before = meta("memories");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
  // The engine may be writing as the test takes the lock: wait for it.
  sqlite3_busy_timeout(h, 60'000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const json r = call("memory.save", {{"text", "Writes Go services."}});
  ASSERT_EQ(sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  ASSERT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["error"]["code"], "BUSY");
  EXPECT_EQ(r["error"]["retry_class"], "AFTER_BACKOFF");
  EXPECT_EQ(r["error"]["message"], "database error: database is locked");
  EXPECT_EQ(meta("memories"), before);
  EXPECT_EQ(ok("memory.save", {{"text", "Writes Go services."}})["memories"].size(), 2u);
}

// Saves sent without waiting, the core killed while they run: every save
// that was answered is in the list after a restart. (Each text differs in
// one word of four, so none is "already saved".)
TEST_F(MemoryE2E, KillNineKeepsEveryAcknowledgedSave) {
  constexpr int SENT = 40;
  for (int i = 0; i < SENT; ++i)
    ASSERT_TRUE(
        core_->send(tarn_test::request("s" + std::to_string(i), "memory.save",
                                       {{"text", "Keeps note " + std::to_string(1000 + i) + " safe"}})));
  std::set<std::string> acknowledged;
  while (acknowledged.size() < SENT / 2) {
    auto frame = core_->read(10s);
    ASSERT_TRUE(frame);
    if ((*frame)["kind"] == "response" && (*frame)["ok"] == true) acknowledged.insert((*frame)["request_id"]);
  }
  ::kill(core_->pid(), SIGKILL);
  // Answers already written before the kill count too.
  while (auto frame = core_->read(500ms))
    if ((*frame)["kind"] == "response" && (*frame)["ok"] == true) acknowledged.insert((*frame)["request_id"]);
  core_->wait_exit();
  start();
  const json state = ok("memory.get", nullptr);
  std::set<std::string> kept;
  for (const auto& m : state["memories"]) kept.insert(m["text"]);
  for (const std::string& id : acknowledged)
    EXPECT_TRUE(kept.contains("Keeps note " + std::to_string(1000 + std::stoi(id.substr(1))) + " safe"))
        << id;
  EXPECT_GE(kept.size(), acknowledged.size());
}

// The data directory on a small file system of its own, filled up: the
// save fails with the database's own words and the list stays as it was.
TEST(MemoryFullDisk, TheSaveFailsAndTheListStays) {
  tarn_test::TempDir tmp("tarn-e2e-memory-full");
  const std::filesystem::path data = tmp / "data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=24m"), 0)
      << "the test needs to mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  tarn_test::FrameClient core({"--data-dir", data.string()});
  core.handshake();
  int n = 0;
  auto call = [&](std::string_view method, json body) {
    return core.call("r" + std::to_string(++n), method, body);
  };
  for (const char* text : {"Uses Vim.", "Writes Go services.", "Prefers tabs."})
    ASSERT_EQ(call("memory.save", {{"text", text}})["ok"], true);
  const json before = call("memory.get", nullptr)["body"];
  {
    std::FILE* filler = std::fopen((data / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(1 << 16, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  const json r = call("memory.save", {{"text", "Deploys on Fridays."}});
  std::filesystem::remove(data / "filler");
  ASSERT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["error"]["code"], "STORAGE_UNAVAILABLE");
  EXPECT_EQ(r["error"]["message"], "database error: database or disk is full");
  EXPECT_EQ(call("memory.get", nullptr)["body"], before);
  EXPECT_EQ(call("memory.save", {{"text", "Deploys on Fridays."}})["ok"], true);
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace
}  // namespace memory_test
