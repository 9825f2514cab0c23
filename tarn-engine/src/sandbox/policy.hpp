// Policy: one sandboxed command's access as the runtimes take it. A plain
// value, copied freely; what chooses it lives above the sandbox.
#pragma once
#include <string>
#include <variant>
#include <vector>

namespace tarn_engine::sandbox {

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

struct Policy {
  std::variant<NoNetwork, EgressNetwork, FullNetwork> network;
  // The workspace is not writable.
  bool read_only = false;
  bool operator==(const Policy&) const = default;
};

}  // namespace tarn_engine::sandbox
