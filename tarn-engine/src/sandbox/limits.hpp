// The resource limits copied into every sandbox container.
#pragma once
#include <cstdint>

namespace tarn_engine::sandbox {

struct Limits {
  // Also the memory-plus-swap limit: no swap.
  std::int64_t memory_bytes = 2'147'483'648;
  std::int64_t nano_cpus = 2'000'000'000;
  std::int64_t pids_limit = 256;
  // Read by the callers that wait, not part of the host configuration.
  std::int64_t timeout_ms = 600'000;
};

}  // namespace tarn_engine::sandbox
