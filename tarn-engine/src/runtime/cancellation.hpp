// CancellationToken: the tree of cancellation (session root -> request ->
// child operations). Cancelling a token cancels its children; `cancelled()`
// is an awaitable that completes when the token is cancelled, so work is
// raced against it (`co_await (work() || token.cancelled())`) and the loser
// is unwound where it waits. Main-thread only: tokens are not thread-safe.
#pragma once
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tarn_engine {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  // A new token cancelled when this one is (at once, if it already is).
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const { return state_->cancelled; }
  // Whether both name one cancellation state.
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

  // Completes when the token is cancelled. Cancelling the wait itself (as the
  // `||` operator does for the loser) ends it with operation_aborted.
  boost::asio::awaitable<void> cancelled() const;

 private:
  struct Waiter {
    std::function<void()> wake;
  };
  struct State;

 public:
  // A call made once when the token is cancelled, while the Registration
  // lives; a token cancelled already never calls it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& o) noexcept {
      reset();
      state_ = std::move(o.state_);
      waiter_ = std::move(o.waiter_);
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancellationToken;
    std::weak_ptr<State> state_;
    std::shared_ptr<Waiter> waiter_;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> call) const;

 private:
  static constexpr std::size_t SWEEP_FROM = 16;
  struct State {
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
    // The length at which gone children are next dropped.
    std::size_t sweep_at = SWEEP_FROM;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  static void cancel_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

// The one sleep-or-cancel race: waits `duration` unless the token fires
// first (at once when it already has). True when the sleep ran its length,
// false when the token fired; nothing else happens in it.
boost::asio::awaitable<bool> sleep_or_cancel(std::chrono::steady_clock::duration duration,
                                             CancellationToken token);

}  // namespace tarn_engine
