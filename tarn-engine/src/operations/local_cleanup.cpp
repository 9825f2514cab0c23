
#include "tarn-engine/src/operations/local_cleanup.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"

namespace tarn_engine::local_sandbox {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;

namespace {

// Deletes `folder` only when it is a real folder (not a link) lying directly
// in `base`; a failure is no concern of the caller.
void delete_copy(const fs::path& base, const fs::path& folder) {
  const fs::path f = folder.lexically_normal();
  if (f.filename().empty() || f.parent_path() != base.lexically_normal()) return;
  std::error_code ec;
  const auto st = fs::symlink_status(f, ec);
  if (ec || !fs::is_directory(st)) return;
  // remove_all removes links inside without following them.
  fs::remove_all(f, ec);
}

}  // namespace

asio::awaitable<Result<std::uint32_t>> cleanup_macos_copies(Engine& engine) {
  const fs::path scratch_base = engine.local_sandbox().macos_scratch_base();
  const fs::path base = scratch_base / "workspaces";

  // Scratch folders of commands killed with an earlier engine; the tasks
  // whose package caches are there.
  auto looking = [](const fs::path& scratch_base) {
    sandbox::macos::sweep_scratch(scratch_base);
    std::vector<std::string> cached;
    std::error_code ec;
    for (fs::directory_iterator it(scratch_base / "caches", ec), end; !ec && it != end; it.increment(ec))
      cached.push_back(it->path().filename().string());
    return cached;
  };
  auto cached = co_await runtime::run_blocking(looking, scratch_base);

  // The lists are read first and the connection given back: deleting a
  // large copy takes a while, and a pooled connection held for it would keep
  // other requests' reads waiting.
  struct Gone {
    std::vector<std::string> volumes, caches;
  };
  auto list = [](Connection& c, const std::vector<std::string>& cached) -> Result<Gone> {
    // Only a task that is not there counts as gone; a failed read ends it.
    auto ended = [&c](const std::string& task_id) -> Result<bool> {
      auto task = tasks::task_row(c, task_id);
      if (task) return tasks::is_terminal(task->info.state);
      if (task.error().code != ErrorCode::NotFound) return std::unexpected(std::move(task.error()));
      return true;
    };
    Gone gone;
    struct Copy {
      std::string volume, task_id;
    };
    using CopyRow = TARN_COLUMNS(Copy, volume, task_id);
    auto rows = TRY(c.rows<CopyRow>(
        "SELECT volume, task_id FROM sandbox_workspaces WHERE state = 'ready' AND volume LIKE 'macos:%'"));
    for (auto& row : rows)
      if (TRY(ended(row.task_id))) gone.volumes.push_back(std::move(row.volume));
    for (const auto& task_id : cached)
      if (TRY(ended(task_id))) gone.caches.push_back(task_id);
    return gone;
  };
  auto gone_r = co_await engine.storage().read(list, std::move(cached));
  auto gone = CO_TRY(std::move(gone_r));

  auto deleting_caches = [](const fs::path& scratch_base, const std::vector<std::string>& tasks) {
    for (const auto& task : tasks)
      if (auto cache = task_cache_path(scratch_base, task)) delete_copy(scratch_base / "caches", *cache);
    return true;
  };
  (void)co_await runtime::run_blocking(deleting_caches, scratch_base, std::move(gone.caches));

  std::uint32_t given_up = 0;
  for (auto& volume : gone.volumes) {
    // A row is marked only after its folder went: a failure in between
    // leaves the row for the next clean-up, which finds the folder gone.
    if (auto folder = macos_copy_path(volume)) {
      auto deleting = [](const fs::path& base, const fs::path& folder) {
        delete_copy(base, folder);
        return true;
      };
      (void)co_await runtime::run_blocking(deleting, base, std::move(*folder));
      engine.local_sandbox().forget_copy(volume);
    }
    auto mark = [](Connection& c, auto& volume) {
      return c.execute("UPDATE sandbox_workspaces SET state = 'removed' WHERE volume = ?", volume);
    };
    auto marked = co_await engine.storage().read(mark, volume);
    CO_TRY(std::move(marked));
    ++given_up;
  }
  co_return given_up;
}

}  // namespace tarn_engine::local_sandbox
