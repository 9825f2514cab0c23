/*
 * Runs blocking jobs away from the event loop and checks how their results, exceptions and
 * cancellations come back to the awaiting coroutine. Each test spawns a coroutine on an
 * io_context, drives that context on the test's own thread and then inspects locals the coroutine
 * filled in by reference. The two calls differ on cancellation: run_blocking lets the caller go at
 * once, while lend_blocking makes it wait until the job has handed back the caller's objects.
 */
#include "tarn-engine/src/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/runtime/lend.hpp"

namespace asio = boost::asio;
using tarn_engine::runtime::lend_blocking;
using tarn_engine::runtime::run_blocking;

TEST(RunBlocking, ResumesOnTheCallersThreadWithTheResult) {
  asio::io_context io;
  auto main_id = std::this_thread::get_id();
  std::thread::id job_id, resumed_id;
  int got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The job has no captures and receives its target as an argument, passed on by
        // run_blocking.
        auto job = [](std::thread::id* ran_on) {
          *ran_on = std::this_thread::get_id();
          return 42;
        };
        got = co_await run_blocking(job, &job_id);
        // Taken after the await, so it names the thread that resumed the coroutine, which must be
        // the one inside io.run().
        resumed_id = std::this_thread::get_id();
      },
      asio::detached);
  // Returns only when the coroutine has ended, so the locals can be read below without a lock.
  io.run();
  EXPECT_EQ(got, 42);
  EXPECT_NE(job_id, main_id);
  EXPECT_EQ(resumed_id, main_id);
}

TEST(RunBlocking, RethrowsTheJobsException) {
  asio::io_context io;
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          // The return type is spelled out because a body that only throws would otherwise be
          // deduced as void.
          auto job = []() -> int { throw std::runtime_error("boom"); };
          co_await run_blocking(job);
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(caught);
}

TEST(RunBlocking, CancelledCallerStopsWaitingAtOnce) {
  // The discarded job still posts its completion after the test ends, so the
  // context it posts to must outlive the test.
  auto& io = *new asio::io_context;
  // Shared because the job can still be reading the flag after the cancelled coroutine has ended.
  auto release = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [](const std::shared_ptr<std::atomic<bool>>& release) {
          while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 1;
        };
        // The cancelled wait throws here, and as nothing in the coroutine catches it, the
        // exception arrives in the completion handler as outcome.
        co_await run_blocking(job, release);
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        outcome = e;
        finished = true;
      }));
  asio::steady_timer t(io, std::chrono::milliseconds(5));
  // Emitted from a handler on the same context, so it runs on the coroutine's thread; a
  // cancellation signal must not be emitted concurrently with the work it cancels. The job is
  // still held by release, so the loop below can end only if the caller stops waiting for it.
  t.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  while (!finished) io.run_one();
  EXPECT_TRUE(outcome);
  *release = true;
  // A context that has run out of work stays stopped, and run_for would then return at once
  // without handling the late completion.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));  // the discarded result must not resume anything
}

// The job owns what was lent while it runs (the caller's objects are empty
// meanwhile), may change it, and the caller has it back with the result.
TEST(LendBlocking, TheJobHoldsWhatIsLentAndGivesItBack) {
  asio::io_context io;
  std::string text = "lent text, longer than a short string's buffer";
  std::vector<int> numbers = {1, 2, 3};
  bool empty_meanwhile = false;
  std::size_t got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Points at the caller's own string, so the job can look at it while holding the contents
        // in its text parameter, which is a different object.
        struct Seen {
          const std::string* caller_text;
          bool* empty;
        } seen{&text, &empty_meanwhile};
        auto job = [](std::string& text, std::vector<int>& numbers, Seen& seen) {
          *seen.empty = seen.caller_text->empty();
          numbers.push_back(4);
          return text.size() + numbers.size();
        };
        got = co_await lend_blocking(job, text, numbers, seen);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(empty_meanwhile);
  EXPECT_EQ(text, "lent text, longer than a short string's buffer");
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
  // The 4 is the vector's size after the job's push_back, three numbers plus one.
  EXPECT_EQ(got, text.size() + 4);
}

// A caller cancelled while the job runs waits for its end and has its
// objects back; the cancellation reaches it at its next wait. A job's
// exception comes after the objects are back.
TEST(LendBlocking, CancelledOrFailedTheObjectsComeBack) {
  asio::io_context io;
  // Atomic because the pool thread and the loop's thread both use them.
  std::atomic<bool> started = false, release = false;
  std::vector<int> lent = {7, 8};
  std::vector<int> after_wait;
  std::exception_ptr outcome;
  bool finished = false;
  asio::cancellation_signal signal;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Lent objects are moved and an atomic cannot be, so the job gets pointers to the flags
        // instead.
        struct Flags {
          std::atomic<bool>* started;
          std::atomic<bool>* release;
        } flags{&started, &release};
        auto job = [](std::vector<int>& lent, Flags& flags) {
          *flags.started = true;
          while (!*flags.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return lent.size();
        };
        co_await lend_blocking(job, lent, flags);
        // Reached only if lend_blocking returns normally in spite of the cancellation, so the 7
        // and 8 seen here prove both that and the return of the vector.
        after_wait = lent;
        // The pending cancellation ends this wait early with a system_error; if it were lost, the
        // coroutine would sit here for 30 seconds and end without an exception.
        asio::steady_timer next(co_await asio::this_coro::executor, std::chrono::seconds(30));
        co_await next.async_wait(asio::use_awaitable);
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        outcome = e;
        finished = true;
      }));
  // Once the job runs: cancel, then let the job end.
  asio::steady_timer poll(io);
  // A std::function, so that the lambda can call itself from the timer's handler. It looks every
  // millisecond on the loop's thread, without blocking the coroutine.
  std::function<void()> watch = [&] {
    if (started) {
      // The signal goes out before release is set, so the cancellation is sure to arrive while the
      // job still holds the vector.
      signal.emit(asio::cancellation_type::terminal);
      release = true;
      return;
    }
    poll.expires_after(std::chrono::milliseconds(1));
    poll.async_wait([&](auto) { watch(); });
  };
  // The coroutine has not run yet, so this first call finds started false and only arms the timer.
  watch();
  while (!finished) io.run_one();
  EXPECT_EQ(after_wait, (std::vector<int>{7, 8}));
  EXPECT_EQ(lent, (std::vector<int>{7, 8}));
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), boost::system::system_error);

  std::string kept = "kept";
  bool caught = false;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The string is changed before the throw, so the final check shows that a failed job's
        // changes come back too and are not undone.
        auto job = [](std::string& kept) -> int {
          kept += " and changed";
          throw std::runtime_error("boom");
        };
        try {
          co_await lend_blocking(job, kept);
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(caught);
  EXPECT_EQ(kept, "kept and changed");
}
