
/*
 * Moves the chat's workspace into a free folder of the projects folder and points the running work
 * at it. The cheap refusals come first, then the search for free names, then the move itself. The
 * fields of `work` and the stored run options change only once the move has succeeded, so a
 * refusal or a failed move leaves the run as it was.
 */
#include "tarn-engine/src/agent/tools/name_project.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/catalogue.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent {

namespace {

namespace fs = std::filesystem;
using error::EngineError;

// The candidate folders in order, from the first whose path holds nothing.
std::vector<std::string> free_folders(const std::string& projects_dir, const std::string& slug) {
  std::vector<std::string> out;
  // `symlink_status` looks at the link itself, so even a dangling symlink counts as taken.
  auto free = [](const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return static_cast<bool>(ec);
  };
  const fs::path dir(projects_dir);
  // Number 1 is the bare slug: "shop" gives shop, then shop-2, shop-3 and so on up to shop-999.
  for (int n = 1; n <= MAX_FOLDER_NUMBER; ++n) {
    const fs::path p = dir / (n == 1 ? slug : fmt::format("{}-{}", slug, n));
    if (free(p)) out.push_back(p.string());
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> name_project(Engine& engine, const RunFacts& ctx, Work& work,
                                                         std::string name) {
  // 1, 2.
  if (work.named) co_return std::unexpected(EngineError::invalid("the project already has a name"));
  if (!ctx.projects_dir || !work.live)
    co_return std::unexpected(EngineError::invalid("this chat cannot be named"));
  // 3, 4.
  const std::string slug = tools::project_slug(name);
  auto folders = co_await runtime::run_blocking(free_folders, *ctx.projects_dir, slug);
  if (folders.empty()) co_return std::unexpected(EngineError::invalid("no free folder name"));
  // 5.
  auto task_r = co_await engine.tasks().get_task(ctx.task_id);
  auto task = CO_TRY(std::move(task_r));
  // 6. Another chat may take a free folder between the look and the move:
  // the move never replaces, and the next free name is tried.
  std::optional<tarn_domain::api::WorkspaceInfo> info;
  for (auto& folder : folders) {
    auto moved = co_await engine.workspaces().relocate_workspace(task.info.workspace_id, folder);
    if (moved) {
      info = std::move(*moved);
      break;
    }
    // The message text alone tells a folder taken in the meantime from a real failure. It must
    // stay equal to the text `relocate_workspace` returns, or a lost race would end the call
    // instead of moving on to the next name.
    if (moved.error().message != "the new project folder already exists")
      co_return std::unexpected(moved.error());
  }
  if (!info) co_return std::unexpected(EngineError::invalid("no free folder name"));
  // 7.
  auto ws_r = co_await engine.workspaces().workspace(task.info.workspace_id);
  // Read again after the move, so that `live` describes the workspace at its new place.
  work.live = CO_TRY(std::move(ws_r));
  work.volume = "bind:" + info->root_path;
  work.named = true;
  // 8. A resumed run then no longer offers the tool.
  auto options = [](storage::Connection& c, auto& task_id) -> Result<void> {
    // The inner block ends the SELECT statement before the UPDATE runs on the same connection.
    std::optional<std::string> stored;
    {
      auto st = TRY(c.query("SELECT run_options FROM agent_runs WHERE task_id = ?", task_id));
      if (TRY(st.step())) stored = st.row().opt_text(0);
    }
    // A missing row, a null column or text that does not parse leaves the default options here.
    RunOptions opts;
    if (stored)
      if (auto read = tarn_domain::json::from_text<RunOptions>(*stored)) opts = std::move(*read);
    opts.projects_dir.reset();
    TRY(c.execute("UPDATE agent_runs SET run_options = ? WHERE task_id = ?", tarn_domain::json::to_text(opts),
                  task_id));
    return ok();
  };
  auto written = co_await engine.storage().read(options, ctx.task_id);
  CO_TRY(std::move(written));
  // 9.
  co_return fmt::format(
      "Named. The project is now the folder \"{}\" in the user's projects folder; keep working as before.",
      info->name);
}

}  // namespace tarn_engine::agent
