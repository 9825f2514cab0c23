// AsyncMutex: arrival order, a cancelled waiter leaving the queue, and a
// waiter handed the lock in the same turn it is cancelled keeping it.
#include "tarn-engine/src/util/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/runtime/cancellation.hpp"

namespace async_mutex_test {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tarn_engine::CancellationToken;
using tarn_engine::util::AsyncMutex;

// Takes the lock, notes its name, keeps the lock until `hold` is cancelled.
asio::awaitable<void> take(AsyncMutex& mu, std::vector<std::string>& log, std::string name,
                           CancellationToken hold) {
  auto guard = co_await mu.lock();
  log.push_back(name);
  if (!hold.is_cancelled()) co_await hold.cancelled();
}

// Waits for the lock unless `stop` is cancelled first.
asio::awaitable<void> try_take(AsyncMutex& mu, std::vector<std::string>& log, std::string name,
                               CancellationToken stop) {
  auto racing = mu.lock() || stop.cancelled();
  auto r = co_await std::move(racing);
  log.push_back(r.index() == 0 ? name : name + " gave up");
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndACancelledOneLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex mu;
  std::vector<std::string> log;
  CancellationToken a, c, stop_b;
  asio::co_spawn(io, take(mu, log, "a", a), asio::detached);
  asio::co_spawn(io, try_take(mu, log, "b", stop_b), asio::detached);
  asio::co_spawn(io, take(mu, log, "c", c), asio::detached);
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  stop_b.cancel();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b gave up"}));
  a.cancel();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b gave up", "c"}));
  c.cancel();
  io.run();
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, AWaiterHandedTheLockAsItIsCancelledStillReleasesIt) {
  asio::io_context io;
  AsyncMutex mu;
  std::vector<std::string> log;
  CancellationToken a, stop_b;
  asio::co_spawn(io, take(mu, log, "a", a), asio::detached);
  asio::co_spawn(io, try_take(mu, log, "b", stop_b), asio::detached);
  io.poll();
  // Both in one turn: the hand-over and the cancellation race inside the queue.
  a.cancel();
  stop_b.cancel();
  io.run();
  EXPECT_FALSE(mu.locked());
  std::vector<std::string> later;
  CancellationToken done;
  done.cancel();
  asio::co_spawn(io, take(mu, later, "d", done), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(later, (std::vector<std::string>{"d"}));
}

}  // namespace
}  // namespace async_mutex_test
