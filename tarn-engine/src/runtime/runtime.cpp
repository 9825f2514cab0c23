#include "tarn-engine/src/runtime/runtime.hpp"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"

namespace tarn_engine::runtime {

namespace {

// Threads that may watch the queue at once after their job; the rest sleep.
constexpr std::size_t MAX_WATCHING = 2;
// How long a thread that has just finished a job watches the queue: a turn's
// next job usually follows within this, after the engine thread has handled
// the last one's result.
constexpr auto WATCH_FOR = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct BlockingPool::Worker {
  std::condition_variable wake;
  bool woken = false;  // guarded by State::mu
};

struct BlockingPool::State {
  std::mutex mu;
  Job* head = nullptr;  // the queue, oldest first
  Job* tail = nullptr;
  std::size_t queued = 0;
  std::atomic<std::size_t> queued_hint{0};  // `queued`, for the watching threads to read without the lock
  std::size_t watching = 0;                 // threads watching the queue, each about to take a job
  std::size_t waking = 0;                   // threads woken that have not yet looked at the queue
  std::vector<Worker*> sleeping;            // the one that went to sleep last at the back

  Job* take() {
    Job* job = head;
    if (!job) return nullptr;
    head = job->next;
    if (!head) tail = nullptr;
    queued_hint.store(--queued, std::memory_order_relaxed);
    return job;
  }

  void work(Worker& me) {
    std::unique_lock lock(mu);
    bool ran = false;
    for (;;) {
      if (Job* job = take()) {
        lock.unlock();
        job->run(job);
        ran = true;
        lock.lock();
        continue;
      }
      if (ran && watching < MAX_WATCHING) {
        ran = false;
        ++watching;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + WATCH_FOR;
        while (queued_hint.load(std::memory_order_relaxed) == 0) {
          for (int i = 0; i < 32; ++i) cpu_relax();
          if (std::chrono::steady_clock::now() >= until) break;
        }
        lock.lock();
        --watching;
        continue;
      }
      ran = false;
      sleeping.push_back(&me);
      me.wake.wait(lock, [&me] { return me.woken; });
      me.woken = false;
      --waking;
    }
  }
};

BlockingPool::BlockingPool(int threads) : state_(std::make_shared<State>()) {
  state_->sleeping.reserve(static_cast<std::size_t>(threads));
  // Each thread sets up its alternate signal stack before the pool takes any
  // real work.
  auto started = std::make_shared<std::latch>(threads);
  for (int i = 0; i < threads; ++i) {
    std::thread([state = state_, started] {
      install_alternate_signal_stack();
      Worker me;
      started->count_down();
      state->work(me);
    }).detach();
  }
  started->wait();
}

void BlockingPool::submit(Job* job) {
  State& s = *state_;
  Worker* wake = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (s.tail)
      s.tail->next = job;
    else
      s.head = job;
    s.tail = job;
    s.queued_hint.store(++s.queued, std::memory_order_relaxed);
    // A watching or freshly woken thread takes each queued job; past those,
    // the thread that slept last is woken.
    if (s.queued > s.watching + s.waking && !s.sleeping.empty()) {
      wake = s.sleeping.back();
      s.sleeping.pop_back();
      wake->woken = true;
      ++s.waking;
    }
  }
  if (wake) wake->wake.notify_one();
}

BlockingPool& blocking_pool() {
  // Enough threads for the database pool's four connections plus file work.
  static auto* pool = new BlockingPool(16);
  return *pool;
}

namespace detail {
namespace {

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

struct WaitState {
  bool done = false;       // touched only on the caller's executor
  bool cancelled = false;  // a cancel came while a Whole job ran
};

// A Whole job's progress and what its caller asked of it. The phase decides,
// once, whether a cancel drops the job or waits for it.
struct JobControl {
  enum Phase : int { Queued, Running, Dropped };
  std::atomic<int> phase{Queued};
  std::atomic<bool> stop{false};
  bool kept = false;  // set on the job's thread before its completion is posted
};

thread_local JobControl* current_job = nullptr;

}  // namespace

boost::asio::awaitable<void> run_on_pool(std::move_only_function<void()> job, OnCancel mode) {
  auto caller = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<WaitState>();
  const auto cs = co_await boost::asio::this_coro::cancellation_state;
  RequestScope* scope = request_scope_of(cs.slot());
  // A request that has kept something runs its local steps to their end: no
  // cancel drops or abandons its jobs.
  const bool to_end = scope && scope->kept;
  // Only a request's own chain waits for its job and has it stopped by a
  // cancel: elsewhere (a run, a worker) a job goes on as before, its caller
  // unwinding at once.
  std::shared_ptr<JobControl> control;
  if (mode != OnCancel::Abandon && scope && !to_end && scope->bookkeeping == 0)
    control = std::make_shared<JobControl>();
  const bool kept_once_begun = mode == OnCancel::Kept;
  auto life =
      boost::asio::use_service<ContextLife>(
          boost::asio::query(caller, boost::asio::execution::context_as<boost::asio::execution_context&>))
          .state();
  auto initiation = [job = std::move(job), caller, state, life, control, to_end,
                     kept_once_begun](auto handler) mutable {
    using Handler = decltype(handler);
    auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(**h);
    if (slot.is_connected() && !to_end) {
      slot.assign([caller, state, h, control](boost::asio::cancellation_type) {
        if (state->done) return;
        if (control) {
          int queued = JobControl::Queued;
          if (!control->phase.compare_exchange_strong(queued, JobControl::Dropped)) {
            // Begun: it ends as it will, and the caller learns how.
            state->cancelled = true;
            control->stop.store(true, std::memory_order_release);
            return;
          }
        }
        state->done = true;
        auto handler = std::move(**h);
        h->reset();
        boost::asio::post(caller, [handler = std::move(handler)]() mutable {
          std::move(handler)(
              std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
        });
      });
    }
    boost::asio::post(
        blocking_pool(), [job = std::move(job), caller, state, h, life, control, kept_once_begun]() mutable {
          if (control) {
            int queued = JobControl::Queued;
            if (!control->phase.compare_exchange_strong(queued, JobControl::Running)) return;  // dropped
            if (kept_once_begun) control->kept = true;
            current_job = control.get();
            job();
            current_job = nullptr;
          } else {
            job();
          }
          std::lock_guard lock(life->mu);
          if (!life->open) {
            // The caller's context is gone (a program ending with work in
            // flight): the suspended caller can be neither resumed nor
            // destroyed, as its destruction would post to that context.
            new auto(std::move(h));
            return;
          }
          boost::asio::post(caller, [state, h, control]() mutable {
            if (state->done) return;  // the caller was cancelled and has gone on
            state->done = true;
            auto handler = std::move(**h);
            h->reset();
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::exception_ptr aborted;
            if (state->cancelled && !control->kept)
              aborted =
                  std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
            std::move(handler)(aborted);
          });
        });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      std::move(initiation), boost::asio::use_awaitable);
  if (control && control->kept) {
    scope->kept = true;
    // From here the request's local steps run to their end; its outside
    // waits still stop (runtime::stop_point).
    co_await boost::asio::this_coro::throw_if_cancelled(false);
  }
}

}  // namespace detail

bool job_stop_requested() noexcept {
  return detail::current_job && detail::current_job->stop.load(std::memory_order_acquire);
}

void job_kept_write() noexcept {
  if (detail::current_job) detail::current_job->kept = true;
}

bool job_kept_write_yet() noexcept { return detail::current_job && detail::current_job->kept; }

}  // namespace tarn_engine::runtime
