// The program's own JSON: an ordered writer for every output line and a
// bounded reader for what arrives on standard input and in script files.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarn_dictation {

// A value to write. Objects keep their keys in the order given.
struct Json {
  struct Fixed {
    double value;
    int digits;
  };
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;
  std::variant<std::string, bool, int64_t, Fixed, Array, Object> v;

  Json(std::string s) : v(std::move(s)) {}
  Json(const char* s) : v(std::string(s)) {}
  Json(bool b) : v(b) {}
  Json(int64_t i) : v(i) {}
  Json(int i) : v(int64_t{i}) {}
  Json(Fixed f) : v(f) {}
  Json(Array a) : v(std::move(a)) {}
  Json(Object o) : v(std::move(o)) {}
};

inline Json fixed(double value, int digits) { return Json(Json::Fixed{value, digits}); }

// A JSON string literal: control characters, U+2028 and U+2029 escaped, all
// other text as itself. Bytes that are not UTF-8 are written as U+FFFD.
std::string quote(std::string_view text);
// The value rounded half away from zero, with exactly `digits` decimals and
// never a minus sign on zero; not-a-number and infinities print as zero.
std::string encode_fixed(double value, int digits);

// The writer; its fixed-point form can be swapped so the self-test can be
// shown to catch a faulty one.
struct Writer {
  std::string (*fixed)(double, int) = encode_fixed;
  std::string encode(const Json& value) const;
};
std::string encode(const Json& value);

// A value read from outside. Object members keep their order; `get` finds
// the last of duplicate keys.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  const Value* get(std::string_view key) const;
  const std::string* get_string(std::string_view key) const;
  std::optional<double> get_number(std::string_view key) const;
};

// Strict JSON (RFC 8259, UTF-8 only) with surrounding whitespace allowed;
// nothing for text that is not, is larger than `max_bytes` or nests deeper
// than `max_depth`.
inline constexpr size_t kMaxDepth = 32;
std::optional<Value> parse(std::string_view text, size_t max_depth = kMaxDepth, size_t max_bytes = 1 << 20);

}  // namespace tarn_dictation
