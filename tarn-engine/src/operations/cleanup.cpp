// Sandbox clean-up: what sandboxes left behind that nothing uses any more,
// found by the engine's owner label, removed containers first, then networks,
// then volumes (a network or volume still in use fails to go and stays).
// And the session's removal of the egress proxy and its network.

#include <map>
#include <set>
#include <string>
#include <utility>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_cleanup.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/neighbours.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"

namespace tarn_engine::operations {

namespace asio = boost::asio;
using storage::Connection;
using tarn_domain::api::SandboxCleanupResponse;
using tarn_domain::protocol::ErrorCode;

namespace {

const std::string* label(const std::map<std::string, std::string>& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? nullptr : &it->second;
}

}  // namespace

asio::awaitable<Result<SandboxCleanupResponse>> Operations::cleanup_sandbox() {
  SandboxCleanupResponse out;
  // 1-2. Task copies; without a daemon that is all.
  auto copies_r = co_await local_sandbox::cleanup_macos_copies(engine_);
  out.removed_volumes = CO_TRY(std::move(copies_r));
  if (!co_await engine_.local_sandbox().docker_reachable()) co_return out;

  // 3-4. The listing comes before the live data: what is made after it is
  // not considered.
  auto docker_r = co_await engine_.local_sandbox().docker_runtime();
  auto docker = CO_TRY(std::move(docker_r));
  auto owned_r = co_await docker->leftovers();
  if (!owned_r) co_return std::unexpected(unavailable(std::move(owned_r.error())));
  auto& owned = *owned_r;

  // 5-7. Operations not settled, what is in use, and whether a run is busy.
  auto live_ops_read = [](Connection& c) {
    return c.query_column<std::string>(
        "SELECT id FROM operations WHERE status IN ('PLANNED','DISPATCHING','RUNNING','UNKNOWN_OUTCOME')");
  };
  auto live_ops_r = co_await engine_.storage().read(std::move(live_ops_read));
  auto live_ops_list = CO_TRY(std::move(live_ops_r));
  const std::set<std::string> live_ops(live_ops_list.begin(), live_ops_list.end());
  std::set<std::string> live = neighbours_->live_lsp_resources();
  live.merge(neighbours_->live_terminal_containers());
  live.merge(neighbours_->live_process_containers());
  live.merge(neighbours_->live_mcp_containers());
  auto busy_read = [](Connection& c) {
    return c.query_one<bool>(
        "SELECT EXISTS (SELECT 1 FROM agent_runs WHERE state IN ('RUNNING', 'VERIFYING'))");
  };
  auto busy_r = co_await engine_.storage().read(std::move(busy_read));
  const bool agent_busy = CO_TRY(std::move(busy_r));
  // Commands in flight and background processes reach out through the proxy too.
  const auto egress_in_use = [&] {
    return agent_busy || !running_.running_ops().empty() || neighbours_->any_process_registered();
  };

  // 8. Containers.
  for (const auto& c : owned.commands) {
    if (live.contains(c.name) || (!c.alias.empty() && live.contains(c.alias))) continue;
    const std::string* kind = label(c.labels, "tarn.kind");
    if (kind && *kind == "egress" && egress_in_use()) continue;
    if (const std::string* op = label(c.labels, "tarn.operation")) {
      if (live_ops.contains(*op)) continue;
      bool running = false;
      for (const auto& r : running_.running_ops()) running = running || r.operation_id == *op;
      if (running) continue;
    }
    if (co_await docker->remove_command(c.name)) ++out.removed_containers;
  }

  // 9. Networks, all kept while anything may still reach out.
  if (!egress_in_use()) {
    auto networks = co_await docker->networks();
    if (!networks) co_return std::unexpected(unavailable(std::move(networks.error())));
    for (const auto& name : *networks) (void)co_await docker->remove_network(name);
  }

  // 10. Volumes: language-server views not in use, workspaces of tasks that
  // ended, are gone, or moved on to a later attempt, and package caches of
  // tasks that ended or are gone.
  for (const auto& v : owned.workspaces) {
    if (v.labels.empty()) continue;
    const std::string* kind = label(v.labels, "tarn.kind");
    if (!kind) continue;
    if (*kind == "lsp-view") {
      if (live.contains(v.name)) continue;
      if (co_await docker->remove(v.name)) ++out.removed_volumes;
      continue;
    }
    // A package cache serves every attempt of its task: it goes when the task does.
    const bool cache = *kind == "package-cache";
    if (*kind != "workspace" && !cache) continue;
    const std::string* task = label(v.labels, "tarn.task");
    const std::string* epoch = label(v.labels, "tarn.epoch");
    bool remove = !task || (!epoch && !cache);
    if (!remove) {
      auto row_read = [](Connection& c, auto& id) { return tasks::task_row(c, id); };
      auto row = co_await engine_.storage().read(row_read, *task);
      if (!row) {
        // Only a task that is not there is gone; a failed read ends the
        // request rather than removing on its account.
        if (row.error().code != ErrorCode::NotFound) co_return std::unexpected(std::move(row.error()));
        remove = true;
      } else {
        remove =
            tasks::is_terminal(row->info.state) || (!cache && std::to_string(row->attempt_epoch) != *epoch);
      }
    }
    if (!remove) continue;
    if (!co_await docker->remove(v.name)) continue;
    if (cache) {
      ++out.removed_volumes;
      continue;
    }
    auto mark = [](Connection& c, auto& name) {
      return c.execute("UPDATE sandbox_workspaces SET state = 'removed' WHERE volume = ?", name);
    };
    auto marked = co_await engine_.storage().read(mark, v.name);
    CO_TRY(std::move(marked));
    ++out.removed_volumes;
  }
  co_return out;
}

asio::awaitable<void> Operations::egress_shutdown() {
  // A session that never used Docker has nothing to remove.
  auto docker = co_await engine_.local_sandbox().docker_runtime_held();
  if (!docker) co_return;
  co_await docker->shut_down();
}

}  // namespace tarn_engine::operations
