/*
 * Turns decimal text into 64-bit integers, giving nullopt for malformed or out-of-range text
 * instead of clamping it.
 */
#include "tarn-engine/src/util/offset.hpp"

#include <charconv>

namespace tarn_engine::util {

std::optional<std::uint64_t> parse_offset(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, because unsigned overflow wraps silently: at 1844674407370955161
    // a further 5 still fits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes a "-" itself but no "+", and neither may be doubled.
  const std::string_view unsigned_part =
      digits.starts_with('-') && text.front() != '+' ? digits.substr(1) : digits;
  // "+-5" and "--5" both arrive here as "-5" and are refused at the "-".
  if (unsigned_part.empty() || unsigned_part.front() < '0' || unsigned_part.front() > '9')
    return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow shows up in ec; text left over, as in "12a", shows up as an end short of the last
  // character.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace tarn_engine::util
