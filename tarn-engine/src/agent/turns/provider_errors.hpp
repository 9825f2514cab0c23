// Provider failures as engine errors, and the pause before a model call's
// next retry. Shared by the model call, the model binding and the run start.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "tarn-engine/src/provider/error.hpp"
#include "tarn-engine/src/runtime/error.hpp"

namespace tarn_engine::agent {

error::EngineError provider_error(provider::ProviderError failure);

// The provider refused the call before answering (key, funds, daily limit,
// model): the receipt is settled with the refusal flag.
bool refused_outright(const provider::ProviderError& e);

// 2 s doubling to 128 s, jittered by 0.9..1.1, capped at 60 s. `random`
// stands in for the system's random source in tests (none: a failed read).
std::chrono::nanoseconds retry_pause(std::uint32_t retry);
std::chrono::nanoseconds retry_pause(std::uint32_t retry,
                                     const std::function<std::optional<std::uint32_t>()>& random);

}  // namespace tarn_engine::agent
