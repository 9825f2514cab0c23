// The operator's own JSON value, reader and writer: it links nothing of the
// engine. The reader takes outside input (the request), so it is strict about
// UTF-8 and bounded in depth; the writer never emits invalid UTF-8, whatever
// a window hands it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn_operator {

class Json {
 public:
  enum class Kind { Null, Bool, Integer, Number, String, Array, Object };
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : kind_(Kind::Bool), bool_(b) {}
  Json(int v) : kind_(Kind::Integer), int_(v) {}
  Json(int64_t v) : kind_(Kind::Integer), int_(v) {}
  Json(uint32_t v) : kind_(Kind::Integer), int_(v) {}
  Json(double v) : kind_(Kind::Number), number_(v) {}
  Json(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
  Json(const char* s) : kind_(Kind::String), string_(s) {}
  static Json array(Array items = {});
  static Json object(Object members = {});

  Kind kind() const { return kind_; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Integer || kind_ == Kind::Number; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  const std::string& string() const { return string_; }
  double number() const { return kind_ == Kind::Integer ? static_cast<double>(int_) : number_; }
  bool boolean() const { return bool_; }
  const Array& items() const { return *array_; }
  const Object& members() const { return *object_; }

  // The member under `key`; the last of duplicates wins, as in most readers.
  const Json* find(std::string_view key) const;
  const std::string* string_at(std::string_view key) const;
  std::optional<double> number_at(std::string_view key) const;
  void set(std::string key, Json value);
  void push(Json value);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  double number_ = 0;
  std::string string_;
  std::shared_ptr<Array> array_;
  std::shared_ptr<Object> object_;
};

// Nesting deeper than this is refused rather than followed.
constexpr int max_json_depth = 64;

// Parses one JSON text (RFC 8259, whitespace around allowed); nothing for
// any fault: bad syntax, invalid UTF-8, a lone surrogate escape, too deep.
std::optional<Json> parse_json(std::string_view text);

// The compact form. Invalid UTF-8 in strings becomes U+FFFD.
std::string write_json(const Json& value);

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool valid_utf8(std::string_view text);

}  // namespace tarn_operator
