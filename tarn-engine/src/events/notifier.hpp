// The event notifier: wakes every "events.list" request that is registered at
// that moment and keeps nothing for later registrants. A request registers
// before it queries the log, so an append committed and announced while it
// queries still ends its wait. Main thread only, like the rest of the engine.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::events {

class Notifier {
 public:
  struct Waiter;
  using Registration = std::shared_ptr<Waiter>;
  enum class WaitEnd { Woken, Deadline, Cancelled };

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // From now on a notify ends this registration's wait (or makes it return at
  // once when it comes before the wait). One registration serves one wait.
  Registration register_waiter();

  // Waits for a notify since `registration`, the deadline, or the cancellation
  // of `token` or of the calling coroutine, whichever comes first.
  boost::asio::awaitable<WaitEnd> wait(Registration registration,
                                       std::chrono::steady_clock::time_point deadline,
                                       CancellationToken token);

  void notify();

  // Registrations still alive (for tests).
  std::size_t registered() const;

 private:
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace tarn_engine::events
