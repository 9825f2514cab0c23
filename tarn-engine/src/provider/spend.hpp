// Spend accounting: charges in whole micro-dollars (1 USD = 1,000,000) as
// signed 64-bit integers, the provider's cost text converted rounding up.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/runtime/error.hpp"

namespace tarn_engine::spend {

// The charge of a call in micro-dollars, rounded up; none when unknown. A call
// refused before any answer (`refused`) and without a cost text costs nothing.
std::optional<std::int64_t> charged_micros(const std::optional<std::string>& cost, bool refused);
std::optional<std::int64_t> charged_micros(std::optional<std::string_view> cost, bool refused);

// LIMIT_EXCEEDED with USER_ACTION and `message`.
error::EngineError limit(std::string message);

}  // namespace tarn_engine::spend
