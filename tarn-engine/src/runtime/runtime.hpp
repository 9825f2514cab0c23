// The process's runtime: one io_context on the main thread for every task, and
// one thread pool for blocking work (SQLite, file scans, hashing, secret-store
// calls). `run_blocking` is the one way to leave the main thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarn_engine::runtime {

// The pool behind run_blocking. Created on first use; its threads outlive every
// caller (the process ends without joining them).
boost::asio::thread_pool& blocking_pool();

namespace detail {

// A job's result, written on the pool and read by the caller once resumed.
template <class R>
struct BlockingSlot {
  std::optional<R> value;
  std::exception_ptr error;
};

// Runs `job` on the blocking pool and resumes the caller on its executor when
// it has run. A cancelled caller stops waiting at once (operation_aborted is
// thrown into it) and the job runs to its end unobserved. Compiled once: every
// run_blocking shares this one piece of Asio machinery.
boost::asio::awaitable<void> run_on_pool(std::move_only_function<void()> job);

// What a blocking job may be: its inputs travel as arguments that the job
// stores, never as captures, so nothing it touches can be a cancelled
// caller's local that has already gone.
template <class F>
inline constexpr bool captureless_v = std::is_function_v<std::remove_pointer_t<F>> ||
                                      (std::is_class_v<F> && std::is_empty_v<F>);

template <class T>
inline constexpr bool is_reference_wrapper_v = false;
template <class T>
inline constexpr bool is_reference_wrapper_v<std::reference_wrapper<T>> = true;

template <class F, class... Args>
constexpr void check_job() {
  static_assert(captureless_v<F>,
                "a blocking job takes its inputs as arguments: pass a captureless lambda or a function");
  static_assert((!is_reference_wrapper_v<std::decay_t<Args>> && ...),
                "a blocking job owns its inputs: pass values, not std::ref");
}

template <class R>
boost::asio::awaitable<R> await_job(std::shared_ptr<BlockingSlot<R>> slot,
                                    std::move_only_function<void()> job) {
  co_await run_on_pool(std::move(job));
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

}  // namespace detail

// Runs `fn(args...)` on the blocking pool and resumes the caller on its own
// executor with the result. `fn` is a captureless lambda or a function taking
// `Args&...`; the job holds its own copies of `args` (moved in when given as
// rvalues), so it may outlive the caller. A cancelled caller stops waiting at
// once (operation_aborted is thrown into the coroutine, as for any cancelled
// Asio wait); the job then runs to its end and its result is discarded. An
// exception from `fn` is rethrown in the caller.
template <class F, class... Args>
auto run_blocking(F fn, Args&&... args)
    -> boost::asio::awaitable<std::invoke_result_t<F&, std::decay_t<Args>&...>> {
  using R = std::invoke_result_t<F&, std::decay_t<Args>&...>;
  static_assert(!std::is_void_v<R>, "run_blocking needs a value: return Result<void> or bool");
  detail::check_job<F, Args...>();
  auto slot = std::make_shared<detail::BlockingSlot<R>>();
  auto job = [fn = std::move(fn), slot, ... args = std::forward<Args>(args)]() mutable {
    try {
      slot->value.emplace(fn(args...));
    } catch (...) {
      slot->error = std::current_exception();
    }
  };
  return detail::await_job<R>(std::move(slot), std::move(job));
}

}  // namespace tarn_engine::runtime
