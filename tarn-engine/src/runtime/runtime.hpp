// The process's runtime: one io_context on the main thread for every task, and
// one thread pool for blocking work (SQLite, file scans, hashing, secret-store
// calls). `run_blocking` is the one way to leave the main thread.
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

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

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with
// the result. A cancelled caller stops waiting at once (operation_aborted is
// thrown into the coroutine, as for any cancelled Asio wait); the job then runs
// to its end and its result is discarded. An exception from `fn` is rethrown in
// the caller.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F fn) {
  static_assert(!std::is_void_v<R>, "run_blocking needs a value: return Result<void> or bool");
  auto slot = std::make_shared<detail::BlockingSlot<R>>();
  // Named, not a temporary: GCC 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto job = [fn = std::move(fn), slot]() mutable {
    try {
      slot->value.emplace(fn());
    } catch (...) {
      slot->error = std::current_exception();
    }
  };
  co_await detail::run_on_pool(std::move(job));
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

}  // namespace tarn_engine::runtime
