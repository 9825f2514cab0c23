#include "tarn-engine/src/util/async_mutex.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>

namespace tarn_engine::util {

namespace asio = boost::asio;

namespace {
// A parked coroutine: its timer never expires and is cancelled to wake it.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};
}  // namespace

struct AsyncMutex::State {
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  void release() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    // Ownership passes straight to the next waiter: nobody can slip in between.
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    next->timer.cancel();
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::locked() const { return state_->locked; }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto s = std::move(state_)) s->release();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  if (!state->locked) {
    state->locked = true;
    co_return Guard(std::move(state));
  }
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  state->waiters.push_back(waiter);
  // The wait ends with operation_aborted both when the lock is handed over and
  // when this coroutine is cancelled; `granted` tells them apart.
  auto waiting = waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(waiting);
  if (waiter->granted) co_return Guard(std::move(state));
  std::erase(state->waiters, waiter);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tarn_engine::util
