
/*
 * Answers two agent requests from JSON params: a task reference is looked up as one agent, and a
 * list request covers a whole workspace or one thread in it. Both go through
 * engine.agent_runs().records(), and a failed parse ends the operation before the engine is
 * called.
 */
#include "tarn-desktop-core/src/agent_methods.hpp"

#include <nlohmann/json.hpp>

#include "domain/api/agent_requests.hpp"
#include "domain/api/agent_runs.hpp"
#include "domain/api/params_records.hpp"
#include "domain/api/tasks.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/engine.hpp"

namespace tarn_desktop_core::agent_methods {

using namespace tarn_domain::api;
using nlohmann::json;

Op agent_get(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<TaskRef>(method, std::move(params)));
  auto op = engine.agent_runs().records().agent_get(std::move(request.task_id));
  auto info_r = co_await std::move(op);
  auto info = CO_TRY(std::move(info_r));
  co_return to_value(info);
}

Op agent_list(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<AgentListRequest>(method, std::move(params)));
  auto& runs = engine.agent_runs().records();
  // Only the chosen branch runs, so workspace_id is moved once; thread_id is tested before its
  // value is moved out.
  auto op = request.thread_id
                ? runs.agent_thread_list(std::move(request.workspace_id), std::move(*request.thread_id))
                : runs.agent_list(std::move(request.workspace_id));
  auto list_r = co_await std::move(op);
  // Awaited before the result is unwrapped, so a failed listing passes through here too.
  co_await tarn_engine::runtime::operation_returned();
  auto list = CO_TRY(std::move(list_r));
  auto making = value_of(AgentListResponse{std::move(list)});
  co_return co_await std::move(making);
}

}  // namespace tarn_desktop_core::agent_methods
