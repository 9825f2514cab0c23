#include "tarn-engine/src/runtime/stall_meter.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarn_engine::runtime::StallMeter;

// A handler that holds the thread for 100 ms is measured as one stall of about
// that length, named by the work running then: what was in flight across it
// and what ended inside it, but not what had ended long before.
TEST(StallMeter, ReportsTheStallAHandlerCausesAndTheWorkRunningThen) {
  asio::io_context io;
  std::optional<StallMeter> meter(std::in_place, io.get_executor());
  meter->start();
  { auto early = meter->begin("early.method"); }
  auto across = meter->begin("across.method");
  std::optional<StallMeter::Activity> outliving;

  asio::steady_timer stall_at(io, 50ms), end_at(io, 250ms);
  stall_at.async_wait([&](const boost::system::error_code&) {
    auto slow = meter->begin("slow.method");
    std::this_thread::sleep_for(100ms);
  });
  end_at.async_wait([&](const boost::system::error_code&) {
    across = StallMeter::Activity();
    outliving = meter->begin("outliving.method");
    meter->stop();
  });
  io.run();

  const StallMeter::Stall stall = meter->longest();
  EXPECT_GE(stall.length, 90ms);
  EXPECT_LT(stall.length, 240ms);
  EXPECT_EQ(stall.during, (std::vector<std::string>{"across.method", "slow.method"}));
  EXPECT_EQ(tarn_engine::runtime::describe(StallMeter::Stall{.length = 120ms, .during = stall.during}),
            "120 ms (during across.method, slow.method)");
  EXPECT_EQ(tarn_engine::runtime::describe(StallMeter::Stall{.length = 3ms, .during = {}}),
            "3 ms (during no request)");
  // Work may end after the meter is gone.
  meter.reset();
  outliving.reset();
}

// A thread kept from every CPU by other work is not stalled by its handlers:
// a real-time thread spins for 150 ms on the meter's CPU, so the meter's
// timer wakes that late, and none of that counts.
TEST(StallMeter, TimeSpentWaitingForACpuIsNotAStall) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t was_cpus;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof was_cpus, &was_cpus), 0);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);

  asio::io_context io;
  StallMeter meter(io.get_executor());
  meter.start();
  std::atomic<bool> real_time{false};
  std::thread spinner;
  // The test's own measure of how late a 10 ms timer wakes, wall clock only.
  StallMeter::Clock::duration latest{};
  asio::steady_timer tick(io);
  int ticks = 0;
  std::function<void()> again = [&] {
    const auto due = StallMeter::Clock::now() + 10ms;
    tick.expires_at(due);
    tick.async_wait([&, due](const boost::system::error_code&) {
      latest = std::max(latest, StallMeter::Clock::now() - due);
      if (++ticks == 3)
        spinner = std::thread([&] {
          sched_param fifo{.sched_priority = 1};
          if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
              pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0)
            return;
          real_time = true;
          const auto end = StallMeter::Clock::now() + 150ms;
          while (StallMeter::Clock::now() < end) {
          }
        });
      if (ticks < 20) return again();
      meter.stop();
    });
  };
  again();
  io.run();
  spinner.join();
  pthread_setaffinity_np(pthread_self(), sizeof was_cpus, &was_cpus);

  if (!real_time || latest < 100ms) GTEST_SKIP() << "no real-time thread kept this one waiting";
  EXPECT_LT(meter.longest().length, 20ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count() << " ms late at most";
}
