// A byte position sent as decimal text, as the chunked reads take it.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn_engine::util {

// An optional "+" and one or more ASCII digits, at most 2^64 - 1; no sign
// "-", no spaces.
std::optional<std::uint64_t> parse_offset(std::string_view text);

}  // namespace tarn_engine::util
