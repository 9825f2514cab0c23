// Sandbox setting records: the local runtime choice (stored under
// "sandbox.local_runtime.v1" and carried by "sandbox_runtime_changed"), the
// answer of "sandbox.status" and the params of "sandbox.configure".
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class LocalRuntime : std::uint8_t { automatic, macos, docker };
TARN_JSON_ENUM(LocalRuntime, "automatic", "macos", "docker");

struct SandboxStatus {
  bool available = false;
  std::optional<std::string> runtime;
  std::optional<std::string> reason;
  LocalRuntime local_runtime = LocalRuntime::automatic;
  // Unset when the cloud backend is chosen.
  std::optional<LocalRuntime> active;
  bool docker_available = false;
  bool operator==(const SandboxStatus&) const = default;
};
TARN_JSON_RECORD(SandboxStatus, TARN_FIELD(available), TARN_FIELD(runtime).optional(),
                 TARN_FIELD(reason).optional(), TARN_FIELD(local_runtime),
                 TARN_FIELD(active).optional().skip_none(), TARN_FIELD(docker_available));

struct SandboxConfigureRequest {
  LocalRuntime local_runtime = LocalRuntime::automatic;
};
TARN_JSON_RECORD(SandboxConfigureRequest, TARN_FIELD(local_runtime));

}  // namespace tarn_domain::api
