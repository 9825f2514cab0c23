/*
 * Lifts the cost figure out of a provider answer as raw text, so no floating-point conversion can
 * alter it, and recognizes the daily-limit error. raw_member runs twice: over the payload for the
 * usage text, then over that text for the cost. Both results are views into the payload until
 * raw_cost_decimal copies the last one. Scanner is a forward-only cursor that leaves its position
 * wherever a failure occurred, so callers give up on the first false. daily_limit is separate and
 * works on parsed JSON and message wording.
 */
#include "tarn-engine/src/provider/cost.hpp"

#include <cctype>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "domain/json/value.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::provider {
namespace {

// A strict JSON scanner that only finds where values begin and end, so that a
// member can be taken as its raw text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Whitespace is skipped even when `c` is not there; only a match consumes a character.
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  std::size_t pos() const { return i_; }

  // Skips one value; false when it is not valid JSON.
  bool value(int depth = 0) {
    // Bounds the recursion, and so the stack, on hostile nesting. The outermost value has depth 0
    // and depth 128 still passes, so 129 nested empty arrays are accepted and 130 are not.
    if (depth > 128) return false;
    ws();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      if (eat('}')) return true;
      do {
        // string() does not skip whitespace itself, so this must come first. After a comma a name
        // is required, which makes `{"a":1,}` fail.
        ws();
        if (!string(nullptr) || !eat(':') || !value(depth + 1)) return false;
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++i_;
      if (eat(']')) return true;
      do {
        if (!value(depth + 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    if (c == '"') return string(nullptr);
    // What follows a word or number is not checked here: `truex` stops after `true`, and the
    // caller then fails on the `x`.
    if (literal("true") || literal("false") || literal("null")) return true;
    return number();
  }

  // Reads a string; `out` receives its decoded text when the string has no
  // escapes (member names compared here never need them) or the raw text otherwise.
  bool string(std::string* out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const std::size_t start = ++i_;
    bool escaped = false;
    while (i_ < s_.size()) {
      const auto ch = static_cast<unsigned char>(s_[i_]);
      if (ch == '"') {
        if (out != nullptr) {
          const auto raw = s_.substr(start, i_ - start);
          if (escaped) {
            const auto decoded = tarn_domain::json::read_value(s_.substr(start - 1, i_ - start + 2));
            if (!decoded || !decoded->is_string()) return false;
            *out = decoded->get<std::string>();
          } else {
            out->assign(raw);
          }
        }
        ++i_;
        return true;
      }
      if (ch < 0x20) return false;
      if (ch == '\\') {
        escaped = true;
        // Steps onto the escaped character, so that an escaped quote does not end the string.
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          // Ends on the fourth hex digit; the shared increment below moves past it.
          for (int k = 0; k < 4; ++k) {
            if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

 private:
  bool literal(std::string_view word) {
    // i_ never exceeds the size, so substr cannot throw; a text shorter than the word just
    // compares unequal.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading zero stands alone: `012` stops after the 0, and the caller then fails on the 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads `text` as a record with one optional member `name` whose value is kept
// raw (an object, or an array holding exactly that one member's value). Gives
// false when unreadable; `raw` stays empty when the member is absent or null.
bool raw_member(std::string_view text, std::string_view name, std::string_view& raw) {
  Scanner sc(text);
  raw = {};
  const char open = sc.peek();
  if (open == '{') {
    sc.eat('{');
    bool seen = false;
    if (!sc.eat('}')) {
      do {
        sc.ws();
        std::string key;
        if (!sc.string(&key) || !sc.eat(':')) return false;
        sc.ws();
        // Taken after the whitespace, and value() stops right behind the value, so `raw` has no
        // blanks around it.
        const std::size_t start = sc.pos();
        if (!sc.value()) return false;
        if (key == name) {
          // A second member of the wanted name makes the whole record unreadable, even if the
          // first was null; other names may repeat.
          if (seen) return false;
          seen = true;
          raw = text.substr(start, sc.pos() - start);
        }
      } while (sc.eat(','));
      if (!sc.eat('}')) return false;
    }
  } else if (open == '[') {
    sc.eat('[');
    sc.ws();
    const std::size_t start = sc.pos();
    // `[]` fails here because a value is required, and a second element fails at the closing
    // bracket. `name` plays no part in the array form.
    if (!sc.value()) return false;
    raw = text.substr(start, sc.pos() - start);
    if (!sc.eat(']')) return false;
  } else {
    return false;
  }
  // Text after the record makes it unreadable. `raw` may already be set by then, so it counts only
  // when the result is true.
  if (!sc.at_end()) return false;
  if (raw == "null") raw = {};
  return true;
}

}  // namespace

// For `{"usage":{"cost": 1.5e-4}}` the first step gives `{"cost": 1.5e-4}` and the second
// `1.5e-4`. A usage value that is neither object nor array fails the second step.
std::optional<std::string> raw_cost_decimal(std::string_view payload) {
  std::string_view usage, cost;
  if (!raw_member(payload, "usage", usage) || usage.empty()) return std::nullopt;
  if (!raw_member(usage, "cost", cost) || cost.empty()) return std::nullopt;
  if (cost.size() > 256) return std::nullopt;
  return std::string(cost);
}

bool daily_limit(std::string_view body, std::string_view message) {
  const auto value = tarn_domain::json::read_value(body);
  if (value && value->is_object()) {
    if (auto e = value->find("error"); e != value->end() && e->is_object()) {
      // The error code decides alone, whatever the message says; without it the wording below must
      // match.
      if (auto c = e->find("code"); c != e->end() && c->is_string() && *c == "daily_model_limit") return true;
    }
  }
  const std::string lowered = util::ascii_lower(message);
  // All three phrases are required, in any order, so an ordinary rate-limit text with just one of
  // them does not count.
  return lowered.find("model calls") != std::string::npos && lowered.find("today") != std::string::npos &&
         lowered.find("midnight utc") != std::string::npos;
}

}  // namespace tarn_engine::provider
