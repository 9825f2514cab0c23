
/*
 * Builds a workspace's task list: one storage read gives the ids, then a loop fetches each task's
 * row, whether its sandbox workspace is ready and whether an agent runs on it. These reads are
 * awaited one after another, so the list is no single snapshot: a task may change while later ones
 * are read. The order of the id query carries over to the result.
 */
#include "tarn-engine/src/terminal/terminals.hpp"

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/terminal/terminal.hpp"

namespace tarn_engine::terminal {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using storage::Connection;

Terminals::Terminals(Engine& engine) : engine_(engine) {}
Terminals::~Terminals() = default;

asio::awaitable<Result<std::vector<api::TaskSummary>>> Terminals::task_list(std::string workspace_id) {
  auto select = [](Connection& c, auto& workspace_id) {
    return c.query_column<std::string>(
        "SELECT id FROM tasks WHERE workspace_id = ? ORDER BY created_at_ms DESC LIMIT ?", workspace_id,
        TASK_LIST_LIMIT);
  };
  auto ids_r = co_await engine_.storage().read(select, workspace_id);
  auto ids = CO_TRY(std::move(ids_r));
  std::vector<api::TaskSummary> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // A task gone since the list was read ends the request: no partial list.
    auto row_r = co_await engine_.tasks().get_task(id);
    auto row = CO_TRY(std::move(row_r));
    // Only a row of the task's current attempt counts: with attempt_epoch 3, a ready row of epoch
    // 2 gives false. COUNT yields one row even when nothing matches, so a task with no sandbox
    // workspace reads as false.
    auto ready_q = [](Connection& c, auto& id, auto& epoch) {
      return c.query_one<bool>(
          "SELECT COUNT(*) > 0 FROM sandbox_workspaces WHERE task_id = ? AND epoch = ? AND state = 'ready'",
          id, epoch);
    };
    auto ready_r = co_await engine_.storage().read(ready_q, id, row.attempt_epoch);
    const bool ready = CO_TRY(std::move(ready_r));
    out.push_back(api::TaskSummary{.task = std::move(row.info),
                                   .sandbox_ready = ready,
                                   .agent_active = engine_.runs_delegate().is_running(id)});
  }
  co_return out;
}

}  // namespace tarn_engine::terminal
