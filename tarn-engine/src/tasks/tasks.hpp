// The tasks subsystem. Reached as engine.tasks().
#pragma once
#include <boost/asio/awaitable.hpp>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::tasks {

class Tasks {
 public:
  explicit Tasks(Engine& engine) : engine_(engine) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Restart recovery, run by engine open: PREPARING, RUNNING, VALIDATING and
  // CANCELLING tasks get a new attempt ("core restart") and move to
  // RECOVERING or CANCELLING, operations in flight are reconciled without
  // being run again (one operations_reconciled event), CANCELLING tasks
  // become CANCELLED, then the event readers are woken.
  boost::asio::awaitable<Result<void>> recover_tasks();

 private:
  [[maybe_unused]] Engine& engine_;
};

}  // namespace tarn_engine::tasks
