// The wording shared by every reader's messages: how a found value is named
// ("integer `5`", "string \"x\"", "null"), name lists ("`a` or `b`",
// "one of `a`, `b`, `c`"), and the record-level message templates.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarn_domain::json {

// Shortest text that reads back as the same double, without exponent
// (1.0 is "1", 1e20 is "100000000000000000000").
std::string plain_float_text(double value);
// Shortest round-trip text with ".0" or an exponent ("1.0", "1e20", "1.5e-7"),
// the form numbers take when written as JSON.
std::string json_float_text(double value);
// A text between double quotes, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string quoted_debug(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string found_bool(bool b);
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_string(std::string_view s);
inline std::string found_null() { return "null"; }
inline std::string found_seq() { return "sequence"; }
inline std::string found_map() { return "map"; }

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace tarn_domain::json
