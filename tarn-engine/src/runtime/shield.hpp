// run_to_end: awaits local work that must not stop half-way when the request
// that started it is cancelled (a journaled write of project files, a
// record that an undo reads). No cancel reaches the work: it runs to its end
// and the caller waits for it. It is for local steps only, never for a wait
// on the outside world, which a cancel must always stop. Its database writes
// do not count for the request's answer (they may be bookkeeping that a
// cancel undoes); an operation whose last step it is answers with that
// step's result all the same.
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

}  // namespace tarn_engine::util
