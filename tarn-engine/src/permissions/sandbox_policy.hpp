// SandboxPolicy: one sandboxed command's access, chosen by the agent's command
// tools and handed to the sandbox runtimes. A plain value, copied freely.
#pragma once
#include <string>
#include <variant>
#include <vector>

namespace tarn_engine::permissions {

struct NoNetwork {
  bool operator==(const NoNetwork&) const = default;
};
// Only through an egress proxy, to these hosts and, with `registries`, the
// public package registries over HTTPS.
struct EgressNetwork {
  std::vector<std::string> hosts;
  bool registries = false;
  bool operator==(const EgressNetwork&) const = default;
};
struct FullNetwork {
  bool operator==(const FullNetwork&) const = default;
};

struct SandboxPolicy {
  std::variant<NoNetwork, EgressNetwork, FullNetwork> network;
  // The workspace is not writable.
  bool read_only = false;
  bool operator==(const SandboxPolicy&) const = default;
};

}  // namespace tarn_engine::permissions
