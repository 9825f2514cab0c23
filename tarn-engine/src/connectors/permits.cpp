/*
 * Passes a permit from its releaser straight to the oldest waiter, or counts it as free when
 * nobody waits. A caller that finds none free queues and sleeps on a timer set to its deadline; a
 * release marks it granted under the mutex, then cancels the timer to wake it.
 */
#include "tarn-engine/src/connectors/permits.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>

namespace tarn_engine::connectors {

namespace asio = boost::asio;

namespace {

// One caller waiting: its timer lives on its own executor, so a release on
// another thread only posts the wake-up there.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool granted = false;  // under State::mu
};

}  // namespace

struct Permits::State {
  mutable std::mutex mu;
  std::size_t free = 0;
  std::deque<std::shared_ptr<Waiter>> queue;

  void give_back() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) {
        ++free;
        return;
      }
      // The free count stays unchanged here, so a new caller cannot take the permit before the
      // chosen waiter wakes.
      next = std::move(queue.front());
      queue.pop_front();
      next->granted = true;
    }
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }
};

void Permits::Permit::release() {
  // The pointer is emptied first, so a second release or the destructor gives nothing back again.
  if (auto s = std::exchange(state_, nullptr)) s->give_back();
}

Permits::Permits(std::size_t count) : state_(std::make_shared<State>()) { state_->free = count; }

asio::awaitable<std::optional<Permits::Permit>> Permits::acquire(Clock::time_point deadline) const {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(deadline);
  {
    std::lock_guard lock(state_->mu);
    if (state_->free > 0) {
      --state_->free;
      co_return Permit(state_);
    }
    state_->queue.push_back(waiter);
  }
  auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(state_->mu);
    // The flag decides, not the error code, because a grant also arrives as a cancelled timer.
    // Without a grant, an error means the wait was cancelled and no error means the deadline
    // passed.
    if (!waiter->granted) {
      std::erase(state_->queue, waiter);
      if (ec) throw boost::system::system_error(asio::error::operation_aborted);
      co_return std::nullopt;
    }
  }
  // Granted, perhaps in the same instant as the deadline: the permit is ours.
  co_return Permit(state_);
}

std::size_t Permits::available() const {
  std::lock_guard lock(state_->mu);
  return state_->free;
}

std::size_t Permits::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace tarn_engine::connectors
