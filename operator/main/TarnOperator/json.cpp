/*
 * Reads JSON text into Json values and writes them back as compact text with no spaces added.
 * Reading is one forward pass: Reader moves a single cursor through the text, its value method and
 * the object and array methods call each other for nested values, and a failure at any level ends
 * the whole parse with nothing. Writing recurses over the finished value and appends to one
 * string. Both directions share one strict UTF-8 check, but differ on bad bytes: the reader
 * refuses the text, the writer puts a replacement character.
 */
#include "operator/main/TarnOperator/json.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

namespace tarn_operator {

Json Json::array(Array items) {
  Json j;
  j.kind_ = Kind::Array;
  j.array_ = std::make_shared<Array>(std::move(items));
  return j;
}

Json Json::object(Object members) {
  Json j;
  j.kind_ = Kind::Object;
  j.object_ = std::make_shared<Object>(std::move(members));
  return j;
}

// Searches from the back, so of repeated keys the last one counts: after parsing {"a":1,"a":2},
// find("a") gives 2. The reader keeps repeats as they come and leaves that choice to this search.
// The pointer goes into this object's own members, so adding a member may invalidate it.
const Json* Json::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = object_->rbegin(); it != object_->rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// A missing key, a value of another kind and a receiver that is no object all give null, so
// callers cannot tell them apart.
const std::string* Json::string_at(std::string_view key) const {
  const Json* v = find(key);
  return v && v->is_string() ? &v->string_ : nullptr;
}

std::optional<double> Json::number_at(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

// The value must already hold an object: unlike find, this does not look at the kind first. A new
// key goes to the end, and the writer keeps that order.
void Json::set(std::string key, Json value) {
  for (auto& [k, v] : *object_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  object_->emplace_back(std::move(key), std::move(value));
}

void Json::push(Json value) { array_->push_back(std::move(value)); }

namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0.
size_t utf8_length(std::string_view s, size_t i) {
  // Taken as unsigned, since a plain char may be signed and bytes from 0x80 up would then compare
  // as negative.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // `min` is the smallest code point that needs a sequence of this length; anything below it was
  // encoded longer than necessary.
  uint32_t min, cp;
  if ((c & 0xE0) == 0xC0)
    n = 2, min = 0x80, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, min = 0x800, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, min = 0x10000, cp = c & 0x07;
  else
    return 0;
  // Tested before the continuation bytes are read, so a sequence cut off by the end of the text is
  // not read past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below the 0x80 a two-byte form needs, and is refused; C3 A9 decodes to
  // 0xE9 and passes. Surrogates and values past the Unicode range are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Serves one parse. Nothing backtracks: after a failure the cursor stays where it stopped, and the
// result is nothing all the way up to document().
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    auto v = value(0);
    skip_space();
    // Only white space may follow the value, so "1 2" is refused though its first number reads
    // well.
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Does not look at what follows the word: in "truex" the word matches, and the leftover x is
  // refused by whoever expects a comma, a bracket or the end.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::optional<Json> value(int depth) {
    // Bounds the recursion, and with it the stack, whatever the input. The outermost value has
    // depth 0, and each object or array adds one for what it contains.
    if (depth > max_json_depth) return std::nullopt;
    skip_space();
    if (i_ >= s_.size()) return std::nullopt;
    switch (s_[i_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        auto s = string();
        if (!s) return std::nullopt;
        return Json(std::move(*s));
      }
      case 't':
        return literal("true") ? std::optional<Json>(Json(true)) : std::nullopt;
      case 'f':
        return literal("false") ? std::optional<Json>(Json(false)) : std::nullopt;
      case 'n':
        return literal("null") ? std::optional<Json>(Json()) : std::nullopt;
      default:
        // Any other character lands here, a stray bracket or comma included; number() refuses what
        // does not start with a minus or a digit.
        return number();
    }
  }

  std::optional<Json> object(int depth) {
    ++i_;
    Json::Object members;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Json::object(std::move(members));
    }
    for (;;) {
      skip_space();
      // A key is required after each comma as well, so {"a":1,} fails here; only an empty object
      // may close without one.
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
      ++i_;
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      members.emplace_back(std::move(*key), std::move(*v));
      skip_space();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return std::nullopt;
      ++i_;
      return Json::object(std::move(members));
    }
  }

  std::optional<Json> array(int depth) {
    ++i_;
    Json::Array items;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Json::array(std::move(items));
    }
    for (;;) {
      // A trailing comma as in [1,] fails in this call, because the closing bracket starts no
      // value.
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
      skip_space();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return std::nullopt;
      ++i_;
      return Json::array(std::move(items));
    }
  }

  std::optional<uint32_t> hex4() {
    // Checks all four digits at once, so the loop can advance without a test of its own.
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    return v;
  }

  // Called with the cursor on the opening quote; on success it stands just past the closing one.
  std::optional<std::string> string() {
    ++i_;
    std::string out;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      // Raw control characters, line breaks and tabs among them, must come as escapes.
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (++i_ >= s_.size()) return std::nullopt;
        char e = s_[i_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::nullopt;
            // A lone surrogate has no UTF-8 form: refused, not replaced.
            if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
              if (!literal("\\u")) return std::nullopt;
              auto low = hex4();
              if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
              *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, *cp);
            break;
          }
          default:
            return std::nullopt;
        }
        continue;
      }
      size_t n = utf8_length(s_, i_);
      if (n == 0) return std::nullopt;
      out.append(s_.substr(i_, n));
      i_ += n;
    }
    return std::nullopt;
  }

  std::optional<Json> number() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    // A leading zero stands alone: "01" stops after the 0, and the 1 left over makes the caller
    // refuse the text.
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else {
      return std::nullopt;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      size_t digits = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == digits) return std::nullopt;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t digits = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == digits) return std::nullopt;
    }
    std::string_view text = s_.substr(start, i_ - start);
    // Digits with neither fraction nor exponent become an integer if they fit 64 bits.
    // 9223372036854775808 is one too many and falls through to a double, as 1.0 and 1e2 do from
    // the start.
    if (integral) {
      int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(v);
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ptr != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
    return Json(d);
  }

  std::string_view s_;
  size_t i_ = 0;
};

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      size_t n = utf8_length(s, i);
      if (n == 0) {
        // U+FFFD in UTF-8. It stands for a single bad byte and the scan resumes at the next, so C3
        // followed by "A" keeps the A, and the output is valid UTF-8 whatever the string held.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
  }
  out += '"';
}

void write(std::string& out, const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null:
      out += "null";
      break;
    case Json::Kind::Bool:
      out += v.boolean() ? "true" : "false";
      break;
    case Json::Kind::Integer:
    case Json::Kind::Number: {
      double d = v.number();
      // JSON has no form for infinity or NaN.
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      // Negative zero is written as 0: it reads back as the integer it equals.
      if (d == 0) d = 0;
      char buf[40];
      // Without a given precision, to_chars writes the shortest text that reads back as the same
      // double, which fits the buffer. A Number of 1.0 comes out as 1, and so reads back as an
      // Integer.
      auto r = v.kind() == Json::Kind::Integer ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d))
                                               : std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      break;
    }
    case Json::Kind::String:
      write_string(out, v.string());
      break;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.members()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The Reader only views the text, but strings are copied into the result, so the text need not
// outlive the call.
std::optional<Json> parse_json(std::string_view text) { return Reader(text).document(); }

std::string write_json(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

// Applies the same rule as the string reader, so text that passes will not be refused there for
// its encoding. Empty text is valid.
bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tarn_operator
