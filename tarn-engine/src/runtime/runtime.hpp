// The process's runtime: one io_context on the main thread for every task, and
// one thread pool for blocking work (SQLite, file scans, hashing, secret-store
// calls). `run_blocking` is the one way to leave the main thread.
#pragma once
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn_engine::runtime {

// The pool behind run_blocking. Created on first use; its threads outlive every
// caller (the process ends without joining them).
boost::asio::thread_pool& blocking_pool();

namespace detail {

// Whether a caller's execution context is still there to take a job's
// result: closed when the context shuts down, before its scheduler does.
class ContextLife : public boost::asio::execution_context::service {
 public:
  struct State {
    std::mutex mu;
    bool open = true;
  };
  inline static boost::asio::execution_context::id id;
  explicit ContextLife(boost::asio::execution_context& ctx)
      : service(ctx), state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mu);
    state_->open = false;
  }
  std::shared_ptr<State> state_;
};

template <class R>
struct BlockingState {
  bool done = false;  // touched only on the caller's executor
  std::optional<R> value;
  std::exception_ptr error;
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with
// the result. A cancelled caller stops waiting at once (operation_aborted is
// thrown into the coroutine, as for any cancelled Asio wait); the job then runs
// to its end and its result is discarded. An exception from `fn` is rethrown in
// the caller.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F fn) {
  static_assert(!std::is_void_v<R>, "run_blocking needs a value: return Result<void> or bool");
  auto caller = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::BlockingState<R>>();
  auto life = boost::asio::use_service<detail::ContextLife>(
                  boost::asio::query(caller, boost::asio::execution::context_as<boost::asio::execution_context&>))
                  .state();
  // Named, not a temporary: GCC 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto initiation = [fn = std::move(fn), caller, state, life](auto handler) mutable {
        using Handler = decltype(handler);
        auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(**h);
        if (slot.is_connected()) {
          slot.assign([caller, state, h](boost::asio::cancellation_type) {
            if (state->done) return;
            state->done = true;
            auto handler = std::move(**h);
            h->reset();
            boost::asio::post(caller, [handler = std::move(handler)]() mutable {
              std::move(handler)(std::make_exception_ptr(boost::system::system_error(
                                     boost::asio::error::operation_aborted)),
                                 std::optional<R>{});
            });
          });
        }
        boost::asio::post(blocking_pool(), [fn = std::move(fn), caller, state, h, life]() mutable {
          std::optional<R> value;
          std::exception_ptr error;
          try {
            value.emplace(fn());
          } catch (...) {
            error = std::current_exception();
          }
          std::lock_guard lock(life->mu);
          if (!life->open) {
            // The caller's context is gone (a program ending with work in
            // flight): the suspended caller can be neither resumed nor
            // destroyed, as its destruction would post to that context.
            new auto(std::move(h));
            return;
          }
          boost::asio::post(caller, [state, h, value = std::move(value), error]() mutable {
            if (state->done) return;  // the caller was cancelled and has gone on
            state->done = true;
            auto handler = std::move(**h);
            h->reset();
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(error, std::move(value));
          });
        });
      };
  auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::exception_ptr, std::optional<R>)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace tarn_engine::runtime
