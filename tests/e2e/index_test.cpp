// The syntax index through the real binary: a workspace of five languages is
// indexed after "workspace.open" (pending first, then published with
// `index_updated`), its counts equal the database's, the watcher picks up
// edits, new and renamed folders, a restart parses only what changed, and
// the queries answer their edge cases and refuse bad parameters.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace index_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;
using tarn_test::write_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One column of one row of a query, run with the sqlite3 library on the data directory.
std::string sql_value(const fs::path& data, const std::string& query) {
  sqlite3* h = nullptr;
  sqlite3_open_v2((data / "tarn.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

void fixture(const fs::path& root) {
  write_file(root / "src/lib.rs",
             "pub struct Point { x: i32 }\nimpl Point { pub fn new() -> Self { Point { x: 0 } } }\n");
  write_file(root / "app/main.ts", "export function start(): void {}\nexport class Server { listen() {} }\n");
  write_file(root / "app/view.tsx", "export const View = () => <div/>;\n");
  write_file(root / "web/util.js", "function helper() {}\nconst value = 1;\n");
  write_file(root / "tools/run.py", "import os\nclass Runner:\n    def go(self): pass\n");
  std::string deep = "x = ";
  for (int i = 0; i < 500; ++i) deep += "[";
  for (int i = 0; i < 500; ++i) deep += "]";
  write_file(root / "tools/deep.py", deep + "\ndef after(): pass\n");
  write_file(root / "node_modules/dep/index.js", "function hidden() {}\n");
  write_file(root / "README.md", "# not code\n");
}

struct Core {
  Core(const fs::path& data, std::vector<std::string> extra = {}) : client(args(data, std::move(extra))) {
    auto ack = client.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  static std::vector<std::string> args(const fs::path& data, std::vector<std::string> extra) {
    std::vector<std::string> a{"--data-dir", data.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ~Core() {
    client.close_stdin();
    EXPECT_EQ(client.wait_exit(), 0) << client.stderr_text();
  }
  json call(std::string_view method, const json& body) {
    return client.call(std::to_string(++n), method, body, 30s);
  }
  json body(std::string_view method, const json& params) {
    auto r = call(method, params);
    EXPECT_TRUE(r.contains("body")) << method << ": " << r.dump();
    return r["body"];
  }
  // Waits for an `index_updated` of the workspace after `after`; its event, or null.
  json wait_updated(const std::string& ws, std::string& after, std::chrono::seconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto r = body("events.list", {{"after_seq", after}, {"wait_ms", 2000}});
      for (const auto& rec : r["events"]) {
        after = rec["seq"];
        if (rec["event"]["type"] == "index_updated" && rec["event"]["workspace_id"] == ws)
          return rec["event"];
      }
    }
    return nullptr;
  }
  std::string latest() { return body("events.list", {{"after_seq", "0"}, {"limit", 1}})["latest_seq"]; }
  // Status once nothing is pending.
  json settled(const std::string& ws) {
    for (int i = 0; i < 300; ++i) {
      auto s = body("index.status", {{"workspace_id", ws}});
      if (s["pending"] == false) return s;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  FrameClient client;
  int n = 0;
};

std::vector<std::string> names_of(const json& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) out.push_back(s["qualified_name"]);
  return out;
}

TEST(IndexE2E, FiveLanguagesIndexedWatchedAndRestarted) {
  TempDir tmp("index-e2e");
  const fs::path root = tmp / "project", data = tmp / "data";
  fixture(root);
  std::string ws, after = "0";
  {
    Core core(data);
    ws = core.body("workspace.open", {{"root_path", root.string()}})["workspace_id"];
    auto first = core.body("index.status", {{"workspace_id", ws}});
    EXPECT_EQ(first["pending"], true);
    EXPECT_EQ(first["generation"], "0");
    EXPECT_EQ(first["published_at_unix_ms"], nullptr);
    EXPECT_EQ(first["watcher"], "active");

    auto updated = core.wait_updated(ws, after);
    ASSERT_FALSE(updated.is_null());
    EXPECT_EQ(updated["files_changed"], 6);
    auto status = core.settled(ws);
    ASSERT_FALSE(status.is_null());
    const std::string wsq = "'" + ws + "'";
    EXPECT_EQ(std::to_string(status["files"].get<int>()),
              sql_value(data, "SELECT COUNT(*) FROM index_files WHERE workspace_id = " + wsq));
    EXPECT_EQ(std::to_string(status["symbols"].get<int>()),
              sql_value(data, "SELECT COUNT(*) FROM symbols WHERE workspace_id = " + wsq));
    EXPECT_EQ(status["generation"], sql_value(data, "SELECT generation FROM index_state"));
    EXPECT_EQ(status["files"], 6);
    EXPECT_EQ(status["by_state"],
              json::parse(R"([{"count":1,"key":"depth_limited"},{"count":5,"key":"ok"}])"));
    EXPECT_EQ(status["by_language"],
              json::parse(R"([{"count":1,"key":"javascript"},{"count":2,"key":"python"},
      {"count":1,"key":"rust"},{"count":1,"key":"tsx"},{"count":1,"key":"typescript"}])"));
    EXPECT_TRUE(status["published_at_unix_ms"].is_string());
    EXPECT_EQ(status["skipped_files"], 0);

    // The watcher: an edit, a new folder, then a folder renamed and edited inside.
    write_file(root / "web/util.js", "function helper() {}\nfunction added() {}\n");
    ASSERT_FALSE(core.wait_updated(ws, after).is_null());
    auto found = core.body("index.search", {{"workspace_id", ws}, {"query", "added"}});
    EXPECT_EQ(names_of(found["symbols"]), std::vector<std::string>{"added"});
    fs::create_directories(root / "fresh/inner");
    write_file(root / "fresh/inner/new.rs", "fn brand_new() {}\n");
    ASSERT_FALSE(core.wait_updated(ws, after).is_null());
    core.settled(ws);
    EXPECT_EQ(names_of(core.body("index.search", {{"workspace_id", ws}, {"query", "brand_new"}})["symbols"]),
              std::vector<std::string>{"brand_new"});
    fs::rename(root / "fresh", root / "moved");
    ASSERT_FALSE(core.wait_updated(ws, after).is_null());
    core.settled(ws);
    write_file(root / "moved/inner/new.rs", "fn brand_new() {}\nfn after_move() {}\n");
    ASSERT_FALSE(core.wait_updated(ws, after).is_null());
    core.settled(ws);
    auto moved = core.body("index.search", {{"workspace_id", ws}, {"query", "after_move"}});
    ASSERT_EQ(moved["symbols"].size(), 1u);
    EXPECT_EQ(moved["symbols"][0]["path"], "moved/inner/new.rs");
    auto old = core.body("index.outline", {{"workspace_id", ws}, {"path", "fresh/inner/new.rs"}});
    EXPECT_EQ(old["file"], nullptr);
    // Nothing in an excluded folder is indexed, even when it changes.
    write_file(root / "node_modules/dep/index.js", "function hidden2() {}\n");
    std::this_thread::sleep_for(300ms);
    core.settled(ws);
    EXPECT_EQ(core.body("index.search", {{"workspace_id", ws}, {"query", "hidden"}})["symbols"],
              json::array());
  }

  // Changed while the engine was down: only that file is parsed again.
  write_file(root / "tools/run.py",
             "import os\nclass Runner:\n    def go(self): pass\n    def stop(self): pass\n");
  Core core(data);
  std::string after2 = core.latest();
  ASSERT_EQ(core.body("workspace.open", {{"root_path", root.string()}})["workspace_id"], ws);
  auto updated = core.wait_updated(ws, after2);
  ASSERT_FALSE(updated.is_null());
  EXPECT_EQ(updated["files_changed"], 1);
  EXPECT_EQ(updated["files_removed"], 0);
  core.settled(ws);
  const std::string gen = sql_value(data, "SELECT generation FROM index_state");
  EXPECT_EQ(sql_value(data, "SELECT group_concat(path, ',') FROM index_files WHERE generation = " + gen),
            "tools/run.py");
}

TEST(IndexE2E, QueriesAndRefusals) {
  TempDir tmp("index-q");
  const fs::path root = tmp / "project", data = tmp / "data";
  write_file(root / "a.rs",
             "struct New;\nfn new_user() {}\nmod foo { fn renew() {} }\nfn a_b() {}\nfn axb() {}\n"
             "trait T { fn m(&self); }\nfn pct_100() {}\n");
  Core core(data);
  const std::string ws = core.body("workspace.open", {{"root_path", root.string()}})["workspace_id"];
  std::string after = "0";
  ASSERT_FALSE(core.wait_updated(ws, after).is_null());
  core.settled(ws);

  struct Case {
    json params;
    std::vector<std::string> names;  // qualified names in answer order
  } cases[] = {
      {{{"query", "new"}}, {"New", "new_user", "foo::renew"}},
      {{{"query", "a_b"}}, {"a_b"}},
      {{{"query", "%"}}, {}},
      {{{"query", "_"}}, {"a_b", "pct_100", "new_user"}},
      {{{"query", "new"}, {"limit", 0}}, {"New"}},
      {{{"query", "new"}, {"kind", "function"}}, {"new_user", "foo::renew"}},
      {{{"query", "m"}, {"kind", "function"}}, {}},
      {{{"query", "m"}, {"kind", "method"}}, {"T::m"}},
      {{{"query", " new"}}, {}},
  };
  for (auto& c : cases) {
    json params = c.params;
    params["workspace_id"] = ws;
    auto r = core.body("index.search", params);
    EXPECT_EQ(names_of(r["symbols"]), c.names) << params.dump();
    EXPECT_EQ(r["file"], nullptr);
    for (const auto& s : r["symbols"]) EXPECT_EQ(s["evidence"], "tree-sitter");
  }

  // Limits: 200 bytes is accepted, 201 or only spaces refused.
  EXPECT_TRUE(
      core.call("index.search", {{"workspace_id", ws}, {"query", std::string(200, 'q')}}).contains("body"));
  for (const std::string& q : {std::string(201, 'q'), std::string("   ")}) {
    auto r = core.call("index.search", {{"workspace_id", ws}, {"query", q}});
    EXPECT_EQ(r["error"]["code"], "INVALID_REQUEST");
    EXPECT_EQ(r["error"]["message"], "query must be 1..=200 bytes");
  }

  auto outline = core.body("index.outline", {{"workspace_id", ws}, {"path", "a.rs"}});
  EXPECT_EQ(outline["file"]["parse_state"], "ok");
  EXPECT_EQ(outline["file"]["language"], "rust");
  EXPECT_EQ(outline["file"]["grammar_version"], "tree-sitter-rust 0.24.2");
  EXPECT_EQ(outline["file"]["source"], "disk");
  EXPECT_EQ(outline["file"]["symbol_count"], 9);
  EXPECT_EQ(outline["symbols"].size(), 9u);
  EXPECT_EQ(outline["symbols"][2]["qualified_name"], "foo");
  EXPECT_EQ(outline["symbols"][3]["qualified_name"], "foo::renew");
  EXPECT_EQ(outline["symbols"][3]["parent_id"], outline["symbols"][2]["symbol_id"]);
  EXPECT_EQ(
      outline["symbols"][0]["full"],
      json::parse(
          R"({"end":{"col_utf16":11,"row":0},"end_byte":11,"start":{"col_utf16":0,"row":0},"start_byte":0})"));
  auto missing = core.body("index.outline", {{"workspace_id", ws}, {"path", "none.rs"}});
  EXPECT_EQ(missing["file"], nullptr);
  EXPECT_EQ(missing["symbols"], json::array());
  EXPECT_EQ(missing["generation"], outline["generation"]);
  auto dotdot = core.call("index.outline", {{"workspace_id", ws}, {"path", "a/../a.rs"}});
  EXPECT_EQ(dotdot["error"]["code"], "PATH_REJECTED");
  EXPECT_EQ(dotdot["error"]["message"], "path may not contain '.' or '..'");

  auto unknown = core.call("index.status", {{"workspace_id", "ws_0000000000000000"}});
  EXPECT_EQ(unknown["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(unknown["error"]["message"], "unknown workspace");

  struct Refusal {
    const char* method;
    json params;
    const char* message;
  } refusals[] = {
      {"index.status",
       {{"workspace_id", ws}, {"path", "x"}},
       "invalid index.status body: unknown field `path`, expected `workspace_id`"},
      {"index.outline", json::object(), "invalid index.outline body: missing field `workspace_id`"},
      {"index.outline",
       {{"workspace_id", ws}, {"path", "a"}, {"x", 1}},
       "invalid index.outline body: unknown field `x`, expected `workspace_id` or `path`"},
      {"index.search",
       {{"workspace_id", ws}, {"query", "a"}, {"limit", -1}},
       "invalid index.search body: invalid value: integer `-1`, expected u32"},
      {"index.search",
       {{"workspace_id", ws}, {"query", "a"}, {"limit", 1.5}},
       "invalid index.search body: invalid type: floating point `1.5`, expected u32"},
      {"index.status",
       {{"workspace_id", 12}},
       "invalid index.status body: invalid type: integer `12`, expected a string"},
  };
  for (const auto& r : refusals) {
    auto got = core.call(r.method, r.params);
    EXPECT_EQ(got["error"]["code"], "INVALID_REQUEST") << got.dump();
    EXPECT_EQ(got["error"]["message"], r.message);
  }
}

}  // namespace
}  // namespace index_test
