// command_net: the network plan of one Docker command container, from the
// caller's sandbox policy or, without one, from whether the task's run may
// reach the package registries.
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
namespace tarn_engine::sandbox::docker {
class DockerSandbox;
}

namespace tarn_engine::permissions {

struct NetPlan {
  std::optional<std::string> network;
  std::optional<std::string> grant;
  bool full = false;
  bool read_only = false;
};

// Without a policy: no network, unless the task's run allows packages; then
// the egress network with a registries-only grant that expires at
// `grant_expires` (Unix seconds). A failure to set egress up, or no proxy key
// after it, is SANDBOX_UNAVAILABLE.
//
// Stand-in until the approvals subsystem plans policies: a policy without
// network is served (its read-only flag kept); egress and full network
// policies fail with "network plans for sandbox policies are not built yet".
boost::asio::awaitable<Result<NetPlan>> command_net(Engine& engine,
                                                    std::shared_ptr<sandbox::docker::DockerSandbox> docker,
                                                    std::string task_id, std::string operation_id,
                                                    std::optional<SandboxPolicy> policy,
                                                    std::int64_t grant_expires);

}  // namespace tarn_engine::permissions
