// must_finish: steps that must not be split by a cancel (a commit and what
// has to follow it).
//
// In a request's own chain they run in place, under the request's one rule
// (runtime/request_root.hpp): until they keep something a cancel unwinds
// them at their wait, their lock waits and commits giving up; once they have
// kept something their local steps run to their end while their outside
// waits still stop, and the request answers with what they returned.
//
// Anywhere else (a run, a worker) they run to their end on the caller's
// executor in a chain of their own, which no cancel reaches; a cancelled
// caller stops waiting at once (operation_aborted is thrown into it, as for
// any cancelled Asio wait), their result is then dropped, and a panic in
// them is reported like any task's.
#pragma once
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"

namespace tarn_engine::util {

template <class T>
boost::asio::awaitable<T> must_finish(boost::asio::awaitable<T> steps) {
  const auto caller = co_await boost::asio::this_coro::cancellation_state;
  if (runtime::request_scope_of(caller.slot())) co_return co_await std::move(steps);
  auto ex = co_await boost::asio::this_coro::executor;
  // Named, not a temporary: GCC 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto initiation = [steps = std::move(steps), ex](auto handler) mutable {
    using Handler = decltype(handler);
    auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(**h);
    if (slot.is_connected()) {
      slot.assign([ex, h](boost::asio::cancellation_type) {
        if (!h->has_value()) return;
        auto waiting = std::move(**h);
        h->reset();
        boost::asio::post(ex, [waiting = std::move(waiting)]() mutable {
          std::move(waiting)(
              std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
              std::optional<T>{});
        });
      });
    }
    // Spawned without the caller's cancellation slot: nothing the caller
    // does stops the steps.
    boost::asio::co_spawn(ex, std::move(steps), [h, ex](std::exception_ptr error, T value) mutable {
      if (!h->has_value()) {
        if (error) handle_panic(error);  // the caller has gone; nobody else will report it
        return;
      }
      auto waiting = std::move(**h);
      h->reset();
      auto slot = boost::asio::get_associated_cancellation_slot(waiting);
      if (slot.is_connected()) slot.clear();
      std::optional<T> result;
      if (!error) result.emplace(std::move(value));
      boost::asio::post(ex, [waiting = std::move(waiting), error, result = std::move(result)]() mutable {
        std::move(waiting)(error, std::move(result));
      });
    });
  };
  auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                     void(std::exception_ptr, std::optional<T>)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace tarn_engine::util
