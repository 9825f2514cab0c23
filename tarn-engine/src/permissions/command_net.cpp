#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/permissions/command_net.hpp"

#include "tarn-engine/src/engine.hpp"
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
  SandboxPolicy plan;
  if (policy) {
    plan.read_only = policy->read_only;
    if (std::holds_alternative<NoNetwork>(policy->network)) co_return plan;
    co_return std::unexpected(sandbox_unavailable("network plans for sandbox policies are not built yet"));
  }
  auto select = [](storage::Connection& c, auto& task_id) {
    return c.query_optional<std::int64_t>("SELECT packages FROM agent_runs WHERE task_id = ?", task_id);
  };
  auto packages_r = co_await engine.storage().read(select, std::move(task_id));
  auto packages = CO_TRY(std::move(packages_r));
  // Registries only: a request without credentials reaches nothing.
  if (packages && *packages != 0) plan.network = EgressNetwork{.hosts = {}, .registries = true};
  co_return plan;
}

}  // namespace tarn_engine::permissions
