#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/permissions/command_net.hpp"

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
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

asio::awaitable<Result<NetPlan>> command_net(Engine& engine,
                                             std::shared_ptr<sandbox::docker::DockerSandbox> docker,
                                             std::string task_id, std::string operation_id,
                                             std::optional<SandboxPolicy> policy,
                                             std::int64_t grant_expires) {
  NetPlan plan;
  if (policy) {
    plan.read_only = policy->read_only;
    if (std::holds_alternative<NoNetwork>(policy->network)) co_return plan;
    co_return std::unexpected(sandbox_unavailable("network plans for sandbox policies are not built yet"));
  }
  auto select = [](storage::Connection& c, auto& task_id) {
    return c.query_optional<std::int64_t>("SELECT packages FROM agent_runs WHERE task_id = ?", task_id);
  };
  auto packages_r = co_await engine.storage().read(select, task_id);
  auto packages = CO_TRY(std::move(packages_r));
  if (!packages || *packages == 0) co_return plan;
  auto network_r = co_await docker->ensure_egress();
  if (!network_r) co_return std::unexpected(sandbox_unavailable(std::move(network_r.error())));
  plan.network = std::move(*network_r);
  // Registries only: a request without credentials reaches nothing.
  plan.grant = docker->egress_grant(operation_id, true, {}, grant_expires);
  if (!plan.grant)
    co_return std::unexpected(sandbox_unavailable("signing the egress grant: the egress proxy has no key"));
  co_return plan;
}

}  // namespace tarn_engine::permissions
