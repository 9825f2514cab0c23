// TextReader: the strict (RFC 8259) pull reader under every text-reading path.
// It works in place over the text, one pass, and reports failures with the
// wording and positions of serde_json: a position is the 1-based line and the
// column of the last byte consumed (or, for a "peek" failure, of the byte
// looked at). Records are read from it directly (record.hpp); generic values
// are built from it as nlohmann::json (value.hpp).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/json/error.hpp"

namespace tarn_domain::json {

// Containers may nest this deep, the outermost counting as the first.
inline constexpr std::uint32_t DEFAULT_MAX_DEPTH = 127;

enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view syntax_text(Syntax s);

struct Number {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  Number() : u(0) {}
};

class TextReader {
 public:
  explicit TextReader(std::string_view text, std::uint32_t max_depth = DEFAULT_MAX_DEPTH)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        remaining_depth_(max_depth + 1) {}

  // --- bytes
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }
  // Skips JSON whitespace and returns the next byte (not consumed), or -1 at the end.
  int skip_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  // --- failures: each returns false so callers can `return r.fail(...)`.
  bool fail(Syntax s);                     // at the last consumed byte
  bool fail_peek(Syntax s);                // at the byte looked at
  bool fail_message(std::string message);  // no position yet: fixed by the enclosing reader
  // Gives an unpositioned failure the current position (serde_json's fix_position).
  void fix_position();
  // The failure for a value of the wrong type at the current place: consumes
  // the offending scalar (to name it) and sets "invalid type: X, expected E".
  bool fail_invalid_type(std::string_view expected);
  ReadError& error() { return err_; }

  // --- nesting
  bool enter() {
    if (--remaining_depth_ == 0) return fail_peek(Syntax::RecursionLimitExceeded);
    return true;
  }
  void leave() { ++remaining_depth_; }

  // --- tokens (the first byte already looked at, as each says)
  bool parse_ident(std::string_view rest);  // after the first letter was eaten
  // After the opening quote was eaten. The result points into the text or into
  // the reader's scratch buffer and is valid until the next string is read.
  bool parse_string(std::string_view& out);
  // After a '-' was eaten (positive false) or at the first digit (positive true).
  bool parse_number(bool positive, Number& out);
  bool ignore_value();

  // --- structure, with serde_json's rules for separators and ends.
  // Next key of an object: has=false at '}'. The key is in `key`.
  bool map_next_key(bool& first, bool& has, std::string_view& key) {
    // Compact text, the usual case, goes straight to the key's string:
    // `"` opens the first key, `,"` each later one.
    if (end_ - p_ >= 2) {
      if (!first && p_[0] == ',' && p_[1] == '"') {
        p_ += 2;
        if (!parse_string(key)) return false;
        has = true;
        return true;
      }
      if (first && p_[0] == '"') {
        first = false;
        ++p_;
        if (!parse_string(key)) return false;
        has = true;
        return true;
      }
    }
    return map_next_key_general(first, has, key);
  }
  bool object_colon() {
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return object_colon_general();
  }
  // Next element of an array: has=false at ']'.
  bool seq_next(bool& first, bool& has);
  bool end_map();
  bool end_seq();
  // After the top-level value: only whitespace may follow.
  bool end();

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  const char* here() const { return p_; }

  // Tagged unions whose tag comes first are read in one pass, without
  // buffering their members (record.hpp). Only for callers that read the
  // text again without it when this fails: its failures are not the
  // buffered reader's messages and positions.
  bool tag_first = false;
  // A place to go back to when a look ahead finds nothing to read in one pass.
  struct Mark {
    const char* p;
    std::uint32_t remaining_depth;
  };
  Mark mark() const { return {p_, remaining_depth_}; }
  void reset(Mark m) {
    p_ = m.p;
    remaining_depth_ = m.remaining_depth;
  }

 private:
  bool fail_at(Syntax s, std::size_t index);
  bool map_next_key_general(bool& first, bool& has, std::string_view& key);
  bool object_colon_general();
  bool parse_string_general(std::string_view& out);
  bool parse_escape();
  bool decode_hex(std::uint16_t& out);
  bool parse_decimal(bool positive, std::uint64_t significand, const char* start, Number& out);
  bool parse_exponent(bool positive, std::uint64_t significand, const char* start, Number& out);
  bool finish_float(bool positive, const char* start, Number& out);
  bool ignore_string();
  bool ignore_number();

  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint32_t remaining_depth_;
  std::string scratch_;
  ReadError err_;
};

}  // namespace tarn_domain::json
