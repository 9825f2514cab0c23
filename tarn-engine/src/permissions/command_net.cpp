
/*
 * Decides which network a sandboxed command gets and has the runtime build it. The plan comes from
 * the caller's policy or from the `packages` column of the task's run, and is then passed by
 * reference to the set-up, which may narrow it. Callers should therefore read the plan again after
 * the set-up to learn what the command really runs with.
 */
#include "tarn-engine/src/permissions/command_net.hpp"

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::permissions {

namespace asio = boost::asio;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;

namespace {
EngineError sandbox_unavailable(std::string message) {
  return EngineError(ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION, std::move(message));
}
}  // namespace

asio::awaitable<Result<SandboxPolicy>> command_net(Engine& engine, std::string task_id,
                                                   std::optional<SandboxPolicy> policy) {
  if (policy) co_return std::move(*policy);
  auto select = [](storage::Connection& c, auto& task_id) {
    // No row for the task counts like a stored 0: the plan keeps its default network.
    return c.query_optional<std::int64_t>("SELECT packages FROM agent_runs WHERE task_id = ?", task_id);
  };
  auto packages_r = co_await engine.storage().read(select, std::move(task_id));
  auto packages = CO_TRY(std::move(packages_r));
  SandboxPolicy plan;
  // Registries only: a request without credentials reaches nothing.
  if (packages && *packages != 0) plan.network = EgressNetwork{.hosts = {}, .registries = true};
  co_return plan;
}

asio::awaitable<Result<std::unique_ptr<sandbox::CommandSetup>>> set_up_net(sandbox::Runtime& runtime,
                                                                           std::string task_id,
                                                                           std::string operation_id,
                                                                           SandboxPolicy& plan,
                                                                           std::int64_t grant_expires) {
  // The ids are copied here because a second attempt may need them.
  auto setup = co_await runtime.set_up(task_id, operation_id, plan, grant_expires);
  if (setup) co_return std::move(*setup);
  const auto* egress = std::get_if<EgressNetwork>(&plan.network);
  // Only an egress plan without registries goes on to the second attempt. For any other plan the
  // first error is final.
  if (!egress || egress->registries) co_return std::unexpected(sandbox_unavailable(std::move(setup.error())));
  // Changed before the retry, so the plan reads NoNetwork even when the second set-up fails too.
  // The first error is dropped, and the caller sees the second.
  plan.network = NoNetwork{};
  auto closed = co_await runtime.set_up(std::move(task_id), std::move(operation_id), plan, grant_expires);
  if (!closed) co_return std::unexpected(sandbox_unavailable(std::move(closed.error())));
  co_return std::move(*closed);
}

}  // namespace tarn_engine::permissions
