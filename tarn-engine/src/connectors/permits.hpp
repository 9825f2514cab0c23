// Permits: a counting semaphore shared by every thread and io_context of the
// process. Connector work runs on runtimes of its own (one per operation), so
// a limit on it (name lookups, operations in flight) cannot be an Asio object
// of one io_context. A waiter waits on its own executor; a release hands the
// permit to the oldest waiter and wakes it there.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace tarn_engine::connectors {

class Permits {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // One held permit; given back when released or destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
    Permit& operator=(Permit&& o) noexcept {
      release();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit Permits(std::size_t count);

  // A permit, waiting while none is free; none when `deadline` passes first.
  // A cancelled wait throws operation_aborted and leaves the queue.
  boost::asio::awaitable<std::optional<Permit>> acquire(Clock::time_point deadline) const;

  // Permits free right now.
  std::size_t available() const;
  // Callers waiting right now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarn_engine::connectors
