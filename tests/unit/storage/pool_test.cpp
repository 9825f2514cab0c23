#include "tarn-engine/src/storage/pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "tarn-engine/src/storage/storage.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine;
using namespace tarn_engine::storage;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_test::run_to_end;
using tarn_test::DataDirFixture;
namespace asio = boost::asio;

namespace {

std::shared_ptr<Pool> small_pool(const DataDirFixture& tmp, std::size_t max, std::chrono::milliseconds timeout) {
  PoolOptions o;
  o.file = tmp.path / "tarn.db";
  o.max_connections = max;
  o.acquire_timeout = timeout;
  return Pool::create(o);
}

}  // namespace

TEST(Pool, WaitersAreServedInArrivalOrderAndTheLimitHolds) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 1, std::chrono::seconds(30));
  std::vector<PooledConnection> held;
  held.push_back(run_to_end(io, pool->acquire()).value());
  EXPECT_EQ(pool->size(), 1u);
  std::vector<int> served;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto c = co_await pool->acquire();
      served.push_back(i);
      EXPECT_TRUE(c.has_value());
      asio::steady_timer t(io, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }, asio::detached);
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(served.empty());  // the one connection is taken
  held.clear();
  io.restart();
  io.run();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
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
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await pool->acquire(); },
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { done = e != nullptr; }));
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  signal.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(done);
  held.reset();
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
    ASSERT_TRUE(c->exec_script("CREATE TEMP TABLE marker (x)"));  // lives only as long as this connection
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the limit itself is what is tested
  auto c = run_to_end(io, pool->acquire()).value();
  EXPECT_FALSE(c->query_optional<std::string>("SELECT name FROM sqlite_temp_master WHERE name = 'marker'").value());
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, ClosedPoolRefusesAndTransactionsLeftOpenAreRolledBack) {
  asio::io_context io;
  DataDirFixture tmp;
  auto pool = small_pool(tmp, 1, std::chrono::seconds(30));
  // A closure that leaves a transaction open gets it rolled back before the connection is reused.
  auto leave_open = [](Connection& c) -> Result<void> {
    TRY(c.exec_script("BEGIN; CREATE TABLE t (x);"));
    return ok();
  };
  ASSERT_TRUE(run_to_end(io, with_connection(pool, std::move(leave_open))));
  auto check = [](Connection& c) {
    return c.query_optional<std::string>("SELECT name FROM sqlite_master WHERE name = 't'");
  };
  EXPECT_EQ(run_to_end(io, with_connection(pool, std::move(check))).value(), std::nullopt);
  pool->close();
  auto r = run_to_end(io, pool->acquire());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "attempted to acquire a connection on a closed pool");
}

TEST(DatabaseErrors, MapAsTheEngineRuleSays) {
  asio::io_context io;
  DataDirFixture tmp;
  auto s = run_to_end(io, Storage::open(tmp.path)).value();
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
  auto missing = [](Connection& c) { return c.query_one<std::string>("SELECT value FROM meta WHERE key = 'nope'"); };
  auto none = run_to_end(io, s->read(std::move(missing)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::StorageUnavailable);
  // Only the database's own lower-case "locked" is BUSY.
  EXPECT_EQ(SqlError({true, 5, "database is locked"}).to_engine_error().code, ErrorCode::Busy);
  EXPECT_EQ(SqlError({true, 6, "database table is locked"}).to_engine_error().code, ErrorCode::Busy);
  EXPECT_EQ(SqlError({true, 5, "database is Locked"}).to_engine_error().code, ErrorCode::StorageUnavailable);
  EXPECT_EQ(SqlError({false, 0, "locked by the layer"}).to_engine_error().code, ErrorCode::StorageUnavailable);
}
