#include "tarn-engine/src/runtime/cancellation.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace tarn_engine {

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  if (state_->cancelled) {
    c.state_->cancelled = true;
  } else {
    auto& kids = state_->children;
    // Drop children that are gone, so a long-lived root does not grow: when
    // the list has doubled since the last look, so that a token with many
    // children alive does not look at all of them for each new one.
    if (kids.size() >= state_->sweep_at) {
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->sweep_at = std::max<std::size_t>(SWEEP_FROM, 2 * kids.size());
    }
    kids.push_back(c.state_);
  }
  return c;
}

void CancellationToken::cancel_state(const std::shared_ptr<State>& s) {
  if (s->cancelled) return;
  s->cancelled = true;
  auto waiters = std::move(s->waiters);
  s->waiters.clear();
  for (auto& w : waiters)
    if (w->wake) std::exchange(w->wake, nullptr)();
  auto kids = std::move(s->children);
  s->children.clear();
  for (auto& k : kids)
    if (auto c = k.lock()) cancel_state(c);
}

void CancellationToken::cancel() const { cancel_state(state_); }

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> call) const {
  Registration r;
  if (state_->cancelled) return r;
  r.state_ = state_;
  r.waiter_ = std::make_shared<Waiter>(Waiter{std::move(call)});
  state_->waiters.push_back(r.waiter_);
  return r;
}

void CancellationToken::Registration::reset() {
  if (!waiter_) return;
  waiter_->wake = nullptr;
  if (auto s = state_.lock()) std::erase(s->waiters, waiter_);
  waiter_.reset();
  state_.reset();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  // The token itself may be gone once this coroutine first suspends: only
  // its shared state is kept.
  auto state = state_;
  if (state->cancelled) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  // The initiation is named and awaited by name: GCC 12 destroys a temporary
  // lambda inside a co_await expression twice (and with it `state`).
  auto initiation = [state, executor](auto handler) {
    using Handler = decltype(handler);
    auto waiter = std::make_shared<Waiter>();
    auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
    // From the slot's own handler the slot must not be cleared: that would
    // destroy the handler that is running.
    auto finish = [h, executor](boost::system::error_code ec, bool from_slot) {
      if (!h->has_value()) return;
      auto handler = std::move(**h);
      h->reset();
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (!from_slot && slot.is_connected()) slot.clear();
      boost::asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    };
    waiter->wake = [finish] { finish({}, false); };
    auto slot = boost::asio::get_associated_cancellation_slot(**h);
    if (slot.is_connected()) {
      slot.assign([state, waiter, finish](boost::asio::cancellation_type) {
        std::erase(state->waiters, waiter);
        waiter->wake = nullptr;
        finish(boost::asio::error::operation_aborted, true);
      });
    }
    state->waiters.push_back(waiter);
  };
  auto wait =
      boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
          std::move(initiation), boost::asio::use_awaitable);
  co_await std::move(wait);
}

boost::asio::awaitable<bool> sleep_or_cancel(std::chrono::steady_clock::duration duration,
                                             CancellationToken token) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || token.cancelled());
  co_return !token.is_cancelled();
}

}  // namespace tarn_engine
