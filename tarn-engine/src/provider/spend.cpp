/*
 * Converts a decimal cost text to micro-dollars with integers alone. The digits are read as one
 * whole number, and the exponent and the count of fraction digits become a single power of ten to
 * multiply or divide by. Whatever cannot be read or represented gives none, never a guessed
 * amount.
 */
#include "tarn-engine/src/provider/spend.hpp"

#include <charconv>
#include <limits>

namespace tarn_engine::spend {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr int max_pow10 = 38;  // 10^38 < 2^128 < 10^39

// `n` must not exceed max_pow10, or the product wraps; both callers check this first.
u128 pow10(int n) {
  u128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// A signed 32-bit decimal with an optional sign; none when malformed.
std::optional<std::int32_t> exponent(std::string_view s) {
  // from_chars takes a minus sign but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s == "-") return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> charged_micros(const std::optional<std::string>& cost, bool refused) {
  return charged_micros(cost ? std::optional<std::string_view>(*cost) : std::nullopt, refused);
}

std::optional<std::int64_t> charged_micros(std::optional<std::string_view> cost, bool refused) {
  if (!cost) return refused ? std::optional<std::int64_t>(0) : std::nullopt;
  std::string_view t = *cost;
  if (t.size() > 256 || (!t.empty() && t.front() == '-')) return std::nullopt;

  std::string_view mantissa = t;
  bool scale_ok = true;
  // Six places turn dollars into micro-dollars; an exponent is added to that.
  std::int64_t scale = 6;
  if (const auto e = t.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = t.substr(0, e);
    const auto x = exponent(t.substr(e + 1));
    scale_ok = x.has_value();
    if (x) scale = std::int64_t{*x} + 6;
    if (scale > std::numeric_limits<std::int32_t>::max()) scale_ok = false;
  }

  // Dropping the point turns `1.25` into `125` with k = 2. A second point stays among the digits
  // and is rejected in the loop, as is a quote.
  std::string digits;
  std::int64_t k = 0;
  if (const auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    digits.append(mantissa.substr(0, dot));
    digits.append(mantissa.substr(dot + 1));
    k = static_cast<std::int64_t>(mantissa.size() - dot - 1);
  } else {
    digits.append(mantissa);
  }
  if (digits.empty() || digits == "+" || digits == "-") return std::nullopt;
  std::string_view d = digits;
  if (d.front() == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  u128 value = 0;
  const u128 max = ~u128{0};
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Comes before the exponent check, so zero with an unusable exponent still costs nothing.
  if (value == 0) return 0;
  if (!scale_ok) return std::nullopt;

  // `1.5e-4` gives value 15, scale 2 and k 1, so shift is 1 and the result 150.
  const std::int64_t shift = scale - k;
  if (shift < std::numeric_limits<std::int32_t>::min() || shift > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  u128 result;
  if (shift >= 0) {
    if (shift > max_pow10) return std::nullopt;
    const u128 p = pow10(static_cast<int>(shift));
    if (value > max / p) return std::nullopt;
    result = value * p;
  } else if (-shift > max_pow10) {
    // The value is below 10^39 and the divisor at least that, so a nonzero charge rounds up to 1.
    result = 1;
  } else {
    const u128 p = pow10(static_cast<int>(-shift));
    // `0.0000011` gives value 11 and shift -1: 11 / 10 is 1 with a remainder, so 2.
    result = value / p + (value % p != 0 ? 1 : 0);
  }
  if (result >= (u128{1} << 63)) return std::nullopt;
  return static_cast<std::int64_t>(result);
}

error::EngineError limit(std::string message) {
  return error::EngineError(error::ErrorCode::LimitExceeded, error::RetryClass::USER_ACTION,
                            std::move(message));
}

}  // namespace tarn_engine::spend
