// KeyedMutex: one queue per key, and nothing kept of a key once its last
// holder or waiter, a cancelled one included, has left.
#include "tarn-engine/src/util/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/runtime/cancellation.hpp"

namespace keyed_mutex_test {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tarn_engine::CancellationToken;
using tarn_engine::util::KeyedMutex;

// Holds the key from the moment its name is logged until `hold` is cancelled; an already cancelled
// token lets it go at once.
asio::awaitable<void> take(KeyedMutex& mu, std::string key, std::vector<std::string>& log, std::string name,
                           CancellationToken hold) {
  // The guard lives to the end of the coroutine, so its destruction is what hands the key on.
  auto guard = co_await mu.lock(key);
  log.push_back(name);
  if (!hold.is_cancelled()) co_await hold.cancelled();
}

asio::awaitable<void> try_take(KeyedMutex& mu, std::string key, std::vector<std::string>& log,
                               std::string name, CancellationToken stop) {
  // Index 0 means the lock won the race. The guard then sits in `r` and is released when the
  // coroutine returns, just after logging.
  auto r = co_await (mu.lock(key) || stop.cancelled());
  log.push_back(r.index() == 0 ? name : name + " gave up");
}

TEST(KeyedMutex, KeysQueueApartAndLeaveNothingBehind) {
  asio::io_context io;
  KeyedMutex mu;
  std::vector<std::string> log;
  CancellationToken a1, a2, b1, stop;
  asio::co_spawn(io, take(mu, "a", log, "a1", a1), asio::detached);
  asio::co_spawn(io, take(mu, "a", log, "a2", a2), asio::detached);
  asio::co_spawn(io, try_take(mu, "a", log, "a3", stop), asio::detached);
  asio::co_spawn(io, take(mu, "b", log, "b1", b1), asio::detached);
  // poll() runs what is ready and returns, leaving holders and waiters suspended for the checks
  // below.
  io.poll();
  // One holder per key; the other key does not wait.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1"}));
  // Four coroutines but two entries: the size counts keys, not waiters.
  EXPECT_EQ(mu.size(), 2u);
  b1.cancel();
  io.poll();
  EXPECT_EQ(mu.size(), 1u);
  stop.cancel();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a3 gave up"}));
  a1.cancel();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a3 gave up", "a2"}));
  // The key passed from a1 to a2, so its entry has to survive the hand-over.
  EXPECT_EQ(mu.size(), 1u);
  a2.cancel();
  io.run();
  EXPECT_EQ(mu.size(), 0u);
}

}  // namespace
}  // namespace keyed_mutex_test
