// SandboxPolicy: one sandboxed command's access, chosen by the agent's command
// tools and handed to the sandbox runtimes, which define the value itself.
#pragma once
#include "tarn-engine/src/sandbox/policy.hpp"

namespace tarn_engine::permissions {

using NoNetwork = sandbox::NoNetwork;
using EgressNetwork = sandbox::EgressNetwork;
using FullNetwork = sandbox::FullNetwork;
using SandboxPolicy = sandbox::Policy;

}  // namespace tarn_engine::permissions
