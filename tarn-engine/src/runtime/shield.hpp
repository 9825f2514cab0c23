// run_to_end: awaits work that must not stop half-way when the request that
// started it is cancelled (a journaled write of project files). The awaiting
// coroutine's cancellation does not reach the work; it runs to its end and
// the caller waits for it (util/shielded.hpp's `shielded` stops waiting at
// once instead). Its writes do not settle the request that awaits it (they
// may be bookkeeping that a cancel undoes); an operation whose last step it
// is answers with that step's result all the same. Named apart: two templates of one name and signature with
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

// answer_stands: awaited (`co_await util::answer_stands();`) where an
// operation's outcome is settled, the rest of the calling coroutine's chain
// runs to its end whatever cancels it, even a cancel that has reached it
// already: a request's answer is then what it did. Not a coroutine, so that
// awaiting it in a cancelled chain does not throw. Not for work that goes on
// to wait on the outside world.
inline auto answer_stands() {
  return boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
}

template <class T>
boost::asio::awaitable<T> run_to_end(boost::asio::awaitable<T> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      ex, std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace tarn_engine::util
