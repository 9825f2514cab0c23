#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/operations/local_cleanup.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"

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
  const fs::path base = engine.local_sandbox().macos_scratch_base() / "workspaces";
  auto job = [](Connection& c, auto& base) -> Result<std::uint32_t> {
    struct Copy {
      std::string volume, task_id;
    };
    std::vector<Copy> rows;
    {
      auto st = TRY(c.query(
          "SELECT volume, task_id FROM sandbox_workspaces WHERE state = 'ready' AND volume LIKE 'macos:%'"));
      while (TRY(st.step())) rows.push_back(Copy{st.row().text(0), st.row().text(1)});
    }
    std::uint32_t given_up = 0;
    for (const auto& row : rows) {
      auto task = tasks::task_row(c, row.task_id);
      if (task && !tasks::is_terminal(task->info.state)) continue;
      // Only a task that is not there counts as gone; a failed read ends it.
      if (!task && task.error().code != ErrorCode::NotFound) return std::unexpected(std::move(task.error()));
      if (auto folder = macos_copy_path(row.volume)) delete_copy(base, *folder);
      TRY(c.execute("UPDATE sandbox_workspaces SET state = 'removed' WHERE volume = ?", row.volume));
      ++given_up;
    }
    return given_up;
  };
  co_return co_await engine.storage().read(job, base);
}

}  // namespace tarn_engine::local_sandbox
