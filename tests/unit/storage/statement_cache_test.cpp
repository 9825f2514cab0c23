// The per-connection statement cache: what a later user of a cached statement
// may rely on (no old bindings, no open read, same results after a schema
// change or a failed run), nested use of one text, and the bound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine::storage;
using tarn_test::DataDirFixture;

namespace statement_cache_test {
namespace {

Connection open_db(const std::filesystem::path& file) {
  auto c = Connection::open(file, OpenMode::ReadWriteCreate);
  EXPECT_TRUE(c) << c.error().text;
  auto s = c->apply_engine_settings();
  EXPECT_TRUE(s) << s.error().text;
  return std::move(*c);
}

// Statements SQLite holds for the connection, and how many of them are mid-run.
int statements_of(const Connection& c, bool only_busy = false) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s)) {
    if (!only_busy || sqlite3_stmt_busy(s)) ++n;
  }
  return n;
}

// How many times this statement has been run: above 1 only for a reused one.
int runs(const Statement& s) { return sqlite3_stmt_status(s.raw(), SQLITE_STMTSTATUS_RUN, 0); }

struct CacheTest : ::testing::Test {
  DataDirFixture tmp;
  Connection conn = open_db(tmp.path / "t.db");
  void SetUp() override {
    ASSERT_TRUE(
        conn.exec_script("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT); "
                         "INSERT INTO t (a, b) VALUES (1, 'one'), (2, 'two'), (3, 'three');"));
  }
};

TEST_F(CacheTest, ReusedStatementStartsWithNoBindings) {
  const char* insert = "INSERT INTO t (a, b) VALUES (?, ?)";
  ASSERT_TRUE(conn.execute(insert, 10, "ten"));
  // One explicit bind of two parameters: the second must be NULL, not "ten".
  ASSERT_TRUE(conn.execute(insert, 11));
  EXPECT_EQ(conn.query_one<std::optional<std::string>>("SELECT b FROM t WHERE a = 11").value(), std::nullopt);

  // It really was the same statement both times.
  auto st = conn.prepare(insert);
  ASSERT_TRUE(st);
  EXPECT_EQ(runs(*st), 2);
}

TEST_F(CacheTest, BorrowedTextIsStoredAsTextAndNotReadAfterTheStatementIsDropped) {
  const char* insert = "INSERT INTO t (a, b) VALUES (?, ?)";
  const std::vector<std::string> cases = {"", std::string("nul\0inside", 11), "caf\xc3\xa9"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    {
      std::string text = cases[i];
      ASSERT_TRUE(conn.execute(insert, static_cast<std::int64_t>(20 + i), BorrowedText{text}));
      text.assign(text.size(), 'x');  // the row holds its own copy once the statement ran
    }
    auto row = conn.query("SELECT b, typeof(b) FROM t WHERE a = ?", static_cast<std::int64_t>(20 + i));
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(row->row().text(0), cases[i]);
    EXPECT_EQ(row->row().text(1), "text");
  }
  // The cached statement, reused with one explicit bind, finds no borrowed
  // text left from the last use, whose string is gone.
  ASSERT_TRUE(conn.execute(insert, 30));
  EXPECT_EQ(conn.query_one<std::optional<std::string>>("SELECT b FROM t WHERE a = 30").value(), std::nullopt);
}

TEST_F(CacheTest, SameTextNestedInsideItsOwnLoop) {
  const char* all = "SELECT a FROM t ORDER BY a";
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  {
    auto outer = conn.query(all);
    ASSERT_TRUE(outer);
    while (outer->step().value()) {
      const std::int64_t a = outer->row().i64(0);
      auto inner = conn.query(all);
      ASSERT_TRUE(inner);
      while (inner->step().value()) pairs.emplace_back(a, inner->row().i64(0));
    }
  }
  ASSERT_EQ(pairs.size(), 9u);
  EXPECT_EQ(pairs.front(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(pairs.back(), std::make_pair(std::int64_t{3}, std::int64_t{3}));
  // The inner statements were one-offs, finalized when dropped; nothing is left mid-run.
  EXPECT_EQ(statements_of(conn), static_cast<int>(conn.cached_statements()));
  EXPECT_EQ(statements_of(conn, true), 0);
  EXPECT_EQ(conn.query_column<std::int64_t>(all).value(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(CacheTest, DroppedHalfSteppedSelectHoldsNoRead) {
  {
    auto st = conn.query("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value());  // a read transaction is open here
  }
  EXPECT_EQ(statements_of(conn, true), 0);

  Connection other = open_db(tmp.path / "t.db");
  sqlite3_busy_timeout(other.raw(), 200);  // a failure here should not wait the full 5 s
  ASSERT_TRUE(other.execute("INSERT INTO t (a, b) VALUES (4, 'four')"));
  // A reader still on the old snapshot would make the checkpoint report busy
  // and leave the log in place.
  auto st = other.query("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->row().i64(0), 0) << "checkpoint was blocked by a reader";
  EXPECT_EQ(std::filesystem::file_size(tmp.path / "t.db-wal"), 0u);
  // And the first connection sees the new row, not an old snapshot.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM t").value(), 4);
}

TEST_F(CacheTest, FailedRunLeavesTheStatementUsable) {
  const char* insert = "INSERT INTO t (a, b) VALUES (?, ?)";
  auto dup = conn.execute(insert, 1, "again");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  ASSERT_TRUE(conn.execute(insert, 5, "five")) << "the cached insert after its failure";

  // A read that fails on its second row, and then runs cleanly.
  ASSERT_TRUE(
      conn.exec_script("CREATE TABLE j (id INTEGER PRIMARY KEY, doc TEXT); "
                       "INSERT INTO j (doc) VALUES ('{\"k\":1}'), ('not json');"));
  const char* keys = "SELECT json_extract(doc, '$.k') FROM j ORDER BY id";
  {
    auto st = conn.query(keys);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value());
    auto bad = st->step();
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("JSON"), std::string::npos) << bad.error().text;
  }
  EXPECT_EQ(statements_of(conn, true), 0);
  ASSERT_TRUE(conn.execute("DELETE FROM j WHERE doc = 'not json'"));
  EXPECT_EQ(conn.query_column<std::int64_t>(keys).value(), std::vector<std::int64_t>{1});
}

TEST_F(CacheTest, CachedStatementFollowsAnAlterTable) {
  const char* row = "SELECT * FROM t WHERE a = ?";
  const char* insert = "INSERT INTO t (a, b) VALUES (?, ?)";
  {
    auto st = conn.query(row, 1);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->row().columns(), 2);
  }
  ASSERT_TRUE(conn.execute(insert, 6, "six"));

  // As a migration does it: a script in its own transaction.
  ASSERT_TRUE(
      conn.exec_script("BEGIN; ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 7; "
                       "CREATE INDEX t_by_b ON t (b); COMMIT;"));

  auto st = conn.query(row, 1);
  ASSERT_TRUE(st);
  EXPECT_GE(runs(*st), 1) << "expected the cached statement, not a fresh one";
  ASSERT_TRUE(st->step().value());
  ASSERT_EQ(st->row().columns(), 3);
  EXPECT_EQ(st->row().name(2), "c");
  EXPECT_EQ(st->row().i64(2), 7);
  st = Statement();
  ASSERT_TRUE(conn.execute(insert, 7, "seven"));
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT c FROM t WHERE a = 7").value(), 7);
}

TEST_F(CacheTest, BoundedLeastRecentlyUsedFirstAndNeverWhileInUse) {
  const std::size_t cap = Connection::STATEMENT_CACHE_CAPACITY;
  auto text = [](std::size_t i) { return "SELECT " + std::to_string(i); };
  const std::string kept = "SELECT 'kept'";
  for (std::size_t i = 0; i < cap + 20; ++i) {
    ASSERT_EQ(conn.query_one<std::int64_t>(text(i)).value(), static_cast<std::int64_t>(i));
    ASSERT_TRUE(conn.query_one<std::string>(kept));  // touched every round: never the oldest
  }
  EXPECT_EQ(conn.cached_statements(), cap);
  EXPECT_EQ(statements_of(conn), static_cast<int>(cap));
  {
    auto st = conn.prepare(kept);
    ASSERT_TRUE(st);
    EXPECT_EQ(runs(*st), static_cast<int>(cap + 20));
    auto newest = conn.prepare(text(cap + 19));
    ASSERT_TRUE(newest);
    EXPECT_EQ(runs(*newest), 1);
    auto evicted = conn.prepare(text(0));
    ASSERT_TRUE(evicted);
    EXPECT_EQ(runs(*evicted), 0);
  }

  // More distinct statements alive at once than the bound: none is finalized under its user.
  std::vector<Statement> held;
  for (std::size_t i = 0; i < cap + 8; ++i)
    held.push_back(conn.prepare("SELECT " + std::to_string(1000 + i)).value());
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(held[i].step().value());
    EXPECT_EQ(held[i].row().i64(0), static_cast<std::int64_t>(1000 + i));
  }
  EXPECT_GT(conn.cached_statements(), cap);
  held.clear();
  EXPECT_EQ(conn.cached_statements(), cap);
  EXPECT_EQ(statements_of(conn), static_cast<int>(cap));
}

TEST_F(CacheTest, StatementsSurviveMovingTheirConnection) {
  auto st = conn.query("SELECT b FROM t WHERE a = ?", 2);
  ASSERT_TRUE(st);
  Connection moved = std::move(conn);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->row().text(0), "two");
  st = SqlResult<Statement>();  // back into the cache that moved with the connection
  EXPECT_EQ(moved.query_one<std::string>("SELECT b FROM t WHERE a = ?", 3).value(), "three");
  EXPECT_EQ(moved.cached_statements(), 1u);

  // Assigning over a connection with cached statements closes it cleanly.
  moved = open_db(tmp.path / "t.db");
  EXPECT_EQ(moved.cached_statements(), 0u);
  EXPECT_EQ(moved.query_one<std::int64_t>("SELECT COUNT(*) FROM t").value(), 3);
}

TEST(StatementCacheDeathTest, StatementOutlivingItsConnectionIsAFault) {
  DataDirFixture tmp;
  EXPECT_DEBUG_DEATH(
      {
        auto conn = std::make_unique<Connection>(open_db(tmp.path / "t.db"));
        auto st = conn->prepare("SELECT 1");
        conn.reset();
      },
      "outlived its Connection");
}

}  // namespace
}  // namespace statement_cache_test
