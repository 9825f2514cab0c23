#include "tarn-engine/src/runtime/runtime.hpp"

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
#include <cstddef>
#include <latch>
#include <mutex>

#include "tarn-engine/src/runtime/panic.hpp"

namespace tarn_engine::runtime {

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = [] {
    // Enough threads for the database pool's four connections plus file work.
    constexpr std::ptrdiff_t threads = 16;
    auto* p = new boost::asio::thread_pool(threads);
    // Each thread takes one of these jobs and holds it until every thread has
    // one, so each sets up its alternate signal stack before any real work.
    auto started = std::make_shared<std::latch>(threads);
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
      boost::asio::post(*p, [started] {
        install_alternate_signal_stack();
        started->arrive_and_wait();
      });
    }
    started->wait();
    return p;
  }();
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
  bool done = false;  // touched only on the caller's executor
};

}  // namespace

boost::asio::awaitable<void> run_on_pool(std::move_only_function<void()> job) {
  auto caller = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<WaitState>();
  auto life =
      boost::asio::use_service<ContextLife>(
          boost::asio::query(caller, boost::asio::execution::context_as<boost::asio::execution_context&>))
          .state();
  auto initiation = [job = std::move(job), caller, state, life](auto handler) mutable {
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
          std::move(handler)(
              std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
        });
      });
    }
    boost::asio::post(blocking_pool(), [job = std::move(job), caller, state, h, life]() mutable {
      job();
      std::lock_guard lock(life->mu);
      if (!life->open) {
        // The caller's context is gone (a program ending with work in
        // flight): the suspended caller can be neither resumed nor
        // destroyed, as its destruction would post to that context.
        new auto(std::move(h));
        return;
      }
      boost::asio::post(caller, [state, h]() mutable {
        if (state->done) return;  // the caller was cancelled and has gone on
        state->done = true;
        auto handler = std::move(**h);
        h->reset();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::exception_ptr{});
      });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace tarn_engine::runtime
