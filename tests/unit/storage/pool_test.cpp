/*
 * Tests the connection pool on real database files: who gets a connection and when, what happens
 * on timeout, cancellation, idling and closing, and how checkpoints move committed pages from the
 * write-ahead log into the database file. Coroutines run on an io_context that the test drives
 * itself, mostly through run_to_end, while checkpoints go on in the background without it. That is
 * why some tests poll file sizes or compare them with a bound. The last cases check how database
 * errors map to engine errors and which idle connection is handed out first.
 */
#include "tarn-engine/src/storage/pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "tarn-engine/src/storage/storage.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine;
using namespace tarn_engine::storage;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_test::DataDirFixture;
using tarn_test::run_to_end;
namespace asio = boost::asio;

namespace pool_test {
namespace {

// A limit of one makes waiting certain: whoever holds the connection blocks everybody else.
std::shared_ptr<Pool> small_pool(const DataDirFixture& tmp, std::size_t max,
                                 std::chrono::milliseconds timeout) {
  PoolOptions o;
  o.file = tmp.path / "tarn.db";
  o.max_connections = max;
  o.acquire_timeout = timeout;
  return Pool::create(o);
}

// One write transaction of `rows` rows of 3000 random bytes: about one log
// frame per row.
Result<void> write_rows(asio::io_context& io, const std::shared_ptr<Pool>& pool, int rows) {
  // The closure captures nothing; the row count travels as an argument through with_connection.
  auto insert = [](Connection& c, int rows) -> Result<void> {
    // IMMEDIATE takes the write lock at the start, not at the first insert. If a later step fails,
    // TRY leaves with the transaction open and the pool rolls it back.
    TRY(c.exec_script("BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS t (x BLOB NOT NULL);"));
    // The recursive query counts from 1 up to the bound, so 3 gives rows 1, 2 and 3. Two blobs of
    // 3000 bytes do not fit in one page of 4096, hence about one page, and one log frame, per row.
    TRY(
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                  "INSERT INTO t SELECT randomblob(3000) FROM n",
                  static_cast<std::int64_t>(rows)));
    TRY(c.exec_script("COMMIT"));
    return ok();
  };
  return run_to_end(io, with_connection(pool, std::move(insert), rows));
}

std::int64_t count_rows(asio::io_context& io, const std::shared_ptr<Pool>& pool) {
  auto count = [](Connection& c) { return c.query_one<std::int64_t>("SELECT count(*) FROM t"); };
  return run_to_end(io, with_connection(pool, std::move(count))).value();
}

// A file that does not exist counts as 0 bytes, so callers can ask before the database or its log
// has been created.
std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

constexpr std::uintmax_t FRAME_BYTES = 4096 + 24;  // a page and its frame header

}  // namespace

TEST(Pool, WaitersAreServedInArrivalOrderAndTheLimitHolds) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 1, std::chrono::seconds(30));
  std::vector<PooledConnection> held;
  // Takes the one connection, so the three coroutines below have to line up.
  held.push_back(run_to_end(io, pool->acquire()).value());
  EXPECT_EQ(pool->size(), 1u);
  std::vector<int> served;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the coroutines run after the loop has ended.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto c = co_await pool->acquire();
          // Recorded as soon as the connection arrives. The 5 ms pause then keeps it in use, so
          // the others are really waiting and the list shows the order of service.
          served.push_back(i);
          EXPECT_TRUE(c.has_value());
          asio::steady_timer t(io, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        },
        asio::detached);
  }
  // The context stopped when its earlier work ran out; without restart, run_for would return at
  // once and the check below would prove nothing.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(served.empty());  // the one connection is taken
  // Gives the connection back, which lets the first waiter go on.
  held.clear();
  io.restart();
  io.run();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
  // Three waiters were served by one connection, not by extra ones.
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, AcquireTimesOutAsStorageUnavailable) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 1, std::chrono::milliseconds(100));
  auto held = run_to_end(io, pool->acquire()).value();
  auto start = std::chrono::steady_clock::now();
  auto r = run_to_end(io, pool->acquire());
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // The timeout comes from the pool, not from SQLite. The flag keeps the two apart, and the
  // conversion to an engine error depends on it.
  EXPECT_FALSE(r.error().reported_by_database);
  error::EngineError e = r.error();
  EXPECT_EQ(e.code, ErrorCode::StorageUnavailable);
  EXPECT_EQ(e.retry_class, RetryClass::USER_ACTION);
  EXPECT_EQ(e.message, "database error: pool timed out while waiting for an open connection");
  // The timed-out waiter left the line: the next caller gets the connection at once.
  held.reset();
  EXPECT_TRUE(run_to_end(io, pool->acquire()));
}

TEST(Pool, CancelledWaiterLeavesTheLineWithoutTakingAConnection) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 1, std::chrono::seconds(30));
  auto held = run_to_end(io, pool->acquire()).value();
  asio::cancellation_signal signal;
  bool done = false;
  // A cancelled acquire ends the coroutine with an exception, so a non-null pointer in the
  // completion handler is the sign that the cancellation arrived.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await pool->acquire(); },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { done = e != nullptr; }));
  io.restart();
  // Lets the coroutine run up to its wait, so that the signal meets a waiter already in line. This
  // run ends by time with work still pending, so the next one needs no restart.
  io.run_for(std::chrono::milliseconds(20));
  signal.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(done);
  held.reset();
  // Succeeds only if the returned connection did not go to the cancelled waiter.
  auto next = run_to_end(io, pool->acquire());
  EXPECT_TRUE(next);
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, ConnectionsPastTheirIdleTimeAreReplaced) {
  asio::io_context io;
  DataDirFixture tmp;
  PoolOptions o;
  o.file = tmp.path / "tarn.db";
  o.idle_timeout = std::chrono::milliseconds(1);
  auto pool = Pool::create(o);
  {
    auto c = run_to_end(io, pool->acquire()).value();
    // A temporary table belongs to one connection, which makes it a mark to recognise that
    // connection by.
    ASSERT_TRUE(c->exec_script("CREATE TEMP TABLE marker (x)"));  // lives only as long as this connection
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the limit itself is what is tested
  auto c = run_to_end(io, pool->acquire()).value();
  // No marker means a different connection, and the size of 1 below means the old one was
  // replaced, not kept beside it.
  EXPECT_FALSE(
      c->query_optional<std::string>("SELECT name FROM sqlite_temp_master WHERE name = 'marker'").value());
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, ClosedPoolRefusesAndTransactionsLeftOpenAreRolledBack) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 1, std::chrono::seconds(30));
  // A closure that leaves a transaction open gets it rolled back before the connection is reused.
  auto leave_open = [](Connection& c) -> Result<void> {
    // SQLite creates tables inside the transaction too, so a rollback makes the table vanish.
    TRY(c.exec_script("BEGIN; CREATE TABLE t (x);"));
    return ok();
  };
  ASSERT_TRUE(run_to_end(io, with_connection(pool, std::move(leave_open))));
  auto check = [](Connection& c) {
    return c.query_optional<std::string>("SELECT name FROM sqlite_master WHERE name = 't'");
  };
  // With a limit of one, this closure can run only after the first one's connection has been given
  // back. No table means the rollback came before the reuse.
  EXPECT_EQ(run_to_end(io, with_connection(pool, std::move(check))).value(), std::nullopt);
  pool->close();
  auto r = run_to_end(io, pool->acquire());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "attempted to acquire a connection on a closed pool");
}

TEST(PoolCheckpoints, ALongCommitReachesTheDatabaseFileWithoutAnotherCaller) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 1, std::chrono::seconds(30));
  // One commit that passes the checkpoint threshold by 200 frames.
  ASSERT_TRUE(write_rows(io, pool, Pool::CHECKPOINT_FRAMES + 200));
  // Only a checkpoint writes the database file; nothing here asks for one.
  const auto wanted = static_cast<std::uintmax_t>(Pool::CHECKPOINT_FRAMES) * 4096;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The checkpoint runs in the background, so the test polls the file size. The deadline turns a
  // checkpoint that does not come into a failed check instead of a hang.
  while (size_of(tmp.path / "tarn.db") < wanted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(size_of(tmp.path / "tarn.db"), wanted);
  // The checkpoint held the one place and gave it back.
  EXPECT_EQ(count_rows(io, pool), Pool::CHECKPOINT_FRAMES + 200);
  EXPECT_EQ(pool->size(), 1u);
}

TEST(PoolCheckpoints, BackToBackCommitsKeepTheLogBounded) {
  // Each commit is under the threshold, but they come faster than checkpoints
  // can follow; without the committers' own checkpoint the log would reach
  // 40 x 300 frames.
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 4, std::chrono::seconds(30));
  constexpr int ROWS = 300, COMMITS = 40;
  // The hard limit plus two commits as slack, since a commit can begin just below the limit. In
  // bytes the slack is 600 frames of 4120 each.
  const std::uintmax_t bound = (Pool::HARD_CHECKPOINT_FRAMES + 2 * ROWS) * FRAME_BYTES;
  std::uintmax_t largest = 0;
  for (int i = 0; i < COMMITS; ++i) {
    ASSERT_TRUE(write_rows(io, pool, ROWS));
    // Measured after each commit, keeping the peak, so a log that grows and is cut back later does
    // not hide its largest size.
    largest = std::max(largest, size_of(tmp.path / "tarn.db-wal"));
  }
  EXPECT_LE(largest, bound);
  EXPECT_EQ(count_rows(io, pool), ROWS * COMMITS);
}

TEST(PoolCheckpoints, CloseWaitsForACheckpointInProgress) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 1, std::chrono::seconds(30));
  // Enough frames to call for a checkpoint. close() follows at once, to meet it while it runs.
  ASSERT_TRUE(write_rows(io, pool, Pool::CHECKPOINT_FRAMES + 200));
  pool->close();
  // No connection is left writing the database once close returns.
  EXPECT_EQ(pool->size(), 0u);
}

TEST(PoolCheckpointsDeathTest, AKillDuringACheckpointLosesNoCommittedRow) {
  // A fresh process (the pool's threads do not survive a fork) commits and is
  // killed right after its last commit, while that commit's checkpoint runs;
  // it finds the data folder in the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Filled in the parent alone, which therefore owns the folder and deletes it at the end. The
  // child starts this test from the top, finds the folder in the environment and must not make a
  // second one.
  std::optional<DataDirFixture> tmp;
  const char* inherited = std::getenv("TARN_TEST_CHECKPOINT_FOLDER");
  if (inherited == nullptr) tmp.emplace();
  const std::filesystem::path folder = inherited != nullptr ? std::filesystem::path(inherited) : tmp->path;
  ::setenv("TARN_TEST_CHECKPOINT_FOLDER", folder.c_str(), 1);
  // One row per frame puts 3500 rows into five commits.
  constexpr int ROWS = 700, COMMITS = 5;
  // The child exits with code 1 if a write fails, so a failed commit cannot pass for the expected
  // kill. SIGKILL cannot be caught: no destructor runs and the pool is not closed.
  EXPECT_EXIT(
      {
        asio::io_context io;
        PoolOptions o;
        o.file = folder / "tarn.db";
        auto pool = Pool::create(o);
        for (int i = 0; i < COMMITS; ++i)
          if (!write_rows(io, pool, ROWS)) std::_Exit(1);
        std::raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("TARN_TEST_CHECKPOINT_FOLDER");
  // From here on only the parent runs. Opening the same file makes SQLite recover the commits
  // still in the log.
  asio::io_context io;
  PoolOptions o;
  o.file = folder / "tarn.db";
  auto pool = Pool::create(o);
  // Each committed row must be there, 5 times 700, whether the checkpoint had moved it or not.
  EXPECT_EQ(count_rows(io, pool), ROWS * COMMITS);
  auto check = [](Connection& c) { return c.query_one<std::string>("PRAGMA integrity_check"); };
  EXPECT_EQ(run_to_end(io, with_connection(pool, std::move(check))).value(), "ok");
}

TEST(DatabaseErrors, MapAsTheEngineRuleSays) {
  asio::io_context io;
  DataDirFixture tmp;
  auto s = run_to_end(io, Storage::open(tmp.path)).value();
  // The second insert repeats the primary key. The first one, outside a transaction, is committed
  // by itself.
  auto dup = [](Connection& c) -> Result<void> {
    TRY(c.execute("INSERT INTO meta (key, value) VALUES ('k', 'v')"));
    TRY(c.execute("INSERT INTO meta (key, value) VALUES ('k', 'v')"));
    return ok();
  };
  auto unique = run_to_end(io, s->read(std::move(dup)));
  ASSERT_FALSE(unique);
  EXPECT_EQ(unique.error().code, ErrorCode::StorageUnavailable);
  EXPECT_EQ(unique.error().retry_class, RetryClass::USER_ACTION);
  EXPECT_EQ(unique.error().message, "database error: UNIQUE constraint failed: meta.key");
  auto missing = [](Connection& c) {
    return c.query_one<std::string>("SELECT value FROM meta WHERE key = 'nope'");
  };
  // query_one needs a row; finding none is an error here, not an empty value.
  auto none = run_to_end(io, s->read(std::move(missing)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::StorageUnavailable);
  // Only the database's own lower-case "locked" is BUSY.
  EXPECT_EQ(SqlError({true, 5, "database is locked"}).to_engine_error().code, ErrorCode::Busy);
  // Another code with the same wording is Busy as well, while code 5 with a capital L below is
  // not: the text decides, not the number.
  EXPECT_EQ(SqlError({true, 6, "database table is locked"}).to_engine_error().code, ErrorCode::Busy);
  EXPECT_EQ(SqlError({true, 5, "database is Locked"}).to_engine_error().code, ErrorCode::StorageUnavailable);
  // The word is there in lower case, but the first field says the error is not from the database,
  // so it is not Busy.
  EXPECT_EQ(SqlError({false, 0, "locked by the layer"}).to_engine_error().code,
            ErrorCode::StorageUnavailable);
}

// Two connections, the writer given back first: the next caller gets the
// writer, whose cache is current, not the reader that came back after it and
// would read every page again.
TEST(Pool, TheConnectionThatSawTheLastCommitIsHandedOutFirst) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 2, std::chrono::seconds(30));
  ASSERT_TRUE(write_rows(io, pool, 50));
  sqlite3* writer = nullptr;
  sqlite3* reader = nullptr;
  {
    auto w = run_to_end(io, pool->acquire()).value();
    auto r = run_to_end(io, pool->acquire()).value();
    // The raw handles identify the connections after both have been given back.
    writer = w->raw();
    reader = r->raw();
    ASSERT_NE(writer, reader);
    // The reader loads the table before the writer's commit, so its cached pages are out of date
    // afterwards.
    ASSERT_TRUE(r->query_one<std::int64_t>("SELECT count(*) FROM t"));
    ASSERT_TRUE(w->exec_script("BEGIN IMMEDIATE; INSERT INTO t VALUES (randomblob(10)); COMMIT"));
    w.reset();  // back first: LIFO alone would hand out the reader
  }
  auto next = run_to_end(io, pool->acquire()).value();
  EXPECT_EQ(next->raw(), writer);
  int misses = 0;
  int high = 0;
  // The last argument resets the counter, so that the next reading covers the count query alone.
  sqlite3_db_status(next->raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
  // The 50 rows from the start and the one the writer added.
  EXPECT_EQ(next->query_one<std::int64_t>("SELECT count(*) FROM t").value(), 51);
  sqlite3_db_status(next->raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
  // No miss means that every page came from the writer's own cache; the reader would have had to
  // load them again.
  EXPECT_EQ(misses, 0);
}

}  // namespace pool_test
