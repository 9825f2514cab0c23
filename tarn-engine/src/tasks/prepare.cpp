// Task sandbox preparation: the runtime is chosen and the task read before
// anything changes; PREPARING is committed before any sandbox work, which is
// what keeps a second preparation out (no lock is held across the work).
// From that commit on the steps run to their end whatever the caller does,
// and every failure moves the task on to FAILED, so nothing is left in
// PREPARING while the engine can still write.

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "tarn-engine/src/cloud/sandbox_backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/busy.hpp"
#include "tarn-engine/src/tasks/manifest.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/must_finish.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::tasks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::BaseFile;
using detail::move_once;
using detail::while_busy;
using error::EngineError;
using sandbox::FileEntry;
using storage::Connection;
using tarn_domain::api::SandboxBackend;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

std::string volume_name(std::string_view task_id, std::int64_t epoch) {
  return fmt::format("tarn-ws-{}-e{}", task_id, epoch);
}

namespace {

enum class Runtime : std::uint8_t { Docker, Macos, Cloud };

// What the steps after the PREPARING commit work from.
struct Plan {
  Runtime runtime = Runtime::Docker;
  bool live = false;
  std::shared_ptr<sandbox::Runtime> docker;
  TaskRow row;               // as read before the move
  std::int64_t version = 0;  // after the move to PREPARING
  TaskInfo preparing;        // as that move left it
  std::vector<BaseFile> entries;
};

// The built workspace, ready to be recorded.
struct Built {
  std::string volume;
  std::string image_digest;
  std::optional<std::vector<FileEntry>> files;
};

// A step's own failure, or a sandbox failure (its text).
using BuildResult = std::expected<Built, std::variant<EngineError, std::string>>;

asio::awaitable<Result<TaskRow>> record_once(Engine& engine, const Plan& plan, const Built& built) {
  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto record = [](Connection& c, const TaskRow& row, std::int64_t version, const std::string& volume,
                   const std::string& image_digest) -> Result<TaskRow> {
    TRY(
        c.execute("INSERT OR REPLACE INTO sandbox_workspaces (volume, task_id, epoch, snapshot_id, image, "
                  "image_digest, "
                  "state, created_at_ms) VALUES (?, ?, ?, ?, ?, ?, 'ready', ?)",
                  volume, row.info.task_id, row.attempt_epoch, row.info.snapshot_id, row.info.image,
                  image_digest, util::now_ms()));
    return transition(c, row.info.task_id, version, TaskState::RUNNING);
  };
  auto row_r = co_await tx.run(record, plan.row, plan.version, built.volume, built.image_digest);
  auto row = CO_TRY(std::move(row_r));
  util::pause_point("task.prepare.record");
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return row;
}

using Files = Result<std::vector<FileEntry>>;

Files load_slice(const blobs::BlobStore& blobs, const std::vector<BaseFile>& entries, std::size_t from,
                 std::size_t to) {
  std::vector<FileEntry> out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    const BaseFile& e = entries[i];
    auto bytes = TRY(blobs.get(e.blob_digest));
    out.push_back(
        FileEntry{.path = e.path, .contents = std::string(bytes.begin(), bytes.end()), .mode = e.mode});
  }
  return out;
}

Files load_shared_slice(const blobs::BlobStore& blobs,
                        const std::shared_ptr<const std::vector<BaseFile>>& entries, std::size_t from,
                        std::size_t to) {
  return load_slice(blobs, *entries, from, to);
}

// The files of `entries` from the blob store, in their order. Each blob is
// read and checked whole, so a large snapshot reads in four slices at once;
// a failure is that of the first entry that fails, as a reading in order
// would meet it.
asio::awaitable<Files> load_files(const blobs::BlobStore& blobs, const std::vector<BaseFile>& entries) {
  // Below this many files one slice is as quick.
  constexpr std::size_t SLICED_FROM = 2'000;
  const std::size_t n = entries.size();
  const std::size_t start = 0;
  if (n < SLICED_FROM) co_return co_await runtime::run_blocking(load_slice, blobs, entries, start, n);
  auto shared = std::make_shared<const std::vector<BaseFile>>(entries);
  const std::size_t q = n / 4;
  auto a = runtime::run_blocking(load_shared_slice, blobs, shared, start, q);
  auto b = runtime::run_blocking(load_shared_slice, blobs, shared, q, 2 * q);
  auto c = runtime::run_blocking(load_shared_slice, blobs, shared, 2 * q, 3 * q);
  auto d = runtime::run_blocking(load_shared_slice, blobs, shared, 3 * q, n);
  auto [first, second, third, fourth] =
      co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
  std::vector<FileEntry> out;
  out.reserve(n);
  for (Files* slice : {&first, &second, &third, &fourth}) {
    if (!*slice) co_return std::unexpected(std::move(slice->error()));
    std::move((*slice)->begin(), (*slice)->end(), std::back_inserter(out));
  }
  co_return out;
}

// Steps 5 to 7: the files, the workspace's name, the workspace.
asio::awaitable<BuildResult> build(Engine& engine, const Plan& plan) {
  const std::string& task_id = plan.row.info.task_id;
  const std::int64_t epoch = plan.row.attempt_epoch;

  // Only a volume needs the snapshot's contents in memory: a copy is filled
  // from the blob store's files.
  std::vector<FileEntry> files;
  if (!plan.live && plan.runtime == Runtime::Docker) {
    auto loaded = co_await load_files(engine.storage().blobs(), plan.entries);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    files = std::move(*loaded);
  }

  std::string volume;
  if (plan.live) {
    auto ws = co_await engine.workspaces().workspace(plan.row.info.workspace_id);
    if (!ws) co_return std::unexpected(std::move(ws.error()));
    volume = "bind:" + (*ws)->root().string();
  } else if (plan.runtime == Runtime::Macos) {
    volume = "macos:" + engine.local_sandbox().macos_copy_dir(task_id, epoch).string();
  } else {
    volume = volume_name(task_id, epoch);
  }

  if (plan.runtime == Runtime::Cloud) co_return Built{std::move(volume), "daytona"};

  const sandbox::WorkspaceOwner owner{.task_id = task_id, .epoch = epoch};
  if (plan.runtime == Runtime::Macos) {
    auto local = engine.local_sandbox().macos_runtime();
    // A live task works in the project folder itself: no copy to fill.
    if (!plan.live) {
      std::vector<local_sandbox::CopySource> sources;
      sources.reserve(plan.entries.size());
      for (const auto& e : plan.entries)
        sources.push_back({.path = e.path, .blob_digest = e.blob_digest, .mode = e.mode});
      auto filled = co_await engine.local_sandbox().fill_copy(volume, std::move(sources));
      if (!filled) {
        if (auto* blob = std::get_if<EngineError>(&filled.error()))
          co_return std::unexpected(std::move(*blob));
        co_return std::unexpected(
            fmt::format("preparing the workspace copy: {}", std::get<std::string>(filled.error())));
      }
    }
    auto word = co_await local->image(plan.row.info.image);
    if (!word) co_return std::unexpected(std::move(word.error()));
    co_return Built{std::move(volume), std::move(*word)};
  }

  auto digest = co_await plan.docker->image(plan.row.info.image);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  if (plan.live) co_return Built{std::move(volume), std::move(*digest)};
  auto removed = co_await plan.docker->remove(volume);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  util::pause_point("task.prepare.fill");
  auto made = co_await plan.docker->prepare_known(volume, plan.row.info.image, std::move(files), owner);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return Built{std::move(volume), std::move(*digest), std::move(*made)};
}

}  // namespace

asio::awaitable<Result<TaskInfo>> Tasks::prepare_task(std::string task_id) {
  co_return co_await prepare_task_with(std::move(task_id), false);
}

asio::awaitable<Result<TaskInfo>> Tasks::prepare_task_with(std::string task_id, bool live) {
  auto prepared = co_await prepare_task_known(std::move(task_id), live);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return std::move(prepared->info);
}

asio::awaitable<Result<PreparedTask>> Tasks::prepare_task_known(std::string task_id, bool live) {
  // 1. The runtime. With the live flag on, a backend other than Docker is the
  // cloud sandbox, which syncs the project folder itself.
  Plan plan;
  plan.live = live;
  bool cloud = false;
  if (live) {
    auto backend_r = co_await cloud::sandbox_backend(engine_);
    cloud = CO_TRY(std::move(backend_r)) != SandboxBackend::docker;
  }
  if (cloud) {
    plan.runtime = Runtime::Cloud;
  } else {
    auto macos_r = co_await engine_.local_sandbox().local_is_macos();
    plan.runtime = CO_TRY(std::move(macos_r)) ? Runtime::Macos : Runtime::Docker;
  }
  if (plan.runtime == Runtime::Docker) {
    auto docker_r = co_await engine_.local_sandbox().docker_runtime();
    plan.docker = CO_TRY(std::move(docker_r));
  }

  // 2-3. The task and its snapshot's manifest.
  auto read = [](Connection& c, auto& task_id) -> Result<std::pair<TaskRow, std::vector<BaseFile>>> {
    auto row = TRY(task_row(c, task_id));
    if (row.info.state != TaskState::QUEUED && row.info.state != TaskState::RECOVERING)
      return std::unexpected(EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER,
                                         "only a queued or recovering task can be prepared"));
    auto entries = TRY(detail::base_files(c, row.info.snapshot_id));
    return std::pair{std::move(row), std::move(entries)};
  };
  auto read_r = co_await engine_.storage().read(read, task_id);
  auto [row, entries] = CO_TRY(std::move(read_r));
  plan.row = std::move(row);
  plan.entries = std::move(entries);

  // 4. PREPARING, committed before any sandbox work.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto move = [](Connection& c, auto& task_id, auto& version) {
    return transition(c, task_id, version, TaskState::PREPARING);
  };
  auto preparing_r = co_await tx.run(move, task_id, plan.row.state_version);
  auto preparing = CO_TRY(std::move(preparing_r));
  plan.version = preparing.state_version;
  plan.preparing = std::move(preparing.info);

  // From the commit on, 5-8 are what the request answers for. A cancel stops
  // their waits on the daemon; the task is then answered as it stands, in
  // PREPARING, which the next open settles.
  auto finish = [](std::shared_ptr<Engine> self, storage::Transaction tx,
                   Plan plan) -> asio::awaitable<Result<PreparedTask>> {
    // A large project's manifest is tens of thousands of entries, whose
    // freeing would hold the engine thread for milliseconds.
    runtime::FreedOnPool entries_freed{plan.entries};
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    Tasks& tasks = self->tasks();
    util::pause_point("task.prepare.preparing");
    const std::string task_id = plan.row.info.task_id;
    const auto budget = tasks.record_budget_;

    std::optional<EngineError> failure;
    auto building = runtime::unless_stopped(build(*self, plan));
    auto built = co_await std::move(building);
    // A build that turned the cancel into an error was stopped as well.
    auto asking = runtime::stop_asked();
    const bool stopped = co_await std::move(asking);
    if (!built || stopped) co_return PreparedTask{std::move(plan.preparing), std::nullopt};
    if (*built) {
      auto record = [&, self]() -> asio::awaitable<Result<TaskRow>> {
        CO_TRY(tasks.fault("prepare.record"));
        co_return co_await record_once(*self, plan, **built);
      };
      auto running = co_await while_busy(*self, budget, std::move(record));
      if (running) co_return PreparedTask{std::move(running->info), std::move((*built)->files)};
      failure = std::move(running.error());
    } else if (auto* own = std::get_if<EngineError>(&(*built).error())) {
      failure = std::move(*own);
    } else {
      failure = EngineError(ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION,
                            std::get<std::string>(std::move((*built).error())));
    }

    // When even this move fails its error is the answer, and the task is
    // left in PREPARING for the next open to settle.
    auto fail = [&, self]() { return move_once(*self, task_id, plan.version, TaskState::FAILED); };
    auto failed = co_await while_busy(*self, budget, std::move(fail));
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return std::unexpected(std::move(*failure));
  };
  auto finishing = finish(engine_.shared_from_this(), std::move(tx), std::move(plan));
  co_return co_await util::must_finish(std::move(finishing));
}

}  // namespace tarn_engine::tasks
