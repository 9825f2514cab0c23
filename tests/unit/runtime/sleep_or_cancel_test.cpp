// The one sleep-or-cancel race: a cancellation ends an hour's sleep at once,
// a token cancelled already never sleeps, a sleep that runs out says so.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tests/support/run.hpp"

namespace sleep_or_cancel_test {
namespace {

namespace asio = boost::asio;
using tarn_engine::CancellationToken;

// Runs `f` after the handlers queued now and those they queue, so that a
// coroutine spawned next is already waiting.
template <class F>
void later(asio::io_context& io, F f, int rounds = 3) {
  if (rounds == 0) {
    f();
    return;
  }
  asio::post(io, [&io, f, rounds] { later(io, f, rounds - 1); });
}

TEST(SleepOrCancel, SaysWhichCameFirst) {
  asio::io_context io;
  CancellationToken token;
  // Cancelled from another handler while the hour's sleep waits.
  later(io, [&] { token.cancel(); });
  EXPECT_FALSE(tarn_test::run_to_end(io, tarn_engine::sleep_or_cancel(std::chrono::hours(1), token)));
  EXPECT_FALSE(tarn_test::run_to_end(io, tarn_engine::sleep_or_cancel(std::chrono::hours(1), token)));
  CancellationToken fresh;
  EXPECT_TRUE(tarn_test::run_to_end(io, tarn_engine::sleep_or_cancel(std::chrono::milliseconds(1), fresh)));
  // A child is cancelled with its parent.
  CancellationToken parent;
  const CancellationToken child = parent.child();
  later(io, [&] { parent.cancel(); });
  EXPECT_FALSE(tarn_test::run_to_end(io, tarn_engine::sleep_or_cancel(std::chrono::hours(1), child)));
}

}  // namespace
}  // namespace sleep_or_cancel_test
