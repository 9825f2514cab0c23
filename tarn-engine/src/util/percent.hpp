// Percent-encoding of one URL path segment or query value.
#pragma once
#include <string>
#include <string_view>

namespace tarn_engine::util {

// Every byte but the unreserved ones (A-Z, a-z, 0-9, "-", ".", "_", "~") as
// "%XX" with upper-case digits.
std::string percent_encode(std::string_view text);

}  // namespace tarn_engine::util
