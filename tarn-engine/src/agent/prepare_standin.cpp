// STAND-IN (see prepare_standin.hpp).
// GCC 12 misreads the coroutine frame allocator (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/agent/prepare_standin.hpp"

#include <filesystem>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/local/local_sandbox.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using tarn_domain::api::TaskInfo;
using tarn_domain::api::TaskState;

// Works in two write transactions with the file copying between them, so neither is open during
// the slow part. The first claims the task as PREPARING; the second records the outcome as RUNNING
// or FAILED.
asio::awaitable<Result<TaskInfo>> prepare_task_with(Engine& engine, std::string task_id, bool /*allow_cloud*/) {
  const auto& storage = engine.storage();
  // To PREPARING, from QUEUED or RECOVERING only.
  auto tx_r = co_await storage.write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto begin = [task_id](storage::Connection& c) -> Result<tasks::TaskRow> {
    auto row = TRY(tasks::task_row(c, task_id));
    if (row.info.state != TaskState::QUEUED && row.info.state != TaskState::RECOVERING)
      return std::unexpected(EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER,
                                         "only a queued or recovering task can be prepared"));
    // The returned row supplies the snapshot, epoch and image used from here on, so the copy and
    // its database record describe the same attempt.
    return tasks::transition(c, task_id, row.state_version, TaskState::PREPARING);
  };
  auto row_r = co_await tx.run(std::move(begin));
  auto row = CO_TRY(std::move(row_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));

  auto manifest = [snapshot = row.info.snapshot_id](storage::Connection& c) {
    return snapshots::snapshot_entries(c, snapshot);
  };
  auto entries_r = co_await storage.read(std::move(manifest));
  const fs::path copy = engine.local_sandbox().macos_copy_dir(task_id, row.attempt_epoch);
  // Collects a failed manifest read or copy instead of returning at once, so that the second
  // transaction can still mark the task FAILED.
  std::optional<std::string> failure;
  if (!entries_r) {
    failure = entries_r.error().message;
  } else {
    // The job owns a reference to the engine, which keeps it alive while the blocking work uses
    // its blob store.
    auto self = engine.shared_from_this();
    auto job = [self, copy, entries = std::move(*entries_r)]() -> std::expected<void, std::string> {
      std::vector<local_sandbox::FileEntry> files;
      // All blobs are loaded before the folder is touched, so an unreadable blob leaves an earlier
      // copy in place. The whole snapshot is held in memory meanwhile.
      for (const auto& e : entries) {
        auto bytes = self->storage().blobs().get(e.blob_digest);
        if (!bytes) return std::unexpected(bytes.error().message);
        files.push_back({e.path, std::string(bytes->begin(), bytes->end()), e.file_mode});
      }
      // A copy left by an earlier attempt of the same epoch is rebuilt whole.
      std::error_code ec;
      // A folder that does not exist is no error for remove_all, so a first attempt passes through
      // here as well.
      fs::remove_all(copy, ec);
      if (ec) return std::unexpected(copy.string() + ": " + ec.message());
      return local_sandbox::write_copy(copy, files, {});
    };
    auto written = co_await runtime::run_blocking(std::move(job));
    if (!written) failure = "preparing the workspace copy: " + written.error();
  }

  auto end_r = co_await storage.write_tx();
  auto end = CO_TRY(std::move(end_r));
  auto finish = [&](storage::Connection& c) -> Result<TaskInfo> {
    // The row is read again because the first transaction has ended and the transition needs the
    // current state version.
    auto now = TRY(tasks::task_row(c, task_id));
    if (failure) {
      TRY(tasks::transition(c, task_id, now.state_version, TaskState::FAILED));
      // Returns a value, not an error, so control reaches the commit below and FAILED is stored;
      // an error here would leave through CO_TRY first. The value goes unused.
      return now.info;
    }
    // The 'ready' row and the move to RUNNING share one transaction, so they are committed
    // together.
    TRY(c.execute(
        "INSERT OR REPLACE INTO sandbox_workspaces (volume, task_id, epoch, snapshot_id, image, image_digest, state, "
        "created_at_ms) VALUES (?, ?, ?, ?, ?, 'macos', 'ready', ?)",
        "macos:" + copy.string(), task_id, row.attempt_epoch, row.info.snapshot_id, row.info.image, util::now_ms()));
    auto moved = TRY(tasks::transition(c, task_id, now.state_version, TaskState::RUNNING));
    return moved.info;
  };
  auto done_r = co_await end.run(std::move(finish));
  auto done = CO_TRY(std::move(done_r));
  auto closed = co_await end.commit();
  CO_TRY(std::move(closed));
  // Reported after the commit, when the FAILED state is already stored.
  if (failure) co_return std::unexpected(EngineError(ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION, *failure));
  co_return done;
}

}  // namespace tarn_engine::agent
