// run_to_end: awaits work that must not stop half-way when the request that
// started it is cancelled (a journaled write of project files). The awaiting
// coroutine's cancellation does not reach the work; it runs to its end and
// the caller waits for it (util/shielded.hpp's `shielded` stops waiting at
// once instead). Named apart: two templates of one name and signature with
// different bodies would break the one-definition rule.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn_engine::util {

template <class T>
boost::asio::awaitable<T> run_to_end(boost::asio::awaitable<T> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      ex, std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// shield_rest: from here on, the calling coroutine's whole chain of work
// runs to its end whatever cancels it: for a request's tail once its
// operation has committed (its answer being written out), so the answer is
// the operation's. A cancellation that reached the chain before stays. Not
// for work that goes on to wait on the outside world.
inline boost::asio::awaitable<void> shield_rest() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
}

}  // namespace tarn_engine::util
