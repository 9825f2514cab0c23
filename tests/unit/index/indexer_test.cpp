// The indexer in-process on a real database and real folders (no watcher):
// full scans with the file policy, touches and flushes, stable symbol ids,
// removals below a folder, a stale extractor, files too large, not UTF-8 or
// binary, a full channel, stopping and relocation.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "domain/api/documents.hpp"
#include "domain/api/index.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/index/extract_memo.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/policy.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace indexer_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarn_domain::api;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_test::write_file;
using namespace std::chrono_literals;

std::string run_text(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p) {
    const std::size_t n = fread(buf, 1, sizeof buf, p);
    if (n == 0) break;
    out.append(buf, n);
  }
  if (p) pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// b3sum of a file, the digest alone.
std::string b3sum(const fs::path& file) { return run_text("b3sum --no-names " + file.string()); }

std::vector<std::vector<std::string>> rows(const fs::path& data, const std::string& query) {
  sqlite3* h = nullptr;
  sqlite3_open_v2((data / "tarn.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  std::vector<std::vector<std::string>> out;
  if (sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

void sql(const fs::path& data, const std::string& statement) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((data / "tarn.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  ASSERT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = run(Engine::open(data(), "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                              std::nullopt, std::nullopt));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  void TearDown() override { engine_.reset(); }

  fs::path data() const { return tmp_ / "data"; }
  fs::path root() const { return tmp_ / "project"; }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return tarn_test::run_async(io_, std::move(aw), std::chrono::seconds(60));
  }
  std::string open() {
    auto info = run(engine_->workspaces().open_workspace(root().string()));
    EXPECT_TRUE(info) << info.error().message;
    return info ? info->workspace_id : "";
  }
  std::int64_t flush(const std::string& ws) {
    auto g = run(engine_->index().index_flush(ws));
    EXPECT_TRUE(g) << g.error().message;
    return g ? *g : -1;
  }
  IndexStatus status(const std::string& ws) {
    auto s = run(engine_->index().index_status(IndexStatusRequest{ws}));
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : IndexStatus{};
  }
  std::vector<std::vector<std::string>> files() {
    return rows(data(),
                "SELECT path, parse_state, language, symbol_count, source FROM index_files ORDER BY path");
  }

  asio::io_context io_;
  tarn_test::TempDir tmp_{"indexer"};
  std::shared_ptr<Engine> engine_;
};

TEST_F(IndexerTest, FullScanHonoursThePolicyAndCountsStates) {
  write_file(root() / "src/main.rs", "fn main() {}\nstruct S;\n");
  write_file(root() / "web/app.ts", "export function run() {}\n");
  write_file(root() / "web/nul.js", std::string("function a() {}\n\0\0\0function b() {}\n", 36));
  write_file(root() / "bad.py", std::string("def f():\n    return '\xFF'\n"));
  write_file(root() / "node_modules/x/index.js", "function hidden() {}\n");
  write_file(root() / "target/debug/build.rs", "fn hidden() {}\n");
  write_file(root() / "pkg.egg-info/setup.py", "def hidden(): pass\n");
  write_file(root() / ".tarn-tmp-abc.py", "def hidden(): pass\n");
  write_file(root() / "keys/id_rsa_gen.py", "def hidden(): pass\n");  // a secret's name under the file policy
  write_file(root() / "notes.txt", "fn not_code() {}\n");
  std::string large(1024 * 1024 + 1, 'x');
  write_file(root() / "big.js", large);
  fs::create_symlink("/", root() / "to_root");
  fs::create_symlink(tmp_.path(), root() / "outward");
  fs::create_symlink(root() / "src/main.rs", root() / "link.rs");

  const std::string ws = open();
  const IndexStatus pending = status(ws);
  EXPECT_EQ(pending.watcher, "off");
  const std::int64_t g = flush(ws);
  EXPECT_GE(g, 1);
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{
                         {"bad.py", "not_utf8", "python", "0", "disk"},
                         {"big.js", "too_large", "javascript", "0", "disk"},
                         {"src/main.rs", "ok", "rust", "2", "disk"},
                         {"web/app.ts", "ok", "typescript", "1", "disk"},
                         {"web/nul.js", "syntax_errors", "javascript", "2", "disk"},
                     }));
  // The large file was hashed in chunks: its digest and length are the file's.
  auto big = rows(data(), "SELECT file_digest, byte_length FROM index_files WHERE path = 'big.js'");
  EXPECT_EQ(big[0][0], b3sum(root() / "big.js"));
  EXPECT_EQ(big[0][1], std::to_string(large.size()));
  auto main_rs = rows(data(), "SELECT file_digest FROM index_files WHERE path = 'src/main.rs'");
  EXPECT_EQ(main_rs[0][0], b3sum(root() / "src/main.rs"));

  const IndexStatus s = status(ws);
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.generation, std::to_string(g));
  EXPECT_EQ(s.files, 5u);
  EXPECT_EQ(s.symbols, 5u);
  EXPECT_EQ(s.by_state,
            (std::vector<CountEntry>{{"not_utf8", 1}, {"ok", 2}, {"syntax_errors", 1}, {"too_large", 1}}));
  EXPECT_EQ(s.skipped_files, 0u);
}

// What a full scan extracts is kept for a run's own index under the bytes'
// digest and language, as that index would extract it; a file too large to
// parse leaves nothing, neither under its whole digest nor its first bytes'.
TEST_F(IndexerTest, ExtractionsAreKeptForARunsIndexAsItWouldMakeThem) {
  namespace cst = tarn_engine::index::cst;
  const std::string unique = tarn_engine::util::new_id("k");
  const std::vector<std::pair<std::string, std::string>> parsed = {
      {"src/main.rs", "fn main() {}\nstruct S; // " + unique + "\n"},
      {"web/app.ts", "export function run() {} // " + unique + "\n"},
      {"bad.py", "def f():\n    return '\xFF' # " + unique + "\n"},
  };
  for (const auto& [path, contents] : parsed) write_file(root() / path, contents);
  const std::string large = unique + std::string(1024 * 1024, 'x');
  write_file(root() / "big.js", large);
  flush(open());

  for (const auto& [path, contents] : parsed) {
    const cst::Lang lang = *cst::Lang::from_path(path);
    const auto kept = tarn_engine::index::remembered_extract(lang, tarn_engine::util::digest_hex(contents));
    ASSERT_TRUE(kept) << path;
    const auto alone = cst::extract(lang, std::string_view(contents), tarn_engine::index::PARSE_BUDGET);
    EXPECT_EQ(kept->symbols, alone.symbols) << path;
    EXPECT_EQ(kept->state, alone.state) << path;
    EXPECT_EQ(kept->lang, alone.lang) << path;
  }
  const cst::Lang js = *cst::Lang::from_path("big.js");
  EXPECT_FALSE(tarn_engine::index::remembered_extract(js, tarn_engine::util::digest_hex(large)));
  EXPECT_FALSE(tarn_engine::index::remembered_extract(
      js, tarn_engine::util::digest_hex(std::string_view(large).substr(0, cst::MAX_FILE_BYTES))));
}

TEST_F(IndexerTest, TouchFlushStableIdsAndRemovals) {
  write_file(root() / "lib/a.py", "class A:\n    def m(self): pass\n    def m(self): pass\n");
  write_file(root() / "lib/sub/b.rs", "fn b() {}\n");
  write_file(root() / "c.js", "function c() {}\n");
  const std::string ws = open();
  const std::int64_t g1 = flush(ws);
  auto ids = rows(data(),
                  "SELECT symbol_id, qualified_name, ordinal, kind FROM symbols WHERE path = 'lib/a.py' "
                  "ORDER BY full_start, ordinal");
  ASSERT_EQ(ids.size(), 3u);
  // Ids are BLAKE3 over workspace, path, kind, qualified name and ordinal, NUL between them.
  for (const auto& r : ids) {
    tarn_test::TempDir t("sid");
    std::string joined = ws + '\0' + "lib/a.py" + '\0' + r[3] + '\0' + r[1] + '\0' + r[2];
    write_file(t / "parts", joined);
    EXPECT_EQ(r[0], "sym_" + b3sum(t / "parts").substr(0, 20));
  }
  EXPECT_NE(ids[1][0], ids[2][0]);
  EXPECT_EQ(ids[1][2], "0");
  EXPECT_EQ(ids[2][2], "1");

  // Nothing to do: the same generation.
  EXPECT_EQ(flush(ws), g1);
  engine_->index().index_touch(ws, {"c.js"});
  EXPECT_EQ(flush(ws), g1);

  // An edit of one method keeps the ids of everything unchanged.
  write_file(root() / "lib/a.py",
             "class A:\n    def m(self): return 1\n    def m(self): pass\n    def n(self): pass\n");
  engine_->index().index_touch(ws, {"lib/a.py"});
  const std::int64_t g2 = flush(ws);
  EXPECT_EQ(g2, g1 + 1);
  auto after =
      rows(data(), "SELECT symbol_id FROM symbols WHERE path = 'lib/a.py' ORDER BY full_start, ordinal");
  ASSERT_EQ(after.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i][0], ids[i][0]);
  auto event = rows(
      data(), "SELECT payload FROM events WHERE payload LIKE '%index_updated%' ORDER BY seq DESC LIMIT 1");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_NE(event[0][0].find(fmt::format("\"generation\":\"{}\"", g2)), std::string::npos) << event[0][0];
  EXPECT_NE(event[0][0].find("\"files_changed\":1"), std::string::npos) << event[0][0];

  // A folder removed: the touch names only the folder.
  fs::remove_all(root() / "lib");
  engine_->index().index_touch(ws, {"lib"});
  EXPECT_EQ(flush(ws), g2 + 1);
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"c.js", "ok", "javascript", "1", "disk"}}));
  EXPECT_EQ(rows(data(), "SELECT COUNT(*) FROM symbols")[0][0], "1");

  // A path the policy excludes or without a language is neither indexed nor removed.
  write_file(root() / "node_modules/x.js", "function x() {}\n");
  engine_->index().index_touch(ws, {"node_modules/x.js", "README", "c.js"});
  EXPECT_EQ(flush(ws), g2 + 1);

  // A configuration file makes the batch a full scan: an untouched new file is found.
  write_file(root() / "found.rs", "fn found() {}\n");
  engine_->index().index_touch(ws, {"crates/x/Cargo.toml"});
  EXPECT_EQ(flush(ws), g2 + 2);
  EXPECT_EQ(rows(data(), "SELECT COUNT(*) FROM index_files WHERE path = 'found.rs'")[0][0], "1");

  // More touches than the channel holds: paths are dropped but the next batch scans everything.
  write_file(root() / "later.rs", "fn later() {}\n");
  for (int i = 0; i < 1100; ++i) engine_->index().index_touch(ws, {fmt::format("nothing{}.rs", i)});
  flush(ws);
  EXPECT_EQ(rows(data(), "SELECT COUNT(*) FROM index_files WHERE path = 'later.rs'")[0][0], "1");
}

// The editor's unsaved text is what gets indexed; saving the same text
// changes nothing; closing falls back to the disk.
TEST_F(IndexerTest, UnsavedBuffersAreIndexedFromTheEditor) {
  write_file(root() / "app.py",
             "\xEF\xBB\xBF"
             "def old():\n    pass\n");
  const std::string ws = open();
  const std::int64_t g1 = flush(ws);
  auto& docs = engine_->documents();
  auto opened = run(docs.open_document(DocumentOpenRequest{.workspace_id = ws, .path = "app.py"}));
  ASSERT_TRUE(opened) << opened.error().message;
  // "old" becomes "renamed" (UTF-16 columns 4..7 of the text after the byte-order mark).
  auto edited = run(docs.edit_document(
      DocumentEditRequest{.document_id = opened->document_id,
                          .base_revision = opened->revision,
                          .client_edit_id = "e1",
                          .edits = {TextEdit{.start_utf16 = 4, .end_utf16 = 7, .text = "renamed"}}}));
  ASSERT_TRUE(edited) << edited.error().message;
  const std::int64_t g2 = flush(ws);
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_EQ(files(), (std::vector<std::vector<std::string>>{{"app.py", "ok", "python", "1", "buffer"}}));
  EXPECT_EQ(rows(data(), "SELECT name FROM symbols")[0][0], "renamed");
  // The buffer's bytes, byte-order mark included, are what was digested.
  write_file(tmp_ / "expected.py",
             "\xEF\xBB\xBF"
             "def renamed():\n    pass\n");
  EXPECT_EQ(rows(data(), "SELECT file_digest FROM index_files")[0][0], b3sum(tmp_ / "expected.py"));
  EXPECT_EQ(tarn_test::read_file(root() / "app.py"),
            "\xEF\xBB\xBF"
            "def old():\n    pass\n");

  // Saved: the disk now holds the same bytes, so nothing is published.
  auto saved = run(docs.save_document(
      DocumentSaveRequest{.document_id = opened->document_id, .revision = edited->revision}));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(flush(ws), g2);
  EXPECT_EQ(rows(data(), "SELECT source FROM index_files")[0][0], "buffer");
}

TEST_F(IndexerTest, StaleExtractorReextractsEverything) {
  write_file(root() / "a.rs", "fn a() {}\n");
  write_file(root() / "b.rs", "fn b() {}\n");
  const std::string ws = open();
  const std::int64_t g1 = flush(ws);
  sql(data(), "UPDATE index_state SET extractor_version = 'tarn-cst-2'");
  sql(data(), "UPDATE symbols SET name = 'old'");
  // A new indexer (as after a restart) sees the old version and parses every file again.
  engine_->index().stop(ws);
  const std::int64_t g2 = flush(ws);
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_EQ(rows(data(), "SELECT extractor_version FROM index_state")[0][0], "tarn-cst-3");
  EXPECT_EQ(rows(data(), "SELECT COUNT(*) FROM symbols WHERE name = 'old'")[0][0], "0");
  EXPECT_EQ(rows(data(), "SELECT COUNT(*) FROM index_files WHERE generation = " + std::to_string(g2))[0][0],
            "2");
}

TEST_F(IndexerTest, FlushOfAStoppedIndexerFailsAndAFreshOneStartsAtZero) {
  write_file(root() / "a.rs", "fn a() {}\n");
  const std::string ws = open();
  auto handle_r = run(engine_->index().indexer(ws));
  ASSERT_TRUE(handle_r);
  auto handle = *handle_r;
  // Before the first batch's 60 ms are over, the indexer is stopped: the waiting flush fails.
  auto flushing = [](std::shared_ptr<tarn_engine::index::IndexHandle> h, Engine& e,
                     std::string id) -> asio::awaitable<Result<std::int64_t>> {
    auto f = h->flush();
    e.index().stop(id);
    co_return co_await std::move(f);
  };
  auto r = run(flushing(handle, *engine_, ws));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "indexer stopped");
  EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::MalformedPayload);
  // The stopped indexer wrote nothing; its successor indexes the workspace.
  EXPECT_GE(flush(ws), 1);
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(IndexerTest, RelocationStopsTheOldIndexerAndTheNewOneFollowsTheFolder) {
  write_file(root() / "a.rs", "fn a() {}\n");
  const std::string ws = open();
  flush(ws);
  auto moved = run(engine_->workspaces().relocate_workspace(ws, (tmp_ / "elsewhere/project").string()));
  ASSERT_TRUE(moved) << moved.error().message;
  write_file(tmp_ / "elsewhere/project/a.rs", "fn a() {}\nfn b() {}\n");
  engine_->index().index_touch(ws, {"a.rs"});
  flush(ws);
  EXPECT_EQ(rows(data(), "SELECT qualified_name FROM symbols ORDER BY full_start"),
            (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

// The folder moves while a batch waits between two transactions: the old
// indexer writes nothing more, its successor indexes the moved folder, and an
// edit there afterwards leaves the rows of a fresh index of it.
TEST_F(IndexerTest, RelocationWhileABatchPausesBetweenTransactions) {
  for (int i = 0; i < 6; ++i)
    write_file(root() / fmt::format("m{}.py", i), fmt::format("def f{}(): pass\n", i));
  const fs::path moved = tmp_ / "elsewhere/project";
  std::string ws;
  auto relocated = std::make_shared<std::optional<Result<WorkspaceInfo>>>();
  int written = 0, paused = 0;
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    // The first file takes longer than a transaction's share, so the batch
    // commits it alone and pauses; the move comes in that pause.
    if (point == "index.file_written" && ++written == 1) std::this_thread::sleep_for(300ms);
    if (point == "index.between_transactions" && ++paused == 1) {
      auto move = [](std::shared_ptr<Engine> e, std::string id, std::string to,
                     std::shared_ptr<std::optional<Result<WorkspaceInfo>>> out) -> asio::awaitable<void> {
        *out = co_await e->workspaces().relocate_workspace(id, to);
      };
      asio::co_spawn(io_, move(engine_, ws, moved.string(), relocated), asio::detached);
    }
  });
  ws = open();
  auto wait_moved = [](std::shared_ptr<std::optional<Result<WorkspaceInfo>>> out) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!out->has_value()) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  };
  run(wait_moved(relocated));
  tarn_engine::util::set_pause_hook(nullptr);
  ASSERT_TRUE(**relocated) << (**relocated).error().message;
  EXPECT_EQ(paused, 1);
  flush(ws);
  write_file(moved / "m3.py", "def f3(): pass\ndef g3(): pass\n");
  engine_->index().index_touch(ws, {"m3.py"});
  flush(ws);

  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < 6; ++i) {
    const std::string name = fmt::format("m{}.py", i);
    want.push_back({name, b3sum(moved / name), i == 3 ? "2" : "1"});
  }
  EXPECT_EQ(rows(data(), "SELECT path, file_digest, symbol_count FROM index_files ORDER BY path"), want);
  EXPECT_EQ(rows(data(), "SELECT COUNT(*) FROM symbols")[0][0], "7");
  // Every row was written by some committed transaction of this workspace's indexers, none after the last
  // publish.
  EXPECT_EQ(
      rows(data(),
           "SELECT COUNT(*) FROM index_files WHERE generation > (SELECT generation FROM index_state)")[0][0],
      "0");
}

TEST(IndexWalk, LimitPolicyAndLinks) {
  tarn_test::TempDir tmp("walk");
  write_file(tmp / "b.rs", "");
  write_file(tmp / "a/z.py", "");
  write_file(tmp / "a/y.ts", "");
  write_file(tmp / "dist/out.js", "");
  write_file(tmp / "c.md", "");
  fs::create_symlink(tmp.path() / "a", tmp / "alias");
  auto ws = tarn_engine::workspace::Workspace::open("ws_x", "x", tmp.path());
  ASSERT_TRUE(ws);
  auto policy = &tarn_engine::snapshots::exclusion_reason;
  auto all = tarn_engine::index::walk(**ws, "", 20'000, policy);
  EXPECT_EQ(all.first, (std::vector<std::string>{"a/y.ts", "a/z.py", "b.rs"}));
  EXPECT_EQ(all.second, 0u);
  auto cut = tarn_engine::index::walk(**ws, "", 2, policy);
  EXPECT_EQ(cut.first.size(), 2u);
  EXPECT_EQ(cut.second, 1u);
  EXPECT_EQ(tarn_engine::index::walk(**ws, "a", 20'000, policy).first,
            (std::vector<std::string>{"a/y.ts", "a/z.py"}));
  EXPECT_EQ(tarn_engine::index::escape_like("a\\b%c_d"), "a\\\\b\\%c\\_d");
}

}  // namespace
}  // namespace indexer_test
