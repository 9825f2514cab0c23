// Tasks: creating, preparing, capturing, cancelling and recovering tasks,
// over the rows and the state machine of task_state/task_state.hpp.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/candidates.hpp"
#include "domain/api/tasks.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::tasks {

// A task whose workspace is ready, with the files that workspace holds where
// building it told them (a capture of it then reads the same).
struct PreparedTask {
  TaskInfo info;
  std::optional<std::vector<sandbox::docker::FileEntry>> files;
};

// The image of a task made by "task.create".
inline constexpr std::string_view DEFAULT_IMAGE = "alpine:3";
// A new task's deadline, until a run sets its own.
inline constexpr std::int64_t DEFAULT_DEADLINE_MS = 3'600'000;
inline constexpr std::size_t MAX_REQUEST_BYTES = 65'536;
// INVALID_REQUEST unless the text holds something other than blanks and fits
// MAX_REQUEST_BYTES.
Result<void> check_user_request(std::string_view text);
// Cancellation waits for a task's run and operations to let go for at most
// this many checks, this far apart.
inline constexpr int CANCEL_CHECKS = 200;
inline constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL{50};

// What cancellation asks of the modules above that keep sessions per task
// (sandbox MCP servers): to close the task's. The engine registers it at
// open (engine.cpp), so the tasks include none of their headers.
class TaskSessions {
 public:
  virtual ~TaskSessions() = default;
  virtual boost::asio::awaitable<void> close_task_sessions(std::string task_id) = 0;
};

// The Docker volume of a task attempt's sandbox workspace.
std::string volume_name(std::string_view task_id, std::int64_t epoch);

class Tasks {
 public:
  explicit Tasks(Engine& engine) : engine_(engine) {}

  // "task.get": the row on a pooled connection.
  boost::asio::awaitable<Result<TaskRow>> get_task(std::string task_id);

  // "task.create": a task with the default image.
  boost::asio::awaitable<Result<TaskInfo>> create_task(tarn_domain::api::TaskCreateRequest request,
                                                       nlohmann::json raw);
  // A repeat-safe command: checks, a snapshot of the workspace, then the row,
  // its first attempt, its event and the ledger entry in one transaction.
  // `raw` is the request as received; the command digest is taken over it.
  boost::asio::awaitable<Result<TaskInfo>> create_task_with_image(tarn_domain::api::TaskCreateRequest request,
                                                                  nlohmann::json raw, std::string image);

  // "task.prepare": prepare_task_with, the live flag off.
  boost::asio::awaitable<Result<TaskInfo>> prepare_task(std::string task_id);
  // Builds the sandbox workspace of the task's current attempt (a Docker
  // volume, a macOS copy, the live project folder, or nothing for the cloud
  // sandbox), records it 'ready' and moves the task QUEUED/RECOVERING ->
  // PREPARING -> RUNNING. Past the PREPARING commit it runs to its end even
  // when the caller is cancelled, and any failure leaves the task FAILED
  // (SANDBOX_UNAVAILABLE for a sandbox failure, else the failure itself).
  boost::asio::awaitable<Result<TaskInfo>> prepare_task_with(std::string task_id, bool live);
  // The same, with the files of the workspace where they are known.
  boost::asio::awaitable<Result<PreparedTask>> prepare_task_known(std::string task_id, bool live);

  // "task.capture": what the running task's workspace holds that differs
  // from its snapshot, as a new change candidate, less the files whose names
  // no project file may have (listed). Moves no state.
  boost::asio::awaitable<Result<tarn_domain::api::TaskCaptureResponse>> capture_task(std::string task_id,
                                                                                     std::string summary);

  // "task.cancel": flags the task, stops its run and operations, waits a
  // bounded time for them to let go and records CANCELLED; a task that has
  // ended is answered unchanged.
  boost::asio::awaitable<Result<TaskInfo>> cancel_task(std::string task_id);

  void use_sessions(std::unique_ptr<TaskSessions> sessions) { sessions_ = std::move(sessions); }

  // --- for tests
  // Called at named steps; a failure it returns is that step's failure.
  using FaultHook = std::function<Result<void>(std::string_view step)>;
  void use_fault_hook(FaultHook hook) { fault_hook_ = std::move(hook); }
  void use_cancel_check_interval(std::chrono::milliseconds interval) { cancel_check_interval_ = interval; }
  // How long the record of a built workspace is retried while the database is busy.
  void use_record_budget(std::chrono::milliseconds budget) { record_budget_ = budget; }

  // Engine open: tasks caught in flight get a new attempt ("core restart")
  // and move to RECOVERING, or to CANCELLING when cancellation was asked;
  // then every CANCELLING task becomes CANCELLED. Each task commits alone.
  boost::asio::awaitable<Result<void>> recover_tasks();

 private:
  // The "cancel.sessions" step.
  boost::asio::awaitable<void> close_sessions(std::string task_id);
  Result<void> fault(std::string_view step) const { return fault_hook_ ? fault_hook_(step) : ok(); }

  Engine& engine_;
  FaultHook fault_hook_;
  std::unique_ptr<TaskSessions> sessions_;
  std::chrono::milliseconds cancel_check_interval_ = CANCEL_CHECK_INTERVAL;
  std::chrono::milliseconds record_budget_{30'000};
};

}  // namespace tarn_engine::tasks
