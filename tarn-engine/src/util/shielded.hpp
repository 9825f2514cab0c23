// shielded: runs steps that must not be split by cancellation (a commit and
// what has to follow it) to their end on the caller's executor. A cancelled
// caller stops waiting at once (operation_aborted is thrown into it, as for
// any cancelled Asio wait) while the steps go on; their result is then
// dropped, and a panic in them is reported like any task's.
//
// A request's own chain instead waits for its steps, whose answer must say
// what they did: a cancel asks them to stop (their lock waits give up, their
// commits are refused) until one of their writes is kept. Steps that kept
// nothing after a cancel end the request CANCELLED; steps that kept a write
// are answered with what they returned.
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
#include "tarn-engine/src/runtime/shield.hpp"

namespace tarn_engine::util {

namespace shielded_detail {

// Steps run for a request: their chain's entry while it runs, whether the
// request asked them to stop, and whether one of their jobs kept a write.
struct StepsState {
  runtime::RootEntry* entry = nullptr;
  bool asked = false;
  bool kept = false;
};

// The steps in a chain of their own, a request root for their own jobs.
template <class T>
boost::asio::awaitable<T> as_root(boost::asio::awaitable<T> steps, std::shared_ptr<StepsState> state) {
  const auto own = co_await boost::asio::this_coro::cancellation_state;
  runtime::RequestRoot root(own);
  struct Registered {
    StepsState& state;
    runtime::RootEntry& entry;
    ~Registered() {
      state.kept = entry.kept;
      state.entry = nullptr;
    }
  } registered{*state, root.entry()};
  state->entry = &root.entry();
  // A cancel that came before the steps began reaches their first job.
  if (state->asked) runtime::request_stop(root.entry());
  co_return co_await std::move(steps);
}

template <class T>
boost::asio::awaitable<T> for_request(boost::asio::awaitable<T> steps,
                                      boost::asio::cancellation_slot caller) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<StepsState>();
  // Never emitted: it gives the steps' chain a slot of its own, by which
  // their jobs know it.
  boost::asio::cancellation_signal own;
  caller.assign([state](boost::asio::cancellation_type) {
    state->asked = true;
    if (state->entry) runtime::request_stop(*state->entry);
  });
  struct Clear {
    boost::asio::cancellation_slot& slot;
    ~Clear() { slot.clear(); }
  } clear{caller};
  auto spawned =
      boost::asio::co_spawn(ex, as_root(std::move(steps), state),
                            boost::asio::bind_cancellation_slot(own.slot(), boost::asio::use_awaitable));
  auto settle = [&state, &caller]() {
    if (state->asked && !state->kept)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    // What the steps kept, the request kept.
    if (runtime::RootEntry* e = state->kept ? runtime::request_root_of(caller) : nullptr) e->kept = true;
  };
  if constexpr (std::is_void_v<T>) {
    co_await std::move(spawned);
    settle();
    if (state->kept) co_await answer_stands();
  } else {
    T value = co_await std::move(spawned);
    settle();
    if (state->kept) co_await answer_stands();
    co_return value;
  }
}

}  // namespace shielded_detail

template <class T>
boost::asio::awaitable<T> shielded(boost::asio::awaitable<T> steps) {
  const auto caller = co_await boost::asio::this_coro::cancellation_state;
  if (runtime::decides_request(caller.slot()))
    co_return co_await shielded_detail::for_request(std::move(steps), caller.slot());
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
