// command_net: the network plan one sandboxed command runs under, from the
// caller's sandbox policy or, without one, from whether the task's run may
// reach the package registries; set_up_net has the runtime set that plan up.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::sandbox {
class CommandSetup;
class Runtime;
}  // namespace tarn_engine::sandbox

namespace tarn_engine::permissions {

// A caller's policy is the plan as it stands: no network, egress to its
// hosts (and the registries when it allows packages) or the open network,
// with its read-only flag. Without a policy: no network, unless the task's
// run allows packages; then egress to the registries only.
boost::asio::awaitable<Result<SandboxPolicy>> command_net(Engine& engine, std::string task_id,
                                                          std::optional<SandboxPolicy> policy);

// The runtime's set-up of `plan` for one command. When egress cannot be set
// up and the plan names hosts only, the command runs without network and
// `plan` is changed to say so: it reaches less, never more. A plan with the
// registries fails instead (SANDBOX_UNAVAILABLE), since a package install
// without them would fail in a way that hides the cause.
boost::asio::awaitable<Result<std::unique_ptr<sandbox::CommandSetup>>> set_up_net(sandbox::Runtime& runtime,
                                                                                  std::string task_id,
                                                                                  std::string operation_id,
                                                                                  SandboxPolicy& plan,
                                                                                  std::int64_t grant_expires);

}  // namespace tarn_engine::permissions
