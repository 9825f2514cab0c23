// LockShare: a blocking job's share of an AsyncMutex lock its caller holds.
// A caller that is cancelled stops waiting for its job at once, but the job
// runs on; the lock must stay held until the job has ended, or the next
// holder would run beside it. The lock goes when the last share does: the
// caller's own (a shared Guard) and the job's, which is given up on the main
// thread by a post once the job is destroyed (AsyncMutex is main-thread only).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "tarn-engine/src/util/async_mutex.hpp"

namespace tarn_engine::credentials {

using SharedGuard = std::shared_ptr<util::AsyncMutex::Guard>;

class LockShare {
 public:
  LockShare(boost::asio::any_io_executor main, SharedGuard guard)
      : main_(std::move(main)), guard_(std::move(guard)) {}
  LockShare(LockShare&& o) noexcept : main_(o.main_), guard_(std::move(o.guard_)) {}
  LockShare& operator=(LockShare&&) = delete;
  LockShare(const LockShare&) = delete;
  LockShare& operator=(const LockShare&) = delete;
  ~LockShare() {
    if (guard_) boost::asio::post(main_, [guard = std::move(guard_)]() mutable { guard.reset(); });
  }

 private:
  boost::asio::any_io_executor main_;
  SharedGuard guard_;
};

}  // namespace tarn_engine::credentials
