/*
 * Suspends a coroutine by polling the file system every 10 ms, so other work on the executor goes
 * on while the step is held.
 */
#include "tarn-engine/src/util/test_hold.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::util {

namespace asio = boost::asio;

asio::awaitable<void> hold_for_file(std::string_view knob, std::string_view line) {
  const auto file = test_knob(knob);
  if (!file || file->empty()) co_return;
  log_line(std::string(line));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A failed check lands in ec and returns false, so it counts as an absent file and the polling
  // continues.
  std::error_code ec;
  while (!std::filesystem::exists(*file, ec)) {
    timer.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code waited;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
  }
}

}  // namespace tarn_engine::util
