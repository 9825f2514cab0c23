// The inputs of a run's context that come from its thread rather than from
// the request: read once when a run starts or resumes.

#include "tarn-engine/src/agent/context/run_context.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;

asio::awaitable<Result<void>> Runs::thread_inputs(RunFacts& inputs, std::string request) {
  auto permissions_r = co_await engine_.permissions().thread_permissions(inputs.thread_id);
  inputs.permissions = CO_TRY(std::move(permissions_r));
  auto memory_r = co_await engine_.memory().run_memory(inputs.thread_id);
  inputs.memory = CO_TRY(std::move(memory_r));
  // A side chat's history is not kept, so it learns nothing from it.
  if (inputs.side_chat) inputs.memory.generate = false;
  auto refs_r = co_await threads_.references_chats(inputs.thread_id, request);
  inputs.read_thread = CO_TRY(std::move(refs_r));
  auto schedules_r = co_await wants_schedules(inputs.thread_id, std::move(request));
  inputs.schedules = CO_TRY(std::move(schedules_r));
  auto personal_r = co_await personal_block();
  inputs.system_prompt = system_prompt(inputs.binding, CO_TRY(std::move(personal_r)));
  co_return ok();
}

}  // namespace tarn_engine::agent
