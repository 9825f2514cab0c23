// The services a run start calls in other subsystems: the model binding, the
// runtime check, the tools of sandbox MCP servers, connectors and configured
// servers, whether the chat is about recurring work, the personal context, and
// the package access a run's packages flag needs (the root manifest scan and
// the egress proxy).

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "domain/api/preferences.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/package_access/package_access.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/skills/personal/personal.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::SandboxBackend;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// 1..=32 bytes of a-z, 0-9 and '-', without "--".
bool server_name_ok(std::string_view n) {
  if (n.empty() || n.size() > 32 || n.find("--") != std::string_view::npos) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

using error::unavailable;
using nlohmann::json;

}  // namespace

asio::awaitable<Result<tarn_domain::api::ModelBinding>> Runs::model_binding(
    std::optional<std::string> model_id) {
  co_return co_await engine_.agent_turns().model_binding(std::move(model_id));
}

asio::awaitable<Result<void>> Runs::require_runtime() {
  auto checking = engine_.local_sandbox().require_runtime();
  co_return co_await std::move(checking);
}

asio::awaitable<Result<std::vector<json>>> Runs::mcp_tool_definitions(std::vector<std::string> names) {
  for (const auto& n : names)
    if (!server_name_ok(n))
      co_return std::unexpected(EngineError::invalid(fmt::format("invalid MCP server name {}", n)));
  auto reading = engine_.mcp().mcp_tool_definitions(std::move(names));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<std::vector<json>>> Runs::connector_tool_definitions(std::vector<std::string> keys) {
  auto reading = engine_.connectors().connector_tool_definitions(std::move(keys));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<std::vector<json>>> Runs::mcp_hosts_tool_definitions(std::vector<std::string> names) {
  // A name that is not configured adds no tools and no error.
  auto reading = engine_.mcp_hosts().mcp_hosts_tool_definitions(std::move(names));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<bool>> Runs::workspace_needs_packages(std::string workspace_id) {
  auto ws_r = co_await engine_.workspaces().workspace(std::move(workspace_id));
  auto ws = CO_TRY(std::move(ws_r));
  // Only the root manifests are read, and the first that asks for packages ends the scan.
  auto scan = [](auto& ws) -> Result<bool> {
    for (std::string_view name : package_access::MANIFESTS) {
      auto bytes = TRY(ws->read(name));
      if (!bytes) continue;
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (package_access::manifest_needs_packages(name, text)) return true;
    }
    return false;
  };
  co_return co_await runtime::run_blocking(scan, std::move(ws));
}

asio::awaitable<Result<void>> Runs::require_package_egress() {
  auto prefs_r = co_await engine_.preference_store().preferences();
  auto prefs = CO_TRY(std::move(prefs_r));
  if (prefs.preferences.sandbox != SandboxBackend::docker) co_return ok();
  // The local runtime starts a proxy for each command itself.
  auto macos_r = co_await engine_.local_sandbox().local_is_macos();
  if (CO_TRY(std::move(macos_r))) co_return ok();
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  auto egress = co_await docker->ensure_egress();
  if (!egress)
    co_return std::unexpected(unavailable(
        fmt::format("Package registry access could not start: {}. Retry after the sandbox is available.",
                    egress.error())));
  co_return ok();
}

asio::awaitable<Result<bool>> Runs::wants_schedules(std::string thread_id, std::string request) {
  co_return co_await schedules::wants_schedules(engine_, std::move(thread_id), std::move(request));
}

asio::awaitable<Result<std::string>> Runs::personal_block() {
  auto record_r = co_await engine_.skills().personal().personalization();
  co_return personal::system_block(CO_TRY(std::move(record_r)));
}

}  // namespace tarn_engine::agent
