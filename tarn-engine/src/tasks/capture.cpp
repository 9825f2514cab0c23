// Task capture: every file of the running task's current workspace compared
// with its snapshot, the differences handed to the candidate store. Nothing
// here changes the task; every failure leaves everything as it was. The
// attempt's epoch is checked after the read and again inside the candidate's
// transaction, so a recovery that began meanwhile is never captured.

#include <fmt/format.h>

#include <map>
#include <set>

#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/processes/processes.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/manifest.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::tasks {

namespace asio = boost::asio;
using detail::BaseFile;
using error::EngineError;
using sandbox::FileEntry;
using storage::Connection;
using tarn_domain::api::TaskCaptureResponse;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

struct Current {
  TaskRow row;
  std::string volume;
  std::string image;
};

// A Docker capture's refusal of files past its limit, the candidate's.
constexpr std::string_view CAPTURE_TOO_LARGE = "workspace is larger than the capture limit";

EngineError obsolete() {
  return EngineError(ErrorCode::ObsoleteAttempt, RetryClass::NEVER,
                     "the workspace belongs to an older attempt");
}

// Changed and new files in the order read, then deletions in path order;
// excluded and secret paths are neither changes nor seen.
std::vector<candidates::Change> compare(const std::vector<BaseFile>& base, std::vector<FileEntry> files) {
  std::map<std::string_view, std::string_view> digests;
  for (const auto& e : base) digests.emplace(e.path, e.blob_digest);
  std::set<std::string, std::less<>> seen;
  std::vector<candidates::Change> changes;
  for (auto& f : files) {
    if (snapshots::exclusion_reason(f.path)) continue;
    seen.insert(f.path);
    const std::string digest = util::digest_hex(std::string_view(f.contents));
    auto it = digests.find(f.path);
    if (it != digests.end() && it->second == digest) continue;
    changes.push_back(
        candidates::Change{.path = std::move(f.path),
                           .content = std::vector<std::uint8_t>(f.contents.begin(), f.contents.end())});
  }
  for (const auto& e : base)
    if (!seen.contains(e.path))
      changes.push_back(candidates::Change{.path = e.path, .content = std::nullopt});
  return changes;
}

}  // namespace

asio::awaitable<Result<TaskCaptureResponse>> Tasks::capture_task(std::string task_id, std::string summary) {
  // 1-2. A running task and its current attempt's workspace.
  auto find = [](Connection& c, auto& task_id) -> Result<Current> {
    auto row = TRY(task_row(c, task_id));
    if (row.info.state != TaskState::RUNNING)
      return std::unexpected(EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER,
                                         "only a running task can be captured"));
    auto st =
        TRY(c.query("SELECT volume, epoch, image FROM sandbox_workspaces WHERE task_id = ? AND epoch = ? AND "
                    "state = 'ready'",
                    task_id, row.attempt_epoch));
    if (!TRY(st.step()))
      return std::unexpected(EngineError(ErrorCode::ResourceLost, RetryClass::USER_ACTION,
                                         "no sandbox workspace for the current attempt"));
    Current out{.row = std::move(row), .volume = st.row().text(0), .image = st.row().text(2)};
    return out;
  };
  auto current_r = co_await engine_.storage().read(find, task_id);
  auto current = CO_TRY(std::move(current_r));
  const std::int64_t epoch = current.row.attempt_epoch;

  // 3. An operation that still writes would make the read a torn one.
  if (engine_.operations().running().task_running(task_id))
    co_return std::unexpected(EngineError(ErrorCode::Busy, RetryClass::AFTER_BACKOFF,
                                          "an operation is still writing to the workspace"));

  // 4. The workspace is still there.
  auto runtime_r = co_await engine_.local_sandbox().runtime_for(current.volume);
  auto runtime = CO_TRY(std::move(runtime_r));
  auto found = co_await runtime->exists(current.volume);
  if (!found)
    co_return std::unexpected(error::unavailable(std::move(found.error()), RetryClass::AFTER_BACKOFF));
  const bool exists = *found;
  if (!exists)
    co_return std::unexpected(EngineError(ErrorCode::ResourceLost, RetryClass::USER_ACTION,
                                          "the sandbox workspace is gone; prepare the task again"));

  // 5. The base.
  auto entries_read = [](Connection& c, auto& snapshot) { return detail::base_files(c, snapshot); };
  auto base_r = co_await engine_.storage().read(entries_read, current.row.info.snapshot_id);
  auto base = CO_TRY(std::move(base_r));

  // 6. Every file of the workspace. The task's background processes (a dev
  // server, a watcher) are held still meanwhile rather than refused: they run
  // for the whole run, and a file they rewrite is read as one version.
  auto hold_r = co_await engine_.processes().hold_processes(task_id);
  if (!hold_r)
    co_return std::unexpected(
        error::unavailable(std::move(hold_r.error().message), RetryClass::AFTER_BACKOFF));
  auto hold = std::move(*hold_r);
  util::pause_point("task.capture.read");
  auto files_r = co_await runtime->capture(current.volume, current.image);
  co_await hold.release();
  if (!files_r) {
    // A Docker capture stops where the candidate would refuse its contents,
    // before holding them: the answer stays the candidate's.
    if (files_r.error() == CAPTURE_TOO_LARGE)
      co_return std::unexpected(
          EngineError(ErrorCode::LimitExceeded, RetryClass::NEVER, "candidate content is too large"));
    co_return std::unexpected(error::unavailable(std::move(files_r.error()), RetryClass::AFTER_BACKOFF));
  }

  // 7. Still the same attempt.
  auto epoch_read = [](Connection& c, auto& task_id) { return task_row(c, task_id); };
  auto again_r = co_await engine_.storage().read(epoch_read, task_id);
  auto again = CO_TRY(std::move(again_r));
  if (again.attempt_epoch != epoch) co_return std::unexpected(obsolete());

  // 8. The changes: every file is hashed, so on the pool.
  auto comparing = [](auto& base, auto& files) { return compare(base, std::move(files)); };
  auto changes = co_await runtime::run_blocking(comparing, std::move(base), std::move(*files_r));
  std::vector<std::string> skipped = candidates::take_unnamable(changes);
  if (changes.empty())
    co_return std::unexpected(EngineError::invalid("the sandbox workspace has no changes"));

  // 9. The candidate, refused inside its own transaction when a new attempt
  // began while its contents were stored.
  util::pause_point("task.capture.store");
  auto same_attempt = [task_id, epoch](Connection& c) -> Result<void> {
    auto row = TRY(task_row(c, task_id));
    if (row.attempt_epoch != epoch) return std::unexpected(obsolete());
    return ok();
  };
  auto made_r = co_await engine_.candidates().create_candidate_bytes(
      current.row.info.snapshot_id, std::move(summary), std::move(changes), std::move(same_attempt));
  auto made = CO_TRY(std::move(made_r));
  co_return TaskCaptureResponse{std::move(made), std::move(skipped)};
}

}  // namespace tarn_engine::tasks
