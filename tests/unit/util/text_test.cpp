#include "tarn-engine/src/util/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace tarn_engine;

namespace text_test {
namespace {

// The table the engine's copies of the White_Space test held.
bool listed_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

TEST(Text, ByteTrimsTakeTheirSetAtTheEndsOnly) {
  struct Case {
    std::string in;
    std::string_view space;
    std::string both, start, end;
  } cases[] = {
      {"", util::ASCII_SPACE, "", "", ""},
      {" \t\n\r\f\v", util::ASCII_SPACE, "", "", ""},
      {" \t a b\v\f\r\n", util::ASCII_SPACE, "a b", "a b\v\f\r\n", " \t a b"},
      // NUL and a no-break space are not ASCII white space.
      {std::string("\0x\0", 3), util::ASCII_SPACE, std::string("\0x\0", 3), std::string("\0x\0", 3),
       std::string("\0x\0", 3)},
      {"\xC2\xA0x\xC2\xA0", util::ASCII_SPACE, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      // HTTP's optional white space is only the space and the tab: a line's
      // end and a form feed stay.
      {" \tv a\t \r\n", util::HTTP_SPACE, "v a\t \r\n", "v a\t \r\n", " \tv a\t \r\n"},
      {"\f v \t", util::HTTP_SPACE, "\f v", "\f v \t", "\f v"},
      {"\t \t", util::HTTP_SPACE, "", "", ""},
      // Any set: the end of a line, brackets.
      {"out\r\n\n", "\r\n", "out", "out\r\n\n", "out"},
      {"[::1]", "[]", "::1", "::1]", "[::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::trim(c.in, c.space), c.both) << c.in;
    EXPECT_EQ(util::trim_start(c.in, c.space), c.start) << c.in;
    EXPECT_EQ(util::trim_end(c.in, c.space), c.end) << c.in;
  }
  EXPECT_EQ(util::trim(" a\v"), "a");
  for (char c : {' ', '\t', '\n', '\r', '\f', '\v'}) EXPECT_TRUE(util::ascii_space(c)) << int(c);
  for (char c : {'\0', 'a', '\x1c', '\x85', '\xA0'}) EXPECT_FALSE(util::ascii_space(c)) << int(c);
}

TEST(Text, UnicodeSpaceIsTheWhiteSpacePropertyEverywhere) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(util::unicode_space(c), listed_white_space(c)) << static_cast<std::uint32_t>(c);
  // Not White_Space, though other definitions of space take them.
  for (char32_t c : {U'\u180E', U'\u200B', U'\uFEFF', U'\x1C', U'\x1F'})
    EXPECT_FALSE(util::unicode_space(c)) << static_cast<std::uint32_t>(c);
}

TEST(Text, UnicodeTrimsStopAtTheFirstIllFormedByte) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85", en_quad = "\xE2\x80\x80";
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {"", "", "", ""},
      {nbsp + ideo + " \t" + nel, "", "", ""},
      {ideo + " a" + nbsp + "b" + en_quad, "a" + nbsp + "b", "a" + nbsp + "b" + en_quad,
       ideo + " a" + nbsp + "b"},
      {smile + "\n", smile, smile + "\n", smile},
      {"\n" + smile, smile, smile, "\n" + smile},
      // U+200B ZERO WIDTH SPACE and U+FEFF are not white space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // An overlong space (C0 A0) is no space: the trim stops there.
      {" \xC0\xA0x\xC0\xA0 ", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0 ", " \xC0\xA0x\xC0\xA0"},
      // Truncated sequences and stray bytes stay; a space on their far side
      // still goes.
      {" \xE2\x80" + nbsp, "\xE2\x80", "\xE2\x80" + nbsp, " \xE2\x80"},
      {"x\x80" + nbsp, "x\x80", "x\x80" + nbsp, "x\x80"},
      {nbsp + "\xFF" + nbsp, "\xFF", "\xFF" + nbsp, nbsp + "\xFF"},
      // A lead byte cut short before a space takes none of the space's bytes.
      {"a\xE2" + nbsp, "a\xE2", "a\xE2" + nbsp, "a\xE2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::trim_unicode(c.in), c.both) << c.in;
    EXPECT_EQ(util::trim_unicode_start(c.in), c.start) << c.in;
    EXPECT_EQ(util::trim_unicode_end(c.in), c.end) << c.in;
  }
}

TEST(Text, AsciiLowerLowersOnlyAToZ) {
  EXPECT_EQ(util::ascii_lower(""), "");
  EXPECT_EQ(util::ascii_lower("AZaz09@[`{ HTTP/1.1"), "azaz09@[`{ http/1.1");
  // Bytes of other letters stay as they are, whatever they encode.
  EXPECT_EQ(util::ascii_lower("\xC3\x84\xC3\x96X"), "\xC3\x84\xC3\x96x");
  for (int c = 0; c < 256; ++c) {
    const char b = static_cast<char>(c);
    EXPECT_EQ(util::ascii_lower(b), c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : b) << c;
  }
}

TEST(Text, UnicodeLowerIsFullAndKeepsIllFormedBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"README.MD", "readme.md"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      // İ becomes i and a combining dot: longer than the input.
      {"\xC4\xB0", "i\xCC\x87"},
      // A final sigma takes its final form.
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},
      // Ill-formed bytes pass through; the rest is lowered.
      {"AB\xFF\xC3\x84X\xE2\x82", "ab\xFF\xC3\xA4x\xE2\x82"},
      {std::string(3000, '\xC4') + "", std::string(3000, '\xC4')},
  };
  for (const auto& c : cases) EXPECT_EQ(util::unicode_lower(c.in), c.out) << c.in;
  // Many expanding characters: the answer is not cut.
  std::string many, lowered;
  for (int i = 0; i < 5000; ++i) many += "\xC4\xB0", lowered += "i\xCC\x87";
  EXPECT_EQ(util::unicode_lower(many), lowered);
}

}  // namespace
}  // namespace text_test
