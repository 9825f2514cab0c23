// AsyncMutex: a mutex for coroutines of one executor. `lock()` waits without
// blocking the thread, in arrival order, and hands back a Guard that unlocks
// when it goes. A cancelled wait ends with operation_aborted and leaves the
// queue; a waiter that was handed the lock just as it was cancelled still gets
// its Guard, so the lock is never lost. Main-thread only, like the engine.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tarn_engine::util {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  boost::asio::awaitable<Guard> lock();
  bool locked() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarn_engine::util
