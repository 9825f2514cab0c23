/*
 * Each waiting reader is a shared flag plus, while it sleeps, a timer set to its deadline. The
 * caller owns it and the notifier keeps only weak pointers, so an abandoned request drops out by
 * itself. A notify raises the flag before it cancels the timer, and the wait reads the flag on
 * resuming to tell a wake-up from a deadline or a cancellation. No lock guards this state.
 */
#include "tarn-engine/src/events/notifier.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <tuple>

namespace tarn_engine::events {

namespace asio = boost::asio;

struct Notifier::Waiter {
  bool woken = false;
  std::optional<asio::steady_timer> timer;  // while it waits
};

Notifier::Registration Notifier::register_waiter() {
  // Clears entries of requests that ended without a notify, which would otherwise pile up.
  std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
  auto waiter = std::make_shared<Waiter>();
  waiters_.push_back(waiter);
  return waiter;
}

std::size_t Notifier::registered() const {
  std::size_t n = 0;
  for (const auto& w : waiters_) n += !w.expired();
  return n;
}

void Notifier::notify() {
  // Taking the list out first makes a wake-up one-time: a registration made later starts with a
  // clear flag.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (const auto& w : waiters) {
    if (auto waiter = w.lock()) {
      waiter->woken = true;
      if (waiter->timer) waiter->timer->cancel();
    }
  }
}

asio::awaitable<Notifier::WaitEnd> Notifier::wait(Registration registration,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  CancellationToken token) {
  if (registration->woken) co_return WaitEnd::Woken;
  if (token.is_cancelled()) co_return WaitEnd::Cancelled;
  auto ex = co_await asio::this_coro::executor;
  auto& timer = registration->timer.emplace(ex, deadline);
  // Kept out of the co_await expression (GCC 12 destroys such temporaries twice).
  auto cancelled = token.cancelled();
  // Whichever finishes first cancels the other, and order[0] tells which: 0 the timer, 1 the
  // token.
  auto group = asio::experimental::make_parallel_group(
                   timer.async_wait(asio::deferred), asio::co_spawn(ex, std::move(cancelled), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, timer_error, cancel_error] = co_await std::move(group);
  (void)cancel_error;
  registration->timer.reset();
  if (order[0] == 1) co_return WaitEnd::Cancelled;
  if (registration->woken) co_return WaitEnd::Woken;
  // The timer was stopped without a wake-up: the coroutine itself was cancelled.
  if (timer_error) co_return WaitEnd::Cancelled;
  co_return WaitEnd::Deadline;
}

}  // namespace tarn_engine::events
