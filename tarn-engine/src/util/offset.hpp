// Integers sent as decimal text: a byte position as the chunked reads take
// it, and a signed number.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn_engine::util {

// An optional "+" and one or more ASCII digits, at most 2^64 - 1; no sign
// "-", no spaces.
std::optional<std::uint64_t> parse_offset(std::string_view text);

// An optional "+" or "-", then one or more ASCII digits, within a signed
// 64-bit integer.
std::optional<std::int64_t> parse_signed(std::string_view text);

}  // namespace tarn_engine::util
