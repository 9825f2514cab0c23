/*
 * Builds the texts that readers put into their errors, and the decimal text of floating point
 * numbers. The found_* functions word the value that was met, and their result goes as `found`
 * into invalid_type or invalid_value. The messages about unknown names pass their candidates
 * through one_of. Both float functions take the shortest scientific digits from std::to_chars and
 * lay them out anew; they differ in when they use an exponent and in how they show whole numbers.
 * The functions share no state.
 */
#include "domain/json/describe.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "domain/json/error.hpp"

namespace tarn_domain::json {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back, written out without exponent: fixed
  // notation alone would print every digit of a large power of two
  // (18446744073709551616 where the shortest form is 18446744073709552000).
  char buf[64];
  // The shortest scientific form of a double has at most 24 characters (sign, 17 digits, point, e,
  // sign, three exponent digits), so the buffer suffices and r.ec is not tested.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string out;
  std::string_view mant = sci.substr(0, e);
  // The sign goes out first so that `digits` holds digits alone; -0.0 ends as "-0".
  if (mant.starts_with('-')) {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mant)
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits[0] stands at 10^exp.
  if (exp < 0) {
    // 0.0015 arrives as 1.5e-03: digits "15", exp -3, hence two zeros after the point and
    // "0.0015".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    // A whole number: 1500 has digits "15" and exp 3, so two zeros fill it up and no point is
    // written.
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

std::string json_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit and not `value < 0`, which is false for -0.0 and would lose its sign; the result is
  // "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";
  // Shortest digits and decimal exponent, then laid out the way serde_json does.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // std::from_chars refuses a leading plus, so "+20" is read from the 2 on.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 123.45 the digits are "12345" and exp10 is 2, so k = -2 and kk = 3: kk is where the
  // decimal point falls, counted from the first digit.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;
  // Whole numbers of up to 16 digits are written out: 1e15 has kk = 16 and gets its zeros, 1e16
  // has kk = 17 and becomes "1e16".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00001 has kk = -4 and still gets its four zeros; 0.000001 has kk = -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that the bytes of multi-byte UTF-8 characters are above 0x7f and pass through
  // unchanged instead of comparing as less than 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      // An empty list gives empty text; the unknown_* functions word that case themselves before
      // they call this.
      return "";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_float(double v) { return fmt::format("floating point `{}`", plain_float_text(v)); }
std::string found_string(std::string_view s) { return "string " + quoted_debug(s); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

}  // namespace tarn_domain::json
