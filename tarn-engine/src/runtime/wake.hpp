// Wake: a wake-up for one waiter on the runtime's thread, as the JSON-RPC
// clients (language servers, MCP servers) hand an answer to its request or
// work to their writer: a timer that never fires by itself, cancelled to wake.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace tarn_engine::runtime {

struct Wake {
  using Clock = std::chrono::steady_clock;
  explicit Wake(const boost::asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
  void notify() { timer.cancel(); }
  // Waits for a notify or `until`; true when `until` came first.
  boost::asio::awaitable<bool> wait(Clock::time_point until = Clock::time_point::max()) {
    timer.expires_at(until);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
  boost::asio::steady_timer timer;
};

}  // namespace tarn_engine::runtime
