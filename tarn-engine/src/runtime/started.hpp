// Started: work begun on the runtime's thread now and awaited later, by one
// waiter at a time (blobs stored while a turn writes its next request, a
// commit the turn goes on beside). What it ends with, or throws, is kept
// until the waiter reads it.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tarn_engine::runtime {

template <class T>
class Started {
 public:
  explicit Started(const boost::asio::any_io_executor& ex)
      : wake_(ex, std::chrono::steady_clock::time_point::max()) {}

  // `work` runs at once, up to its first wait, and then beside the caller.
  static std::shared_ptr<Started> start(const boost::asio::any_io_executor& ex,
                                        boost::asio::awaitable<T> work) {
    auto started = std::make_shared<Started>(ex);
    boost::asio::co_spawn(ex, std::move(work), [started](std::exception_ptr thrown, T value) {
      started->thrown_ = std::move(thrown);
      started->done_.emplace(std::move(value));
      started->wake_.cancel();
    });
    return started;
  }
  // Work that ended before it needed starting.
  static std::shared_ptr<Started> ended(const boost::asio::any_io_executor& ex, T value) {
    auto started = std::make_shared<Started>(ex);
    started->done_.emplace(std::move(value));
    return started;
  }

  // Until the work has ended. A wait stopped with its caller throws, and the
  // outcome stays for a later wait.
  boost::asio::awaitable<void> wait() {
    while (!done_) {
      boost::system::error_code ec;
      co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!done_ && ec) throw boost::system::system_error(ec);
    }
  }
  // After wait: what the work threw (then `value` holds nothing it made), and
  // what it returned.
  const std::exception_ptr& thrown() const { return thrown_; }
  T& value() { return *done_; }

 private:
  boost::asio::steady_timer wake_;
  std::optional<T> done_;
  std::exception_ptr thrown_;
};

}  // namespace tarn_engine::runtime
