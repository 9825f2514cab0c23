#include "tarn-engine/src/tasks/tasks.hpp"

namespace tarn_engine::tasks {

// Until tasks are built no task can have been left in flight.
boost::asio::awaitable<Result<void>> Tasks::recover_tasks() { co_return ok(); }

}  // namespace tarn_engine::tasks
