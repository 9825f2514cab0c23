// The process's runtime: one io_context on the main thread for every task, and
// one thread pool for blocking work (SQLite, file scans, hashing, secret-store
// calls). `run_blocking` is the one way to leave the main thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tarn-engine/src/runtime/current_job.hpp"

namespace tarn_engine::runtime {

// The threads behind run_blocking: a fixed set of threads taking jobs from
// one queue in order. The engine thread hands it a job, waits, and hands it
// the next soon after, so the pool keeps its threads warm: a job goes to the
// thread that went idle last (its caches and its CPU still warm), and a
// thread that has just finished a job watches the queue for a short while
// before it sleeps, so a job posted then starts without a wake-up. Idle
// threads sleep; nothing spins once work has stopped coming.
class BlockingPool : public boost::asio::execution_context {
 public:
  // A queued job: its own runner, which also frees it.
  struct Job {
    Job* next = nullptr;
    void (*run)(Job*) = nullptr;
  };

  class executor_type {
   public:
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

    template <class F>
    void execute(F&& f) const {
      using Fn = std::decay_t<F>;
      struct Held : Job {
        explicit Held(F&& f) : fn(std::forward<F>(f)) {}
        Fn fn;
      };
      auto* held = new Held(std::forward<F>(f));
      held->run = [](Job* job) {
        // Freed before the call, as Asio frees a handler's memory before its upcall.
        auto* self = static_cast<Held*>(job);
        Fn fn(std::move(self->fn));
        delete self;
        std::move(fn)();
      };
      pool_->submit(held);
    }

    BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t::never_t query(
        boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
      return a.pool_ == b.pool_;
    }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

   private:
    BlockingPool* pool_;
  };

  explicit BlockingPool(int threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

 private:
  struct Worker;
  struct State;
  void submit(Job* job);
  std::shared_ptr<State> state_;
};

// The pool behind run_blocking: 16 threads. Created on first use; its threads
// outlive every caller (the process ends without joining them).
BlockingPool& blocking_pool();

namespace detail {

// A job's result, written on the pool and read by the caller once resumed.
template <class R>
struct BlockingSlot {
  std::optional<R> value;
  std::exception_ptr error;
};

// How a cancelled caller treats its job. Abandon: it stops waiting at once
// and the job runs to its end unobserved. Whole, for a request's own chain
// (runtime::RequestRoot): a job that has not begun is dropped and the
// caller stops at once; one that has begun is asked to stop
// (job_stop_requested) and awaited to its end, so whatever the job keeps is
// known to the request, and a lock it holds still orders the job. Elsewhere
// Whole is Abandon. In a request that has kept something, every job runs to
// its end and is awaited (request_root.hpp).
// Kept: as Whole, and the job counts as kept from its start (its effect is
// whole once begun: a file renamed into place, a backup).
enum class OnCancel { Abandon, Whole, Kept };

// Runs `job` on the blocking pool and resumes the caller on its executor when
// it has run. Compiled once: every run_blocking shares this one piece of Asio
// machinery.
boost::asio::awaitable<void> run_on_pool(std::move_only_function<void()> job, OnCancel mode);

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
                                    std::move_only_function<void()> job, OnCancel mode) {
  co_await run_on_pool(std::move(job), mode);
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

template <class F, class... Args>
auto run_job(OnCancel mode, F fn, Args&&... args)
    -> boost::asio::awaitable<std::invoke_result_t<F&, std::decay_t<Args>&...>> {
  using R = std::invoke_result_t<F&, std::decay_t<Args>&...>;
  static_assert(!std::is_void_v<R>, "run_blocking needs a value: return Result<void> or bool");
  check_job<F, Args...>();
  auto slot = std::make_shared<BlockingSlot<R>>();
  auto job = [fn = std::move(fn), slot, ... args = std::forward<Args>(args)]() mutable {
    try {
      slot->value.emplace(fn(args...));
    } catch (...) {
      slot->error = std::current_exception();
    }
  };
  return await_job<R>(std::move(slot), std::move(job), mode);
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
  return detail::run_job(detail::OnCancel::Abandon, std::move(fn), std::forward<Args>(args)...);
}

// run_blocking for a job whose effects its caller must know: the database's,
// a file renamed into place. In a request's own chain, a cancel before the
// job begins drops it (operation_aborted at once); one that comes while it
// runs asks it to stop and waits for its end. A job that kept something
// (job_kept_write) resumes the request with its result, and the request
// answers with what it did (request_root.hpp); one that kept nothing after a
// cancel ends in operation_aborted. Any other caller is served as by
// run_blocking.
template <class F, class... Args>
auto run_blocking_whole(F fn, Args&&... args)
    -> boost::asio::awaitable<std::invoke_result_t<F&, std::decay_t<Args>&...>> {
  return detail::run_job(detail::OnCancel::Whole, std::move(fn), std::forward<Args>(args)...);
}

// run_blocking for a local step that must be whole once begun and whose
// effect then stands (a file written and renamed into place, a backup). In
// a request's own chain, a cancel before it begins drops it
// (operation_aborted at once); once begun it runs to its end, is awaited,
// and the request answers with what it did. Any other caller is served as by
// run_blocking.
template <class F, class... Args>
auto run_blocking_kept(F fn, Args&&... args)
    -> boost::asio::awaitable<std::invoke_result_t<F&, std::decay_t<Args>&...>> {
  return detail::run_job(detail::OnCancel::Kept, std::move(fn), std::forward<Args>(args)...);
}

}  // namespace tarn_engine::runtime
