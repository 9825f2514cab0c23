#include "tarn-engine/src/runtime/stall_meter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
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
