// command_net: the policy one Docker command runs under, from the caller's
// sandbox policy or, without one, from whether the task's run may reach the
// package registries. The runtime sets its network up from it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::permissions {

// Without a policy: no network, unless the task's run allows packages; then
// egress to the registries only.
//
// Stand-in until the approvals subsystem plans policies: a policy without
// network is served (its read-only flag kept); egress and full network
// policies fail with "network plans for sandbox policies are not built yet".
boost::asio::awaitable<Result<SandboxPolicy>> command_net(Engine& engine, std::string task_id,
                                                          std::optional<SandboxPolicy> policy);

}  // namespace tarn_engine::permissions
