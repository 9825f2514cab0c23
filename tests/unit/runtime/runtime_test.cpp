#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tarn-engine/src/runtime/runtime.hpp"

namespace asio = boost::asio;
using tarn_engine::runtime::run_blocking;

TEST(RunBlocking, ResumesOnTheCallersThreadWithTheResult) {
  asio::io_context io;
  auto main_id = std::this_thread::get_id();
  std::thread::id job_id, resumed_id;
  int got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [](std::thread::id* ran_on) {
          *ran_on = std::this_thread::get_id();
          return 42;
        };
        got = co_await run_blocking(job, &job_id);
        resumed_id = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, 42);
  EXPECT_NE(job_id, main_id);
  EXPECT_EQ(resumed_id, main_id);
}

TEST(RunBlocking, RethrowsTheJobsException) {
  asio::io_context io;
  bool caught = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      auto job = []() -> int { throw std::runtime_error("boom"); };
      co_await run_blocking(job);
    } catch (const std::runtime_error&) {
      caught = true;
    }
  }, asio::detached);
  io.run();
  EXPECT_TRUE(caught);
}

TEST(RunBlocking, CancelledCallerStopsWaitingAtOnce) {
  // The discarded job still posts its completion after the test ends, so the
  // context it posts to must outlive the test.
  auto& io = *new asio::io_context;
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
        co_await run_blocking(job, release);
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        outcome = e;
        finished = true;
      }));
  asio::steady_timer t(io, std::chrono::milliseconds(5));
  t.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  while (!finished) io.run_one();
  EXPECT_TRUE(outcome);
  *release = true;
  io.restart();
  io.run_for(std::chrono::milliseconds(50));  // the discarded result must not resume anything
}
