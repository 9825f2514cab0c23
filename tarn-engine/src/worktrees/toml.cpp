/*
 * Parses TOML text into nested tables in one forward pass that stops at the first error. The text
 * is decoded to code points first, so the parser can index whole characters, and strings are
 * encoded back to UTF-8 as they are stored. A header only sets the current path; each pair parses
 * its value and then walks from the root along that path and its own keys, so no pointer into the
 * tree is held between lines. The methods share one cursor and one line counter, and code that
 * steps over a line break outside a quoted key has to count it. Value parsers return a bare
 * reason, to which the pair adds the line.
 */
#include "tarn-engine/src/worktrees/toml.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <span>

// GCC 12 takes the value moved out of a std::expected holding a variant for
// one that may be uninitialised (a known false positive).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/text/text.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::worktrees {

namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed too:
    // read as written, C0 8A would be a line break the text does not hold.
    // Each byte of an ill-formed sequence reads as one U+FFFD.
    if (const auto c = tarn_domain::json::next_code_point(s, i)) {
      out += *c;
    } else {
      out += U'\uFFFD';
      // Restarts one byte after the failed position, wherever the decoder left i, so the loop
      // always advances. C0 8A gives two U+FFFD.
      i = at + 1;
    }
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) tarn_engine::text::append_utf8(out, c);
  return out;
}

bool bare_key_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The C0 controls, DEL and the C1 controls. Tab, carriage return and line feed have short forms in
// quoted and are tested there first.
bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The token as the reason quotes it.
std::string quoted(std::u32string_view token) {
  std::string out = "\"";
  for (char32_t c : token) {
    if (c == '"' || c == '\\') {
      out += '\\';
      tarn_engine::text::append_utf8(out, c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (control(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      tarn_engine::text::append_utf8(out, c);
    }
  }
  return out + "\"";
}

struct Fail {
  std::string reason;
};

constexpr std::string_view TOO_DEEP = "nesting deeper than 64 levels";

// Good for one run, which moves the finished root out. The header state, current_ and array_,
// carries over from one pair to the next until another header replaces it.
class Parser {
 public:
  explicit Parser(std::u32string text) : s_(std::move(text)) {}

  // Each turn of the loop starts at a blank, a comment, a header or a key. For header and pair an
  // empty string means success; their errors are never empty, because at puts a line prefix on
  // them.
  std::expected<TomlTable, std::string> run() {
    while (p_ < s_.size()) {
      const char32_t c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '[') {
        if (auto f = header(); !f.empty()) return std::unexpected(std::move(f));
      } else {
        if (auto f = pair(); !f.empty()) return std::unexpected(std::move(f));
      }
    }
    return std::move(root_);
  }

 private:
  std::string at(std::size_t line, std::string_view reason) const {
    return fmt::format("line {}: {}", line, reason);
  }

  // Stops in front of the line break, so that run is the one to step over and count it.
  void skip_comment() {
    while (p_ < s_.size() && s_[p_] != '\n') ++p_;
  }
  void skip_blank() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  // False at the end of the text, which spares callers a bounds check of their own.
  bool peek(char32_t c) const { return p_ < s_.size() && s_[p_] == c; }

  // None means that no key character was found. The quoted key "" is a valid empty name, so
  // callers must test the optional and not the string.
  std::optional<std::string> key() {
    if (peek('"')) {
      const std::size_t start = ++p_;
      while (p_ < s_.size() && s_[p_] != '"') ++p_;
      std::string k = encode(std::u32string_view(s_).substr(start, p_ - start));
      if (p_ < s_.size()) ++p_;
      return k;
    }
    const std::size_t start = p_;
    while (p_ < s_.size() && bare_key_char(s_[p_])) ++p_;
    if (p_ == start) return std::nullopt;
    return encode(std::u32string_view(s_).substr(start, p_ - start));
  }

  // On success the path has at least one part, which header and pair rely on when they take back()
  // and size() - 1. A dot inside quotes does not split: a."b.c" gives "a" and "b.c". A trailing
  // dot fails, as a key must follow it.
  std::optional<std::vector<std::string>> dotted() {
    std::vector<std::string> path;
    while (true) {
      skip_blank();
      auto k = key();
      if (!k) return std::nullopt;
      path.push_back(std::move(*k));
      skip_blank();
      if (!peek('.')) return path;
      ++p_;
    }
  }

  // The table the path leads to, made where missing.
  static std::expected<TomlTable*, std::string> table_at(TomlTable& table, std::span<const std::string> path,
                                                         bool arrays_everywhere) {
    // An empty path returns the starting table itself, which is how a top-level key or [[a]]
    // reaches the root. Tables made before a failure stay in place, but the error ends the parse
    // and the tree is dropped.
    TomlTable* t = &table;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const std::string& k = path[i];
      auto it = t->find(k);
      if (it == t->end()) it = t->emplace(k, Toml{TomlTable{}}).first;
      if (auto* sub = std::get_if<TomlTable>(&it->second.value)) {
        t = sub;
        continue;
      }
      // An array of tables stands for its last element, so [a.b] after [[a]] opens b inside the
      // newest a. At the final step this holds only with arrays_everywhere: a plain [a] after
      // [[a]] is refused, while pairs below [[a]] are let in. An empty array has no last element
      // and is refused.
      if (auto* arr = std::get_if<TomlArray>(&it->second.value);
          arr && (i + 1 < path.size() || arrays_everywhere) && !arr->empty()) {
        if (auto* last = std::get_if<TomlTable>(&arr->back().value)) {
          t = last;
          continue;
        }
      }
      return std::unexpected(fmt::format("{} is not a table", k));
    }
    return t;
  }

  std::string header() {
    const std::size_t hline = line_;
    ++p_;
    const bool array = peek('[');
    if (array) ++p_;
    auto path = dotted();
    if (!path) return at(hline, "a table name");
    if (array) {
      if (p_ + 1 < s_.size() && s_[p_] == ']' && s_[p_ + 1] == ']') {
        p_ += 2;
      } else {
        return at(hline, "an unclosed table name");
      }
    } else if (peek(']')) {
      ++p_;
    } else {
      return at(hline, "an unclosed table name");
    }
    // Bounds the path itself; pair checks again once its own keys are added.
    if (path->size() > TOML_MAX_DEPTH) return at(hline, TOO_DEEP);
    if (!array) {
      // The walk is made for its effect as well: a header with no keys below it still leaves an
      // empty table.
      auto t = table_at(root_, *path, false);
      if (!t) return at(hline, t.error());
      current_ = std::move(*path);
      array_ = false;
      return {};
    }
    // Resolves all but the last name, since the last one is the array to append to. For [[a.b]]
    // after [[a]], b is looked up in the newest a.
    auto parent = table_at(root_, std::span<const std::string>(*path).first(path->size() - 1), true);
    if (!parent) return at(hline, parent.error());
    const std::string& last = path->back();
    auto it = (*parent)->find(last);
    if (it == (*parent)->end()) it = (*parent)->emplace(last, Toml{TomlArray{}}).first;
    auto* arr = std::get_if<TomlArray>(&it->second.value);
    if (!arr) return at(hline, fmt::format("{} is not an array", last));
    // The new element becomes back() of the array, which is where table_at sends the pairs that
    // follow.
    arr->push_back(Toml{TomlTable{}});
    current_ = std::move(*path);
    // Tells pair that current_ ends at an array, so table_at must accept one as the final step.
    array_ = true;
    return {};
  }

  std::string pair() {
    const std::size_t kline = line_;
    auto keys = dotted();
    if (!keys) return at(kline, "expected a key");
    skip_blank();
    if (!peek('=')) return at(kline, "expected =");
    ++p_;
    skip_blank();
    // Under [a], the line b.c = 1 gives a, b, c: table_at finds or makes a.b, and c is set in it.
    std::vector<std::string> full = current_;
    full.insert(full.end(), keys->begin(), keys->end());
    if (full.size() > TOML_MAX_DEPTH) return at(kline, TOO_DEEP);
    // Nesting starts from the length of the full path, so tables, arrays and inline tables all
    // count against one limit.
    auto v = value(full.size());
    if (!v) return at(kline, v.error().reason);
    auto t = table_at(root_, std::span<const std::string>(full).first(full.size() - 1), array_);
    if (!t) return at(kline, t.error());
    // emplace leaves an existing entry alone, so this catches a repeated key and also a key whose
    // name is already a table.
    if (!(*t)->emplace(full.back(), std::move(*v)).second)
      return at(kline, fmt::format("{} is set twice", full.back()));
    skip_blank();
    if (peek('#')) skip_comment();
    // Uses line_ and not kline, because a value may span lines and the stray text stands where it
    // ended. A carriage return is let through for run to skip, so CRLF files work.
    if (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') return at(line_, "unexpected text after a value");
    return {};
  }

  // Chooses by the first characters. Triple quotes are tested first, or """ would read as an empty
  // string followed by a stray quote.
  std::expected<Toml, Fail> value(std::size_t depth) {
    if (p_ + 3 <= s_.size() && ((s_[p_] == '"' && s_[p_ + 1] == '"' && s_[p_ + 2] == '"') ||
                                (s_[p_] == '\'' && s_[p_ + 1] == '\'' && s_[p_ + 2] == '\'')))
      return multi_line(s_[p_] == '"');
    if (peek('"')) return basic();
    if (peek('\'')) return literal();
    if (peek('[')) return array(depth);
    if (peek('{')) return inline_table(depth);
    return bare();
  }

  std::expected<Toml, Fail> multi_line(bool basic_form) {
    const char32_t q = s_[p_];
    p_ += 3;
    // A line break right after the opening quotes is not part of the string, but still counts as a
    // line.
    if (peek('\n')) {
      ++p_;
      ++line_;
    }
    std::string out;
    while (true) {
      if (p_ >= s_.size()) return std::unexpected(Fail{"unterminated string"});
      const char32_t c = s_[p_];
      if (c == q && p_ + 2 < s_.size() && s_[p_ + 1] == q && s_[p_ + 2] == q) {
        // Up to two quotes may touch the closing three, so a run of as many as five is taken and
        // the surplus goes into the string: """a"""" has a run of 4 and gives a followed by one
        // quote.
        std::size_t run = 3;
        while (p_ + run < s_.size() && s_[p_ + run] == q && run < 5) ++run;
        for (std::size_t k = 3; k < run; ++k) tarn_engine::text::append_utf8(out, q);
        p_ += run;
        return Toml{std::move(out)};
      }
      if (c == '\n') {
        ++line_;
        out += '\n';
        ++p_;
        continue;
      }
      if (basic_form && c == '\\') {
        if (p_ + 1 >= s_.size()) return std::unexpected(Fail{"unterminated string"});
        const char32_t n = s_[p_ + 1];
        // A backslash before white space drops the whole run of it, line breaks included: a
        // backslash at the end of a line joins it to the first visible character of the next. The
        // literal form never gets here and keeps its backslashes.
        if (n == ' ' || n == '\t' || n == '\r' || n == '\n') {
          ++p_;
          while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n')) {
            if (s_[p_] == '\n') ++line_;
            ++p_;
          }
          continue;
        }
        auto e = escape();
        if (!e) return std::unexpected(e.error());
        tarn_engine::text::append_utf8(out, *e);
        continue;
      }
      tarn_engine::text::append_utf8(out, c);
      ++p_;
    }
  }

  std::expected<Toml, Fail> basic() {
    ++p_;
    std::string out;
    while (true) {
      if (p_ >= s_.size()) return std::unexpected(Fail{"unterminated string"});
      const char32_t c = s_[p_];
      if (c == '"') {
        ++p_;
        return Toml{std::move(out)};
      }
      // Refusing line breaks here also means that this parser never has to touch line_.
      if (c == '\n') return std::unexpected(Fail{"newline in a string"});
      if (c == '\\') {
        auto e = escape();
        if (!e) return std::unexpected(e.error());
        tarn_engine::text::append_utf8(out, *e);
        continue;
      }
      tarn_engine::text::append_utf8(out, c);
      ++p_;
    }
  }

  // Nothing is escaped in this form, so the content is one slice of the text: 'a\n' holds a
  // backslash and an n.
  std::expected<Toml, Fail> literal() {
    const std::size_t start = ++p_;
    while (true) {
      if (p_ >= s_.size()) return std::unexpected(Fail{"unterminated string"});
      if (s_[p_] == '\'') break;
      if (s_[p_] == '\n') return std::unexpected(Fail{"newline in a string"});
      ++p_;
    }
    std::string out = encode(std::u32string_view(s_).substr(start, p_ - start));
    ++p_;
    return Toml{std::move(out)};
  }

  // At a backslash.
  std::expected<char32_t, Fail> escape() {
    // On success the cursor is left after the whole sequence; on failure it has not moved.
    if (p_ + 1 >= s_.size()) return std::unexpected(Fail{"unknown escape"});
    const char32_t n = s_[p_ + 1];
    char32_t simple = 0;
    switch (n) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case 'b':
        simple = 0x08;
        break;
      case 'f':
        simple = 0x0C;
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = n == 'u' ? 4 : 8;
        if (p_ + 2 + digits > s_.size()) return std::unexpected(Fail{"short escape"});
        std::uint32_t code = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          const char32_t d = s_[p_ + 2 + k];
          std::uint32_t v = 0;
          if (d >= '0' && d <= '9') {
            v = d - '0';
          } else if (d >= 'a' && d <= 'f') {
            v = d - 'a' + 10;
          } else if (d >= 'A' && d <= 'F') {
            v = d - 'A' + 10;
          } else {
            return std::unexpected(Fail{"bad escape"});
          }
          // Eight hex digits fill 32 bits exactly, so code cannot overflow before the range check.
          code = code * 16 + v;
        }
        // Surrogates and values above 0x10FFFF are not characters that UTF-8 can encode.
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::unexpected(Fail{"bad escape"});
        p_ += 2 + digits;
        return static_cast<char32_t>(code);
      }
      default:
        return std::unexpected(Fail{"unknown escape"});
    }
    p_ += 2;
    return simple;
  }

  // Unlike skip_blank this crosses line breaks and counts them, which lets array elements stand on
  // separate lines.
  void skip_space_lines() {
    while (p_ < s_.size() && util::unicode_space(s_[p_])) {
      if (s_[p_] == '\n') ++line_;
      ++p_;
    }
  }

  std::expected<Toml, Fail> array(std::size_t depth) {
    // Checked before descending, which bounds the recursion between value, array and inline_table.
    // In a = [[1]] the path has length 1, so the outer array is tested as level 2 and the inner
    // one as level 3.
    if (depth + 1 > TOML_MAX_DEPTH) return std::unexpected(Fail{std::string(TOO_DEEP)});
    ++p_;
    TomlArray items;
    while (true) {
      skip_space_lines();
      // Reached at the start and again after each comma, so both [] and a trailing comma as in [1,
      // ] are accepted.
      if (peek(']')) {
        ++p_;
        return Toml{std::move(items)};
      }
      auto v = value(depth + 1);
      if (!v) return std::unexpected(std::move(v).error());
      items.push_back(std::move(*v));
      skip_space_lines();
      if (peek(']')) {
        ++p_;
        return Toml{std::move(items)};
      }
      if (!peek(',')) return std::unexpected(Fail{"expected , or ] in an array"});
      ++p_;
    }
  }

  std::expected<Toml, Fail> inline_table(std::size_t depth) {
    if (depth + 1 > TOML_MAX_DEPTH) return std::unexpected(Fail{std::string(TOO_DEEP)});
    ++p_;
    TomlTable table;
    while (true) {
      skip_blank();
      // Covers {} as well as a comma before the closing brace.
      if (peek('}')) {
        ++p_;
        return Toml{std::move(table)};
      }
      auto k = key();
      if (!k) return std::unexpected(Fail{"a key in an inline table"});
      skip_blank();
      if (!peek('=')) return std::unexpected(Fail{"expected = in an inline table"});
      ++p_;
      skip_blank();
      auto v = value(depth + 1);
      if (!v) return std::unexpected(std::move(v).error());
      table.insert_or_assign(std::move(*k), std::move(*v));
      // Only blanks and tabs are skipped between members, so a line break there ends in the error
      // below.
      skip_blank();
      if (peek(',')) {
        ++p_;
        continue;
      }
      if (peek('}')) {
        ++p_;
        return Toml{std::move(table)};
      }
      return std::unexpected(Fail{"expected , or } in an inline table"});
    }
  }

  std::expected<Toml, Fail> bare() {
    const std::size_t start = p_;
    std::size_t end = p_;
    while (end < s_.size()) {
      const char32_t c = s_[end];
      // Besides a line break or comment, the separators and closing brackets end the token, so the
      // same scan serves top-level values, array elements and inline table members.
      if (c == '\n' || c == '#' || c == ',' || c == ']' || c == '}') break;
      ++end;
    }
    std::size_t lo = start, hi = end;
    while (lo < hi && util::unicode_space(s_[lo])) ++lo;
    while (hi > lo && util::unicode_space(s_[hi - 1])) --hi;
    const std::u32string_view token = std::u32string_view(s_).substr(lo, hi - lo);
    // Stops right after the trimmed token and leaves trailing blanks to the caller. A token that
    // is all white space has no such end, so the cursor goes to the stopping character.
    p_ = hi > lo ? hi : end;
    if (token == U"true") return Toml{true};
    if (token == U"false") return Toml{false};
    std::string digits;
    for (char32_t c : token)
      if (c != '_') {
        // Narrowing to char could turn another character into a digit: U+0131 would become 0x31,
        // which is '1'. The "x" makes the digit test below fail instead.
        if (c >= 0x80) {
          digits = "x";
          break;
        }
        digits += static_cast<char>(c);
      }
    std::string_view d = digits;
    bool negative = false;
    // from_chars takes no plus sign, so the sign is removed here and only a minus is put back. One
    // sign at most is removed, so +-1 fails the digit test.
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      negative = d[0] == '-';
      d.remove_prefix(1);
    }
    // Starts false for an empty token or a lone sign, which the loop by itself would pass as a
    // number.
    bool all_digits = !d.empty();
    for (char c : d) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
      // Parsed with the sign so that the most negative number fits.
      std::string signed_text = negative ? "-" + std::string(d) : std::string(d);
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
      // 1_000 arrives here as 1000. A number beyond 64 bits, such as 9223372036854775808, sets ec
      // and falls through to the error, as does 1.5, which failed the digit test.
      if (ec == std::errc() && ptr == signed_text.data() + signed_text.size()) return Toml{v};
    }
    return std::unexpected(Fail{fmt::format("unsupported value {}", quoted(token))});
  }

  std::u32string s_;
  // Index into s_ of the next unread character, counted in code points and not bytes.
  std::size_t p_ = 0;
  // Counted from 1, as the error messages show it.
  std::size_t line_ = 1;
  TomlTable root_;
  // Path of the latest header; empty until the first one, so earlier pairs land in the root.
  std::vector<std::string> current_;
  bool array_ = false;
};

}  // namespace

std::expected<TomlTable, std::string> parse_toml(std::string_view text) { return Parser(decode(text)).run(); }

}  // namespace tarn_engine::worktrees
