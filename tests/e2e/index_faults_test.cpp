// The syntax index under hostile trees and faults, through the real binary:
// a 2 GiB sparse file is hashed without being held (its digest is b3sum's),
// binary and NUL files get their states, symbolic links to "/" and outward
// are neither read nor watched, a file the engine (run as another user)
// cannot read leaves the rest current, a kill -9 in the middle of the first
// full index restarts to the rows of an undisturbed run, a batch that fails
// reports on standard error and makes the next batch a full scan, and a
// status that counted before the first scan ended reports it pending.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace index_faults_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;
using tarn_test::write_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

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

Rows rows(const fs::path& data, const std::string& query) {
  sqlite3* h = nullptr;
  sqlite3_open_v2((data / "tarn.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  Rows out;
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

struct Core {
  explicit Core(const fs::path& data, FrameClient::Options extra = {},
                std::string program = tarn_test::core_binary())
      : client(std::move(program), options(data, std::move(extra))) {
    auto ack = client.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump() << client.stderr_text();
  }
  static FrameClient::Options options(const fs::path& data, FrameClient::Options o) {
    o.args.insert(o.args.end(), {"--data-dir", data.string()});
    o.unset_env.push_back("TARN_TEST_PAUSE_AT");
    return o;
  }
  void end() {
    client.close_stdin();
    EXPECT_EQ(client.wait_exit(), 0) << client.stderr_text();
  }
  json body(std::string_view method, const json& params, std::chrono::seconds limit = 30s) {
    auto r = client.call(std::to_string(++n), method, params, limit);
    EXPECT_TRUE(r.contains("body")) << method << ": " << r.dump();
    return r["body"];
  }
  std::string open(const fs::path& root) {
    return body("workspace.open", {{"root_path", root.string()}})["workspace_id"];
  }
  // Status once nothing is pending.
  json settled(const std::string& ws, std::chrono::seconds limit = 120s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto s = body("index.status", {{"workspace_id", ws}});
      if (s["pending"] == false) return s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the index never settled";
    return nullptr;
  }
  // Waits for an `index_updated` after `after`.
  bool wait_updated(std::string& after, std::chrono::seconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto r = body("events.list", {{"after_seq", after}, {"wait_ms", 2000}});
      for (const auto& rec : r["events"]) {
        after = rec["seq"];
        if (rec["event"]["type"] == "index_updated") return true;
      }
    }
    return false;
  }
  std::string latest() { return body("events.list", {{"after_seq", "0"}, {"limit", 1}})["latest_seq"]; }
  bool wait_stderr(std::string_view text, std::chrono::seconds limit = 60s) {
    const auto until = Clock::now() + limit;
    while (client.stderr_text().find(text) == std::string::npos) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  FrameClient client;
  int n = 0;
};

// A value of the core's /proc status ("VmHWM" in kB).
long proc_status_kb(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The folders the core's inotify instances watch, one line each.
int inotify_watches(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fdinfo", pid), ec)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("inotify wd:")) ++n;
  }
  return n;
}

TEST(IndexFaults, SparseBinaryNulAndLinksStayInside) {
  TempDir tmp("index-faults");
  const fs::path root = tmp / "project", data = tmp / "data", outside = tmp / "outside";
  write_file(root / "src/ok.rs", "fn ok() {}\n");
  write_file(root / "huge.js", "");
  fs::resize_file(root / "huge.js", std::uintmax_t{2} << 30);  // holes only: nothing on disk
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
  write_file(root / "blob.rs", binary);
  write_file(root / "nul.py", std::string("def a(): pass\n\0\0\0\ndef b(): pass\n", 34));
  write_file(outside / "secret.py", "def outside_secret(): pass\n");
  fs::create_directory_symlink("/", root / "to_root");
  fs::create_directory_symlink(outside, root / "outward");
  fs::create_symlink(outside / "secret.py", root / "linked.py");

  Core core(data);
  const std::string ws = core.open(root);
  auto status = core.settled(ws);
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["watcher"], "active");
  EXPECT_EQ(rows(data, "SELECT path, parse_state, byte_length FROM index_files ORDER BY path"),
            (Rows{{"blob.rs", "not_utf8", "4096"},
                  {"huge.js", "too_large", "2147483648"},
                  {"nul.py", "syntax_errors", "34"},
                  {"src/ok.rs", "ok", "11"}}));
  EXPECT_EQ(rows(data, "SELECT file_digest FROM index_files WHERE path = 'huge.js'")[0][0],
            run_text("b3sum --no-names " + (root / "huge.js").string()));
  // Hashed in chunks: the peak resident size stays far below the file.
  const long peak_kb = proc_status_kb(core.client.pid(), "VmHWM");
  RecordProperty("peak_rss_kb", std::to_string(peak_kb));
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 256 * 1024) << "peak RSS " << peak_kb << " kB";
  EXPECT_EQ(core.body("index.search", {{"workspace_id", ws}, {"query", "outside_secret"}})["symbols"],
            json::array());

  // Watched: the root and src only, never through a link.
  EXPECT_LE(inotify_watches(core.client.pid()), 2);
  std::string after = core.latest();
  write_file(outside / "later.py", "def outside_later(): pass\n");
  write_file(outside / "secret.py", "def outside_secret(): pass\ndef more(): pass\n");
  write_file(root / "src/marker.rs", "fn marker() {}\n");
  ASSERT_TRUE(core.wait_updated(after));
  core.settled(ws);
  EXPECT_EQ(core.body("index.search", {{"workspace_id", ws}, {"query", "marker"}})["symbols"].size(), 1u);
  for (const char* q : {"outside_later", "more"})
    EXPECT_EQ(core.body("index.search", {{"workspace_id", ws}, {"query", q}})["symbols"], json::array()) << q;
  EXPECT_EQ(rows(data, "SELECT COUNT(*) FROM index_files")[0][0], "5");
  core.end();
}

TEST(IndexFaults, UnreadableFileAsNonRootLeavesTheRestCurrent) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  TempDir tmp("index-perm");
  const fs::path root = tmp / "project", data = tmp / "data";
  write_file(root / "a.py", "def a(): pass\n");
  write_file(root / "closed.py", "def closed(): pass\n");
  write_file(root / "b.rs", "fn b() {}\n");
  fs::create_directories(data);
  constexpr uid_t NOBODY = 65534;
  for (const fs::path& p : {tmp.path(), root, data, root / "a.py", root / "closed.py", root / "b.rs"})
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0) << p;
  FrameClient::Options o;
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", tarn_test::core_binary()};
  o.env = {{"HOME", tmp.path().string()}};
  Core core(data, o, "/usr/bin/setpriv");
  const std::string ws = core.open(root);
  core.settled(ws);
  EXPECT_EQ(rows(data, "SELECT path FROM index_files ORDER BY path"),
            (Rows{{"a.py"}, {"b.rs"}, {"closed.py"}}));

  // Unreadable now, and edited: its old rows stay, the other edits land.
  fs::permissions(root / "closed.py", fs::perms::none);
  write_file(root / "closed.py", "def closed(): pass\ndef hidden_change(): pass\n");
  std::string after = core.latest();
  write_file(root / "a.py", "def a(): pass\ndef a2(): pass\n");
  write_file(root / "c.py", "def c(): pass\n");
  ASSERT_EQ(::chown((root / "c.py").c_str(), NOBODY, NOBODY), 0);
  ASSERT_TRUE(core.wait_updated(after));
  auto status = core.settled(ws);
  EXPECT_TRUE(core.wait_stderr("[tarn-core] index: closed.py cannot be read: permission denied"))
      << core.client.stderr_text();
  EXPECT_EQ(core.client.stderr_text().find("index update failed"), std::string::npos)
      << core.client.stderr_text();
  EXPECT_EQ(rows(data, "SELECT path, symbol_count FROM index_files ORDER BY path"),
            (Rows{{"a.py", "2"}, {"b.rs", "1"}, {"c.py", "1"}, {"closed.py", "1"}}));
  EXPECT_EQ(core.body("index.search", {{"workspace_id", ws}, {"query", "hidden_change"}})["symbols"],
            json::array());

  // Readable again: the next change of it is indexed.
  fs::permissions(root / "closed.py", fs::perms::owner_read | fs::perms::owner_write);
  after = core.latest();
  write_file(root / "closed.py", "def closed(): pass\ndef hidden_change(): pass\n");
  ASSERT_TRUE(core.wait_updated(after));
  core.settled(ws);
  EXPECT_EQ(core.body("index.search", {{"workspace_id", ws}, {"query", "hidden_change"}})["symbols"].size(),
            1u);
  core.end();
}

// Everything of the index but the generations, timings and the ids (which
// name the workspace); a parent is named by its kind and qualified name.
Rows index_rows(const fs::path& data) {
  Rows out =
      rows(data,
           "SELECT path, file_digest, language, grammar_version, parse_state, error_nodes, depth_limited, "
           "symbol_count, byte_length, source FROM index_files ORDER BY path");
  Rows symbols = rows(
      data,
      "SELECT s.path, s.kind, s.name, s.qualified_name, s.ordinal, s.full_start, s.full_end, "
      "s.full_start_row, "
      "s.full_start_col, s.full_end_row, s.full_end_col, s.sig_start, s.sig_end, s.body_start, s.body_end, "
      "s.doc_start, s.doc_end, s.signature, s.body_digest, s.file_digest, s.name_start_row, "
      "s.name_start_col, "
      "p.kind, p.qualified_name FROM symbols s LEFT JOIN symbols p ON p.symbol_id = s.parent_id "
      "ORDER BY s.path, s.full_start, s.full_end DESC, s.ordinal");
  out.insert(out.end(), symbols.begin(), symbols.end());
  return out;
}

TEST(IndexFaults, KilledMidFullIndexRestartsToTheSameRows) {
  TempDir tmp("index-kill");
  const fs::path root = tmp / "project";
  for (int i = 0; i < 200; ++i) {
    write_file(
        root / fmt::format("py/m{:03}.py", i),
        fmt::format("class C{0}:\n    def run(self): pass\n    def stop(self): pass\ndef f{0}(): pass\n", i));
    write_file(root / fmt::format("rs/m{:03}.rs", i),
               fmt::format("pub struct S{0};\nimpl S{0} {{ pub fn new() -> Self {{ S{0} }} }}\n", i));
    write_file(root / fmt::format("ts/m{:03}.ts", i), fmt::format("export class K{0} {{ go() {{}} }}\n", i));
  }
  // Undisturbed.
  const fs::path calm = tmp / "calm";
  {
    Core core(calm);
    core.settled(core.open(root));
    core.end();
  }
  const Rows want = index_rows(calm);
  ASSERT_EQ(rows(calm, "SELECT COUNT(*) FROM index_files")[0][0], "600");

  // Killed while the 300th file's rows are being written, then restarted.
  const fs::path data = tmp / "killed";
  {
    FrameClient::Options o;
    o.env = {{"TARN_TEST_PAUSE_AT", "index.file_written:300"}};
    o.args = {"--data-dir", data.string(), tarn_test::KNOBS_PROFILE};
    FrameClient client(tarn_test::core_binary(), std::move(o));
    client.handshake();
    client.call("1", "workspace.open", {{"root_path", root.string()}}, 30s);
    const auto until = Clock::now() + 120s;
    while (client.stderr_text().find("[tarn-core] paused at index.file_written") == std::string::npos)
      ASSERT_LT(Clock::now(), until) << client.stderr_text();
    ::kill(client.pid(), SIGKILL);
    EXPECT_EQ(client.wait_exit(), 128 + SIGKILL);
  }
  const std::string partial = rows(data, "SELECT COUNT(*) FROM index_files")[0][0];
  EXPECT_LT(std::stoi(partial), 300) << "the open transaction's rows must be gone";
  {
    Core core(data);
    core.settled(core.open(root));
    core.end();
  }
  EXPECT_EQ(index_rows(data), want);
}

TEST(IndexFaults, AFailedBatchReportsAndRescans) {
  TempDir tmp("index-fail");
  const fs::path root = tmp / "project", data = tmp / "data";
  write_file(root / "a.py", "def a(): pass\n");
  Core core(data);
  const std::string ws = core.open(root);
  core.settled(ws);

  // Another process holds the database's write lock past the engine's wait.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((data / "tarn.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 10000);
  // The engine may be writing as the test takes the lock: wait for it.
  sqlite3_busy_timeout(h, 60'000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  write_file(root / "lost.py", "def lost(): pass\n");
  const bool failed =
      core.wait_stderr("[tarn-core] index update failed: database error: database is locked", 60s);
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  ASSERT_TRUE(failed) << core.client.stderr_text();

  // The failed batch's path is gone with it; the next batch, for another
  // file, is a full scan and finds it.
  std::string after = core.latest();
  write_file(root / "next.rs", "fn next() {}\n");
  ASSERT_TRUE(core.wait_updated(after));
  core.settled(ws);
  EXPECT_EQ(rows(data, "SELECT path FROM index_files ORDER BY path"),
            (Rows{{"a.py"}, {"lost.py"}, {"next.rs"}}));
  core.end();
}

TEST(IndexFaults, AFirstScanCutShortKeepsTheIndexPending) {
  TempDir tmp("index-first");
  const fs::path root = tmp / "project", data = tmp / "data";
  // Enough files that the first scan takes several write transactions.
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i)
    write_file(
        root / fmt::format("py/m{:03}.py", i),
        fmt::format("class C{0}:\n    def run(self): pass\n    def stop(self): pass\ndef f{0}(): pass\n", i));
  Core core(data);
  const std::string ws = core.open(root);
  // The first scan is still parsing or between its transactions: another
  // process takes the database's write lock past the engine's wait.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((data / "tarn.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 60'000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const bool failed =
      core.wait_stderr("[tarn-core] index update failed: database error: database is locked", 60s);
  auto status = core.body("index.status", {{"workspace_id", ws}});
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  ASSERT_TRUE(failed) << core.client.stderr_text();
  EXPECT_LT(status["files"].get<int>(), kFiles) << status.dump();
  EXPECT_EQ(status["pending"], true) << status.dump();

  // The next batch is a full scan; once it is through the index is ready, whole.
  std::string after = core.latest();
  write_file(root / "next.rs", "fn next() {}\n");
  ASSERT_TRUE(core.wait_updated(after));
  auto settled = core.settled(ws);
  ASSERT_FALSE(settled.is_null());
  EXPECT_EQ(settled["files"], kFiles + 1) << settled.dump();
  core.end();
}

// A status counts the rows in one read, and the first scan may commit its
// last files and drop pending while that read is under way: the status is
// held right after its counts until the scan is through, and still must not
// report a ready index with part of the files.
TEST(IndexFaults, AStatusCountedBeforeTheScanEndedIsPending) {
  TempDir tmp("index-status");
  const fs::path root = tmp / "project", data = tmp / "data", gate = tmp / "gate";
  constexpr int kFiles = 6;
  auto source = [](int i) { return fmt::format("def f{}(): pass\n", i); };
  write_file(root / "m0.py", source(0));
  std::string ws;
  {
    Core core(data);
    ws = core.open(root);
    ASSERT_EQ(core.settled(ws)["files"], 1);
    core.end();
  }
  // The restarted engine's indexer starts with the first status; its scan
  // finds the files added meanwhile.
  for (int i = 1; i < kFiles; ++i) write_file(root / fmt::format("m{}.py", i), source(i));
  Core core(data, {.args = {tarn_test::KNOBS_PROFILE},
                   .env = {{"TARN_TEST_PAUSE_AT", "index.status_counted:1"},
                           {"TARN_TEST_PAUSE_UNTIL", gate.string()}}});
  // Another process holds the write lock until the status has counted, so
  // the scan commits only after that.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((data / "tarn.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 60'000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(core.client.send(tarn_test::request("held", "index.status", {{"workspace_id", ws}})));
  const bool held = core.wait_stderr("[tarn-core] paused at index.status_counted");
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  ASSERT_TRUE(held) << core.client.stderr_text();
  auto settled = core.settled(ws);
  ASSERT_EQ(settled["files"], kFiles) << settled.dump();

  write_file(gate, "");
  json answer;
  while (answer.is_null()) {
    auto frame = core.client.read(30s);
    ASSERT_TRUE(frame) << core.client.stderr_text();
    if ((*frame).value("request_id", "") == "held") answer = (*frame)["body"];
  }
  EXPECT_EQ(answer["files"], 1) << answer.dump();
  EXPECT_EQ(answer["pending"], true) << answer.dump();
  core.end();
}

}  // namespace
}  // namespace index_faults_test
