// The answer of "sandbox.cleanup": what it removed.
#pragma once
#include <cstdint>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct SandboxCleanupResponse {
  // Containers removed (one already gone when removed counts).
  std::uint32_t removed_containers = 0;
  // Task copies given up plus Docker volumes removed.
  std::uint32_t removed_volumes = 0;

  bool operator==(const SandboxCleanupResponse&) const = default;
};
TARN_JSON_RECORD(SandboxCleanupResponse, TARN_FIELD(removed_containers), TARN_FIELD(removed_volumes));

}  // namespace tarn_domain::api
