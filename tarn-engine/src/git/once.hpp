// AsyncOnce: a value computed at most once by an awaitable, on the engine
// thread. Tasks that ask while it is being computed wait for that one
// computation; a computation that is cancelled lets the next asker start over.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarn_engine::git {

template <class T>
class AsyncOnce {
 public:
  // `make` returns an awaitable<T>.
  template <class Make>
  boost::asio::awaitable<T> get(Make make) {
    namespace asio = boost::asio;
    while (!value_) {
      if (!busy_) {
        busy_ = true;
        Release release{*this};
        auto computing = make();
        T value = co_await std::move(computing);
        value_ = std::move(value);
      } else {
        auto ex = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
        waiters_.push_back(timer);
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
    }
    co_return *value_;
  }

 private:
  struct Release {
    AsyncOnce& once;
    ~Release() {
      once.busy_ = false;
      for (auto& w : once.waiters_) w->cancel();
      once.waiters_.clear();
    }
  };
  std::optional<T> value_;
  bool busy_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace tarn_engine::git
