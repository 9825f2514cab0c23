#include "domain/json/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using tarn_domain::json::lossy_utf8;
using tarn_domain::json::next_code_point;
using tarn_domain::json::valid_utf8;

namespace utf8_test {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 0xF];
    out += ' ';
  }
  return out;
}

}  // namespace

// Each ill-formed sequence is replaced by one U+FFFD per maximal subpart: the
// longest prefix that could still have begun a valid character, or else the
// single byte.
TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},                          // U+D7FF, U+E000
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                          // U+10FFFF
      // Truncated sequences: one replacement for the whole valid prefix.
      {"caf\xC3", "caf" + R},
      {"\xE2\x82", R},
      {"\xF0\x9F\x98", R},
      {"a\xF0\x9Fz", "a" + R + "z"},
      {"\xE2\x82Z", R + "Z"},
      {"\xF1\x80\x80\xE1\x80", R + R},
      // Stray continuation bytes, each on its own.
      {"\x80", R},
      {"\xBF\xBF", R + R},
      // Overlong forms: the lead byte cannot start them, so every byte is replaced.
      {"\xC0\x80", R + R},
      {"\xC1\xBF", R + R},
      {"\xE0\x80\x80", R + R + R},
      {"\xE0\x9F\xBF", R + R + R},
      {"\xF0\x80\x80\x80", R + R + R + R},
      {"\xF0\x8F\xBF\xBF", R + R + R + R},
      // Surrogates.
      {"\xED\xA0\x80", R + R + R},
      {"\xED\xBF\xBF", R + R + R},
      {"x\xED\xA0\x80\xED\xB0\x80y", "x" + R + R + R + R + R + R + "y"},
      // Above U+10FFFF, and bytes that never occur in UTF-8.
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"\xFE\xFF", R + R},
      // Past the eight-byte ASCII stride of the validator.
      {"01234567\xFF_89abcdef", "01234567" + R + "_89abcdef"},
      {"0123456789abcdef\xC3", "0123456789abcdef" + R},
      {"0123456789\xC3\xA9xyz", "0123456789\xC3\xA9xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
  }
}

// One step: the code point and where the next one starts, or none and the
// end of the bytes one U+FFFD stands for.
TEST(Utf8, NextCodePointStepsOverOneCharacterOrOneIllFormedSubpart) {
  struct Case {
    std::string in;
    std::size_t at;
    std::optional<char32_t> want;
    std::size_t next;
  } cases[] = {
      {"a", 0, U'a', 1},
      {std::string("\0", 1), 0, U'\0', 1},
      {"x\xC3\xA9", 1, U'\u00E9', 3},
      {"\xE2\x82\xAC!", 0, U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"\xED\x9F\xBF", 0, U'\uD7FF', 3},
      {"\xEE\x80\x80", 0, U'\uE000', 3},
      {"\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4},
      // Truncated: the whole prefix that could still have been a character.
      {"\xE2\x82", 0, std::nullopt, 2},
      {"\xF0\x9F\x98z", 0, std::nullopt, 3},
      {"\xE2\x82Z", 0, std::nullopt, 2},
      // Stray continuation bytes, overlong forms, surrogates, past U+10FFFF,
      // bytes UTF-8 never has: one byte.
      {"\x80\x80", 0, std::nullopt, 1},
      {"\xC0\x80", 0, std::nullopt, 1},
      {"\xE0\x80\x80", 0, std::nullopt, 1},
      {"\xED\xA0\x80", 0, std::nullopt, 1},
      {"\xF4\x90\x80\x80", 0, std::nullopt, 1},
      {"\xFF", 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in) + " at " + std::to_string(c.at));
    std::size_t i = c.at;
    EXPECT_EQ(next_code_point(c.in, i), c.want);
    EXPECT_EQ(i, c.next);
  }
  // Steps over a text take one U+FFFD's worth of bytes at a time, as the
  // lossy decoding replaces them.
  for (const std::string text : {"caf\xC3\xA9 \xE2\x82 \xF0\x9F\x98\x80\xED\xA0\x80!", "\xC3"}) {
    std::string rebuilt;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t at = i;
      if (next_code_point(text, i))
        rebuilt.append(text, at, i - at);
      else
        rebuilt += R;
    }
    EXPECT_EQ(rebuilt, lossy_utf8(text)) << hex(text);
  }
}
}  // namespace utf8_test
