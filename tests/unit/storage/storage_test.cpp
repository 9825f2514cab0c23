/*
 * Exercises opening, closing and writing a data directory through Storage, against real files.
 * Each test owns an io_context and drives the storage coroutines on its own thread, mostly with
 * run_to_end. What Storage reports is cross-checked from outside where that matters: a direct
 * SQLite connection reads the database past the pool, and a separate flock on tarn.lock shows
 * whether the lock is held. The tests that drop or cancel a transaction write again through the
 * same Storage at the end, because a write lock left behind would only show up in the next writer.
 */
#include "tarn-engine/src/storage/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "tarn-engine/src/storage/migrations.hpp"
#include "tests/support/test_vfs.hpp"
#include "tests/unit/storage/fixture.hpp"

namespace asio = boost::asio;
using namespace tarn_engine;
using namespace tarn_engine::storage;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_test::DataDirFixture;
using tarn_test::run_to_end;

namespace storage_test {
namespace {

// ASSERT macros need a function returning void, so a failed open is recorded with ADD_FAILURE and
// handed back as null; the calling test keeps running.
std::shared_ptr<Storage> open_ok(asio::io_context& io, const std::filesystem::path& dir) {
  auto s = run_to_end(io, Storage::open(dir));
  if (!s) ADD_FAILURE() << s.error().message;
  return s ? *s : nullptr;
}

// A direct connection for checking what is on disk, outside the pool.
Connection direct(const std::filesystem::path& dir) {
  // The callers have all run Storage::open on the directory first, so the file already exists and
  // a mode without Create is enough.
  auto c = Connection::open(dir / "tarn.db", OpenMode::ReadWrite);
  EXPECT_TRUE(c) << c.error().text;
  (void)c->apply_engine_settings();
  return std::move(*c);
}

}  // namespace

TEST(StorageOpen, NewDirectoryGetsLockDatabaseAtVersion30AndNoBackup) {
  asio::io_context io;
  DataDirFixture tmp;
  // Two missing levels, so the open has to create parent directories as well as the last one.
  auto dir = tmp.path / "a" / "b";
  auto s = open_ok(io, dir);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::filesystem::exists(dir / "tarn.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "blobs" / "tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "backups"));
  auto c = direct(dir);
  auto versions = c.query_column<std::int64_t>("SELECT version FROM schema_versions ORDER BY version");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 30u);
  // The size check above guards the index: version 1 is read from element 0 and version 30 from
  // element 29. A new migration changes the 30s here and also the 30 and 31 in
  // NewerSchemaIsRefusedAndLeftUntouched.
  for (std::int64_t v = 1; v <= 30; ++v) EXPECT_EQ((*versions)[v - 1], v);
  EXPECT_EQ(c.query_one<std::string>("PRAGMA journal_mode").value(), "wal");
}

TEST(StorageOpen, RelativePathIsRefusedAndCreatesNothing) {
  asio::io_context io;
  auto s = run_to_end(io, Storage::open("relative/tarn-data"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "data directory must be an absolute path");
  EXPECT_EQ(s.error().code, ErrorCode::StorageUnavailable);
  EXPECT_EQ(s.error().retry_class, RetryClass::USER_ACTION);
  // Looks only at the first path component, under the working directory: a creation that stopped
  // half-way would still leave this folder.
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST(StorageOpen, SecondOpenIsRefusedWhileTheFirstHoldsTheLockAndSucceedsAfter) {
  asio::io_context io;
  DataDirFixture tmp;
  auto first = open_ok(io, tmp.path);
  // An flock belongs to the open file, not to the process, so a second open inside this process is
  // refused just as one from another process would be.
  auto second = run_to_end(io, Storage::open(tmp.path));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another TARN core is already using this data directory");
  EXPECT_EQ(second.error().code, ErrorCode::StorageUnavailable);
  // The first keeps working.
  auto v = run_to_end(io, first->set_meta_if_missing("k", "v"));
  ASSERT_TRUE(v);
  first.reset();
  // The file stays, the lock does not.
  ASSERT_TRUE(std::filesystem::exists(tmp.path / "tarn.lock"));
  // No O_CREAT, so this open cannot bring a missing lock file back and hide its loss.
  int fd = ::open((tmp.path / "tarn.lock").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock that is still held fail at once instead of hanging the test. The lock won
  // here goes away with the close below, which the final open_ok depends on.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_TRUE(open_ok(io, tmp.path));
}

TEST(StorageOpen, ClosingClosesTheDatabaseBeforeTheLockIsReleased) {
  auto& vfs = tarn_test::TestVfs::install();
  asio::io_context io;
  DataDirFixture tmp;
  auto storage = open_ok(io, tmp.path);
  ASSERT_TRUE(storage);
  // Connections opened before the VFS was installed keep the old one: start from a fresh pool.
  storage.reset();
  storage = open_ok(io, tmp.path);
  ASSERT_TRUE(run_to_end(io, storage->set_meta_if_missing("k", "v")));
  // The job hands its connection back on its own thread, just after answering.
  for (int i = 0; i < 500 && storage->pool()->idle() != storage->pool()->size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // At each close of tarn.db, another opener of tarn.lock must still be refused.
  const std::string db = (tmp.path / "tarn.db").string();
  std::atomic<int> closes{0}, unlocked{0};
  vfs.on_main_db_close([&](const std::string& path) {
    // The hook is told of main database closes by path; those of other files must not be counted.
    if (path != db) return;
    ++closes;
    // A fresh open competes with the storage's own lock even within one process, so winning the
    // flock means the storage had already let go. Closing the descriptor drops a lock won here, so
    // one probe does not influence the next.
    const int fd = ::open((tmp.path / "tarn.lock").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++unlocked;
    if (fd >= 0) ::close(fd);
  });
  storage.reset();
  // The hook captures locals of this test by reference, so it has to be removed before they go out
  // of scope.
  vfs.on_main_db_close({});
  // Without at least one observed close, the zero below would hold with nothing checked.
  EXPECT_GT(closes.load(), 0);
  EXPECT_EQ(unlocked.load(), 0) << "the lock was released while a connection still had the database open";
}

TEST(StorageOpen, UncreatableDataDirectoryNamesTheStep) {
  asio::io_context io;
  DataDirFixture tmp;
  // A regular file as the parent makes directory creation fail whatever the user's permissions
  // are.
  std::filesystem::path file = tmp.path / "plain-file";
  { std::ofstream(file) << "x"; }
  auto s = run_to_end(io, Storage::open(file / "sub"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("cannot create data directory: ")) << s.error().message;
}

TEST(StorageOpen, NewerSchemaIsRefusedAndLeftUntouched) {
  asio::io_context io;
  DataDirFixture tmp;
  // Opened and dropped in one line: this leaves a fully migrated database with the lock released.
  open_ok(io, tmp.path).reset();
  {
    auto c = direct(tmp.path);
    // One above the highest supported version, as if a later core had migrated the file. The inner
    // scope closes this connection before Storage opens the database again.
    ASSERT_TRUE(c.execute("INSERT INTO schema_versions (version, applied_at_ms) VALUES (31, 0)"));
  }
  auto s = run_to_end(io, Storage::open(tmp.path));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "database schema version 31 is newer than this core supports (30)");
  EXPECT_EQ(s.error().code, ErrorCode::StorageUnavailable);
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "backups"));
  // The lock was released with the failure.
  EXPECT_TRUE(
      run_to_end(io, Storage::open(tmp.path)).error().message.starts_with("database schema version 31"));
}

TEST(StorageOpen, UnopenableDatabaseFailsWithItsStep) {
  asio::io_context io;
  DataDirFixture tmp;
  std::filesystem::create_directories(tmp.path / "tarn.db");  // a folder where the file should be
  auto s = run_to_end(io, Storage::open(tmp.path));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("cannot open database: ")) << s.error().message;
}

TEST(Meta, MissingKeyIsNoneAndFirstValueWins) {
  asio::io_context io;
  DataDirFixture tmp;
  auto s = open_ok(io, tmp.path);
  auto none = run_to_end(io, s->meta("never-written"));
  ASSERT_TRUE(none);
  // Two layers are told apart here: the call succeeded, and its value is absent. A missing key is
  // not an error.
  EXPECT_FALSE(none->has_value());
  auto a = run_to_end(io, s->set_meta_if_missing("event_epoch", "A"));
  auto b = run_to_end(io, s->set_meta_if_missing("event_epoch", "B"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "A");
  // The call returns what is stored, not what was passed: "B" was offered after "A" had been
  // written, so "A" comes back.
  EXPECT_EQ(*b, "A");
  EXPECT_EQ(run_to_end(io, s->meta("event_epoch")).value(), std::optional<std::string>("A"));
  EXPECT_EQ(run_to_end(io, s->meta("")).value(), std::nullopt);
  auto empty = run_to_end(io, s->set_meta_if_missing("empty", ""));
  EXPECT_EQ(empty.value(), "");  // an empty value is a value, not none
}

asio::awaitable<Result<void>> write_then(const Storage& s, std::string key, bool commit) {
  auto tx_r = co_await s.write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto insert = [](Connection& c, auto& key) {
    return c.execute("INSERT INTO meta (key, value) VALUES (?, 'x')", key);
  };
  auto w = co_await tx.run(insert, key);
  CO_TRY(std::move(w));
  // Without the commit, tx is destroyed when the coroutine ends and its insert is rolled back, yet
  // the result is still ok. A true result with commit=false therefore means the insert ran, not
  // that it was kept.
  if (commit) {
    auto c = co_await tx.commit();
    CO_TRY(std::move(c));
  }
  co_return ok();
}

TEST(WriteTx, CommitIsDurableAndDroppingRollsBack) {
  asio::io_context io;
  DataDirFixture tmp;
  auto s = open_ok(io, tmp.path);
  ASSERT_TRUE(run_to_end(io, write_then(*s, "kept", true)));
  ASSERT_TRUE(run_to_end(io, write_then(*s, "dropped", false)));
  EXPECT_EQ(run_to_end(io, s->meta("kept")).value(), std::optional<std::string>("x"));
  // The rollback runs before the connection is reused, so the next reader
  // cannot see the dropped row.
  EXPECT_EQ(run_to_end(io, s->meta("dropped")).value(), std::nullopt);
  // And the write lock is free again.
  ASSERT_TRUE(run_to_end(io, write_then(*s, "after", true)));
}

// A one-job write keeps what its job wrote when the job succeeds and nothing
// when it fails part-way; either way the write lock is free after it.
TEST(WriteTx, AOneJobWriteCommitsOnlyWhatSucceeds) {
  asio::io_context io;
  DataDirFixture tmp;
  auto s = open_ok(io, tmp.path);
  auto job = [](Connection& c, const std::string& key, bool fail) -> Result<int> {
    TRY(c.execute("INSERT INTO meta (key, value) VALUES (?, 'x')", key));
    // Fails after the insert has succeeded, so there is a real row for the rollback to remove.
    if (fail) return std::unexpected(error::EngineError::invalid("refused after the insert"));
    return 7;
  };
  auto kept = run_to_end(io, s->write(job, std::string("one-job kept"), false));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, 7);
  auto refused = run_to_end(io, s->write(job, std::string("one-job dropped"), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused after the insert");
  EXPECT_EQ(run_to_end(io, s->meta("one-job kept")).value(), std::optional<std::string>("x"));
  EXPECT_EQ(run_to_end(io, s->meta("one-job dropped")).value(), std::nullopt);
  ASSERT_TRUE(run_to_end(io, write_then(*s, "after", true)));
  // What is on disk, read past the pool.
  auto c = direct(tmp.path);
  // Another connection sees committed rows only, so this would not pass on a row still sitting in
  // an open transaction of the pool.
  EXPECT_EQ(c.query_optional<std::string>("SELECT value FROM meta WHERE key = 'one-job kept'").value(),
            std::optional<std::string>("x"));
}

TEST(WriteTx, CancelledRequestLeavesNoPartialWrites) {
  asio::io_context io;
  DataDirFixture tmp;
  auto s = open_ok(io, tmp.path);
  asio::cancellation_signal signal;
  // The job sets and reads these two away from the thread that runs io, so they are atomic. The
  // plain finished and outcome are written by the completion handler, which runs inside io.run_one
  // on the test's thread.
  std::atomic<bool> in_second{false};
  std::atomic<bool> release{false};
  bool finished = false;
  std::exception_ptr outcome;
  auto task = [&]() -> asio::awaitable<void> {
    auto tx_r = co_await s->write_tx();
    if (!tx_r) ADD_FAILURE() << tx_r.error().message;
    auto tx = std::move(tx_r).value();
    auto one = [](Connection& c) { return c.execute("INSERT INTO meta (key, value) VALUES ('one', '1')"); };
    auto first = co_await tx.run(one);
    if (!first) ADD_FAILURE() << first.error().message;
    // The second statement is still running when the request is cancelled.
    // The flags are the test's own and outlive the job: the test waits for it.
    auto two = [](Connection& c, std::atomic<bool>* in_second, const std::atomic<bool>* release) {
      *in_second = true;
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return c.execute("INSERT INTO meta (key, value) VALUES ('two', '2')");
    };
    (void)co_await tx.run(two, &in_second, &release);
    (void)co_await tx.commit();
  };
  asio::co_spawn(io, task(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   finished = true;
                 }));
  // open_ok has already run this context to a stop; without a restart the run calls below would
  // return at once.
  io.restart();
  while (!in_second && !finished) io.run_one_for(std::chrono::milliseconds(10));
  // Being finished already would mean the task ended before its second job started, leaving
  // nothing to cancel.
  ASSERT_FALSE(finished);
  // A coroutine started with co_spawn reacts only to terminal cancellation by default; a weaker
  // type would be ignored and the loop below would not end.
  signal.emit(asio::cancellation_type::terminal);
  while (!finished) io.run_one();
  EXPECT_TRUE(outcome);  // unwound by the cancellation, never committed
  // Set only after the coroutine has ended, which shows that the unwinding did not wait for the
  // blocked job.
  release = true;
  // The rollback waits for the running statement, then frees the connection.
  EXPECT_EQ(run_to_end(io, s->meta("one")).value(), std::nullopt);
  // This insert runs after the cancellation but still inside the abandoned transaction, so it has
  // to vanish together with the first.
  EXPECT_EQ(run_to_end(io, s->meta("two")).value(), std::nullopt);
  ASSERT_TRUE(run_to_end(io, write_then(*s, "later", true)));
}

TEST(WriteTx, SecondWriterWaitsForTheFirst) {
  asio::io_context io;
  DataDirFixture tmp;
  auto s = open_ok(io, tmp.path);
  std::vector<std::string> order;
  // Declared before writer and filled in after it, because each of the two refers to the other.
  // The exchange inside writer empties it, so the second writer does not start a third.
  std::function<void()> start_second;
  auto writer = [&](std::string name, std::chrono::milliseconds hold) -> asio::awaitable<void> {
    auto tx = (co_await s->write_tx()).value();
    order.push_back(name + " begun");
    if (start_second)
      std::exchange(start_second, nullptr)();  // the second asks while the first holds the lock
    asio::steady_timer t(io, hold);
    co_await t.async_wait(asio::use_awaitable);
    auto insert = [](Connection& c, auto& name) {
      return c.execute("INSERT INTO meta (key, value) VALUES (?, 'x')", name);
    };
    (void)co_await tx.run(insert, name);
    (void)co_await tx.commit();
    order.push_back(name + " committed");
  };
  start_second = [&] { asio::co_spawn(io, writer("second", std::chrono::milliseconds(0)), asio::detached); };
  asio::co_spawn(io, writer("first", std::chrono::milliseconds(200)), asio::detached);
  io.restart();
  io.run();
  // If both transactions could be open at once, "second begun" would come before "first
  // committed": the second asks at the start of the 200 ms hold.
  EXPECT_EQ(order,
            (std::vector<std::string>{"first begun", "first committed", "second begun", "second committed"}));
}

TEST(WriteTx, WriterBlockedPastTheBusyWaitFailsWithBusy) {
  asio::io_context io;
  DataDirFixture tmp;
  auto s = open_ok(io, tmp.path);
  // Another process-level writer holds the write lock for longer than 5 s.
  auto other = direct(tmp.path);
  // IMMEDIATE takes the write lock right away; a plain BEGIN would take it only at the first write
  // and block nobody here.
  ASSERT_TRUE(other.exec_script("BEGIN IMMEDIATE"));
  auto start = std::chrono::steady_clock::now();
  // The failure comes from write_tx itself, so a caller learns that the database is busy before
  // any of its jobs has run.
  auto tx = run_to_end(io, s->write_tx());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().code, ErrorCode::Busy);
  EXPECT_EQ(tx.error().retry_class, RetryClass::AFTER_BACKOFF);
  EXPECT_TRUE(tx.error().message.starts_with("database error: ")) << tx.error().message;
  // Slightly under the 5 s wait, leaving 100 ms for timer inaccuracy while still ruling out an
  // early refusal.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  ASSERT_TRUE(other.exec_script("ROLLBACK"));
}
}  // namespace storage_test
