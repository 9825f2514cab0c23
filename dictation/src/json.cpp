/*
 * Reads and writes JSON with strict UTF-8 handling on input and repair on output. Parsing is
 * recursive descent over one string view: value picks a rule by the next character, object and
 * array call it again for their contents, and a failure anywhere returns nothing for the whole
 * document. Encoding walks a Json tree and appends to a single string, with quote making text
 * valid. Both directions share next_scalar, which is why they agree on what counts as malformed.
 */
#include "dictation/src/json.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarn_dictation {

namespace {

// Decodes one UTF-8 scalar at `i`; gives the scalar and advances, or nothing
// (and advances one byte) for a malformed sequence.
std::optional<char32_t> next_scalar(std::string_view s, size_t& i) {
  // The caller must make sure that i is below s.size(), since this byte is read unchecked.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len = 0;
  char32_t cp = 0;
  // The smallest scalar that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // below the 0x80 of a two-byte sequence, and is refused.
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Surrogates are refused too, as they are not scalar values and have no valid UTF-8 form.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

void put_utf8(std::string& out, char32_t cp) {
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

// pos_ is the one cursor that the rules share. Each rule starts on its first character and, on
// success, leaves pos_ just past its last; after a failure pos_ is meaningless, because nothing
// backtracks. Whitespace is skipped by the callers, not by value.
class Parser {
 public:
  Parser(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  std::optional<Value> document() {
    skip_space();
    auto v = value(0);
    if (!v) return std::nullopt;
    skip_space();
    // Anything but whitespace after the value fails the document, so "{} x" is refused rather than
    // read as "{}".
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  size_t max_depth_;

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Advances only on a full match. Near the end substr gives a shorter piece, which simply fails
  // to match.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Value> value(size_t depth) {
    if (pos_ >= s_.size()) return std::nullopt;
    Value v;
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      // Bounds the recursion, and so the stack used by hostile nesting. With max_depth_ 2, [[1]]
      // parses, while the third bracket of [[[1]]] arrives with depth 2 and is refused.
      if (depth >= max_depth_) return std::nullopt;
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      v.kind = Value::Kind::String;
      v.string = std::move(*s);
      return v;
    }
    if (literal("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (literal("false")) {
      v.kind = Value::Kind::Bool;
      return v;
    }
    if (literal("null")) return v;
    // Whatever matched nothing above must be a number, so stray characters are refused there.
    return number();
  }

  std::optional<Value> number() {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero stands alone. For "01" the number ends after the 0, and the caller then fails
    // on the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    Value v;
    v.kind = Value::Kind::Number;
    // strtod needs a terminated string, which a view into the text does not offer, hence the copy.
    // The checks above also keep out forms that strtod would take but JSON does not, such as
    // "0x10" or "inf".
    v.number = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
    return v;
  }

  std::optional<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      n <<= 4;
      if (c >= '0' && c <= '9') {
        n |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        n |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        n |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return n;
  }

  std::optional<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return std::nullopt;
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Control characters have to be escaped inside a string; a raw newline fails the parse.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        // next_scalar is used here to validate and to find the length; the original bytes are then
        // copied unchanged.
        size_t at = pos_;
        auto cp = next_scalar(s_, pos_);
        if (!cp) return std::nullopt;
        out.append(s_.substr(at, pos_ - at));
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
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
          auto hi = hex4();
          if (!hi) return std::nullopt;
          char32_t cp = *hi;
          // A low surrogate is only valid as the second half of a pair, so one that comes first is
          // refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return std::nullopt;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }

  std::optional<Value> array(size_t depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Array;
    skip_space();
    if (literal("]")) return v;
    while (true) {
      skip_space();
      // A trailing comma fails here, because value finds the closing bracket where an item should
      // start.
      auto item = value(depth);
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
      skip_space();
      if (literal("]")) return v;
      if (!literal(",")) return std::nullopt;
    }
  }

  std::optional<Value> object(size_t depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Object;
    skip_space();
    if (literal("}")) return v;
    while (true) {
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (!literal(":")) return std::nullopt;
      skip_space();
      auto item = value(depth);
      if (!item) return std::nullopt;
      // Duplicate keys are all kept, in order of appearance; Value::get decides which one counts.
      v.members.emplace_back(std::move(*key), std::move(*item));
      skip_space();
      if (literal("}")) return v;
      if (!literal(",")) return std::nullopt;
    }
  }
};

void encode_into(const Writer& w, const Json& value, std::string& out) {
  struct Visit {
    const Writer& w;
    std::string& out;
    void operator()(const std::string& s) const { out += quote(s); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += std::to_string(i); }
    // Fixed numbers go through the writer that was passed in, which is why it is handed down the
    // recursion.
    void operator()(const Json::Fixed& f) const { out += w.fixed(f.value, f.digits); }
    void operator()(const Json::Array& a) const {
      out += '[';
      for (size_t k = 0; k < a.size(); ++k) {
        if (k) out += ',';
        encode_into(w, a[k], out);
      }
      out += ']';
    }
    void operator()(const Json::Object& o) const {
      out += '{';
      for (size_t k = 0; k < o.size(); ++k) {
        if (k) out += ',';
        out += quote(o[k].first);
        out += ':';
        encode_into(w, o[k].second, out);
      }
      out += '}';
    }
  };
  std::visit(Visit{w, out}, value.v);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    // A malformed byte becomes U+FFFD and the scan resumes one byte later, so the output is valid
    // UTF-8 for any input and the loop always moves forward.
    auto cp = next_scalar(text, i).value_or(0xFFFD);
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // JSON allows U+2028 and U+2029 unescaped, but they are line terminators in JavaScript and
        // to some line readers. The escape takes six characters plus the terminator, which fits
        // buf.
        if (cp < 0x20 || cp == 0x2028 || cp == 0x2029) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          put_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// Infinities and NaN, which JSON cannot express, come out as zero. Rounding first sends halves
// away from zero: 0.25 with one digit scales to 2.5, rounds to 3 and prints 0.3, where printf
// alone would typically print 0.2.
std::string encode_fixed(double value, int digits) {
  double rounded = 0;
  if (std::isfinite(value)) {
    double scale = std::pow(10.0, digits);
    rounded = std::round(value * scale) / scale;
  }
  if (rounded == 0) rounded = 0;  // drops the sign of negative zero
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, rounded);
  return buf;
}

std::string Writer::encode(const Json& value) const {
  std::string out;
  encode_into(*this, value, out);
  return out;
}

std::string encode(const Json& value) { return Writer{}.encode(value); }

const Value* Value::get(std::string_view key) const {
  // Searching from the back makes the last of several equal keys win. The pointer refers into this
  // Value, so it must not outlive it or a change to members.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

const std::string* Value::get_string(std::string_view key) const {
  auto v = get(key);
  // A missing key and a value of another kind look the same to the caller: both give null.
  return v && v->kind == Kind::String ? &v->string : nullptr;
}

std::optional<double> Value::get_number(std::string_view key) const {
  auto v = get(key);
  if (!v || v->kind != Kind::Number) return std::nullopt;
  return v->number;
}

std::optional<Value> parse(std::string_view text, size_t max_depth, size_t max_bytes) {
  // The size is checked before any parsing; a text of exactly max_bytes is still accepted.
  if (text.size() > max_bytes) return std::nullopt;
  return Parser(text, max_depth).document();
}

}  // namespace tarn_dictation
