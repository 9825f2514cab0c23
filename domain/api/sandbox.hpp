// Sandbox setting records. Only the local runtime choice is declared so far; it
// travels in "sandbox_runtime_changed" and is stored under
// "sandbox.local_runtime.v1".
#pragma once
#include <cstdint>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class LocalRuntime : std::uint8_t { automatic, macos, docker };
TARN_JSON_ENUM(LocalRuntime, "automatic", "macos", "docker");

}  // namespace tarn_domain::api
