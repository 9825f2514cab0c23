// The approval gate's pure parts: the access a chat's command starts with,
// the gate's note lines in a tool result, and the sentence of the agent's
// instructions that states the chat's permissions.
#pragma once
#include <string>
#include <vector>

#include "domain/api/permissions.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/permissions/sandbox_policy.hpp"

namespace tarn_engine::agent::approvals {

// The lines put right under the output's first line (a command's status
// line); the output as it is without lines.
ToolOutcome with_lines(const std::vector<std::string>& lines, ToolOutcome output);

// What a command may reach before anything is asked: the saved hosts (and
// the registries with `packages`) through the proxy, or the open network for
// workspace writes with the network on and for full access.
permissions::SandboxPolicy default_access(const tarn_domain::api::RunPermissions& permissions, bool packages,
                                          std::vector<std::string> hosts);

// The chat's permissions as the agent's instructions state them.
std::string permissions_guide(const tarn_domain::api::RunPermissions& permissions);

}  // namespace tarn_engine::agent::approvals
