// The run's deadline as a cancellation: a child of the run's token that is
// also cancelled when the deadline passes, so that a model call that keeps
// its connection open without answering cannot hold the run past it. Here,
// below the agent, because the memory bounds its model calls with it too.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::agent {

class DeadlineCancel {
 public:
  // `deadline_ms` is a wall-clock time in Unix milliseconds; none: no bound.
  DeadlineCancel(boost::asio::any_io_executor executor, const CancellationToken& parent,
                 std::optional<std::int64_t> deadline_ms);
  ~DeadlineCancel();
  DeadlineCancel(const DeadlineCancel&) = delete;
  DeadlineCancel& operator=(const DeadlineCancel&) = delete;

  const CancellationToken& token() const;
  // The deadline, not the parent, cancelled the token.
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarn_engine::agent
