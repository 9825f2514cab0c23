/*
 * Checks how file bytes become text and how edits change that text. Decoding either yields the
 * text with its byte order mark and line ending noted apart, or names the reason for refusal, and
 * encoding has to restore the same bytes. Edits address the text in UTF-16 units although it is
 * stored as UTF-8, so many cases place positions around characters whose two lengths differ. Both
 * decoding and editing are held to the same size limit, tested on each side of its edge.
 */
#include "tarn-engine/src/text/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace tarn_engine;
using namespace tarn_engine::text;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace text_test {
namespace {
// With plain ASCII these cover UTF-8 characters of one to four bytes. Only the four-byte one takes
// two UTF-16 units, so only it has a position inside it that an edit could split.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four bytes
const std::string kE = "\xC3\xA9";              // U+00E9
const std::string kEuro = "\xE2\x82\xAC";       // U+20AC
}  // namespace

// Some rows fix the order of the checks: a zero byte is reported as binary even when the bytes are
// also bad UTF-8. A lone carriage return is refused wherever it stands, and a byte order mark
// counts as one only at the very start.
TEST(Decode, Table) {
  struct Case {
    const char* name;
    // A std::string, so that rows with a zero byte can give their length; a plain literal would
    // end at the zero. In the crlf row the mark is a separate literal because the "a" after it
    // would be read as one more hex digit.
    std::string bytes;
    std::string error;  // empty: decodes
    std::string text;
    bool bom;
    LineEnding ending;
  } cases[] = {
      {"empty", "", "", "", false, LineEnding::none},
      {"bom alone", "\xEF\xBB\xBF", "", "", true, LineEnding::none},
      {"two bytes of a bom", "\xEF\xBB", "not valid UTF-8", "", false, LineEnding::none},
      {"no line break", "abc" + kEmoji, "", "abc" + kEmoji, false, LineEnding::none},
      {"lf", "a\nb\n", "", "a\nb\n", false, LineEnding::lf},
      {"crlf kept as is",
       "\xEF\xBB\xBF"
       "a\r\nb\r\n",
       "", "a\r\nb\r\n", true, LineEnding::crlf},
      {"crlf then lf", "a\r\nb\n", "mixed or classic-Mac line endings", "", false, LineEnding::none},
      {"crlf then lone cr", "a\r\nb\rc", "mixed or classic-Mac line endings", "", false, LineEnding::none},
      {"trailing cr", "abc\r", "mixed or classic-Mac line endings", "", false, LineEnding::none},
      {"lf and a lone cr", "a\nb\rc", "mixed or classic-Mac line endings", "", false, LineEnding::none},
      {"zero byte in valid text", std::string("a\0b", 3), "binary file", "", false, LineEnding::none},
      {"zero byte wins over bad utf-8", std::string("\xFF\0", 2), "binary file", "", false, LineEnding::none},
      {"lone continuation byte", "a\x80", "not valid UTF-8", "", false, LineEnding::none},
      {"overlong slash", "\xC0\xAF", "not valid UTF-8", "", false, LineEnding::none},
      {"encoded surrogate", "\xED\xA0\x80", "not valid UTF-8", "", false, LineEnding::none},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "not valid UTF-8", "", false, LineEnding::none},
      {"truncated emoji", kEmoji.substr(0, 3), "not valid UTF-8", "", false, LineEnding::none},
      {"mark in the middle is text", "a\xEF\xBB\xBF", "", "a\xEF\xBB\xBF", false, LineEnding::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), c.error);
      // A refused input has no text, so the other fields of such a row are not looked at.
      continue;
    }
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->text, c.text);
    EXPECT_EQ(d->has_bom, c.bom);
    EXPECT_EQ(d->line_ending, c.ending);
    // Encoding a decoded file gives back its exact bytes.
    auto back = encode(d->text, d->has_bom);
    // This holds only because decoding leaves \r\n in the text and reports the mark separately. If
    // either were normalised away, saving an untouched file would change it.
    EXPECT_EQ(std::string(back.begin(), back.end()), c.bytes);
  }
}

TEST(Decode, SizeLimitIsTwoMiBIncludingTheMark) {
  std::string exact(MAX_TEXT_BYTES, 'a');
  // A file of exactly the limit is accepted; one byte more is refused.
  EXPECT_TRUE(decode(exact));
  EXPECT_EQ(decode(exact + "a").error(), "file is larger than 2 MiB");
  // The text alone is two bytes under the limit, but the three bytes of the mark bring the file to
  // one byte over it.
  std::string with_bom = "\xEF\xBB\xBF" + std::string(MAX_TEXT_BYTES - 2, 'a');
  EXPECT_EQ(decode(with_bom).error(), "file is larger than 2 MiB");
  EXPECT_EQ(to_string(LineEnding::crlf), "crlf");
  EXPECT_EQ(to_string(LineEnding::none), "none");
  EXPECT_EQ(to_string(LineEnding::lf), "lf");
}

TEST(Utf16Len, CountsSurrogatePairsAsTwo) {
  EXPECT_EQ(utf16_len(""), 0u);
  EXPECT_EQ(utf16_len("a" + kEmoji), 3u);
  // One unit each for the first two characters and two for each emoji: 1 + 1 + 2 + 2 = 6, though
  // the string has 13 bytes.
  EXPECT_EQ(utf16_len(kE + kEuro + kEmoji + kEmoji), 6u);
}

// Edits apply in turn, each to the result of the one before. Inserting the emoji at 0 in "abc"
// moves the b from position 1 to 3, so the second edit replaces 3 to 4. The number in an error
// message is the index of the edit that failed, counted from zero.
TEST(ApplyEdits, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<TextEdit> edits;
    std::string result;  // when error is empty
    // When set, the call must fail as a whole, and the row's result is ignored.
    std::string error;
  } cases[] = {
      {"no edits", "abc", {}, "abc", ""},
      {"insert at start", "abc", {{0, 0, "X"}}, "Xabc", ""},
      {"insert at end", "abc", {{3, 3, "X"}}, "abcX", ""},
      {"replace after a two-unit character", "a" + kEmoji + "b", {{3, 4, "B"}}, "a" + kEmoji + "B", ""},
      {"delete the emoji", "a" + kEmoji + "b", {{1, 3, ""}}, "ab", ""},
      {"multi-byte BMP characters count one", kE + kEuro + "x", {{2, 3, "y"}}, kE + kEuro + "y", ""},
      {"second edit counts the first's insertion", "abc", {{0, 0, kEmoji}, {3, 4, "B"}}, kEmoji + "aBc", ""},
      {"replacement line endings untouched", "a\nb", {{1, 2, "\r\n"}}, "a\r\nb", ""},
      {"start splits the emoji",
       "a" + kEmoji,
       {{2, 3, ""}},
       "",
       "edit 0: start is outside the text or splits a character"},
      {"end past the text in the second edit",
       "abc",
       {{0, 1, "x"}, {1, 9, ""}},
       "",
       "edit 1: end is outside the text or splits a character"},
      {"end splits the emoji",
       kEmoji,
       {{0, 1, ""}},
       "",
       "edit 0: end is outside the text or splits a character"},
      {"start past the text",
       "abc",
       {{4, 4, ""}},
       "",
       "edit 0: start is outside the text or splits a character"},
      {"start after end", "abc", {{2, 1, ""}}, "", "edit 0: start is after end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply_edits(c.text, c.edits);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
      EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
    }
  }
}

// Positions counted over long ASCII runs land where a count one character at
// a time lands: every position of texts whose multi-byte characters sit on
// and around sixteen-byte edges, against the text's own character list.
TEST(ApplyEdits, PositionsAcrossLongAsciiRunsMatchACharacterCount) {
  const std::vector<std::string> chars = {"a", kE, kEuro, kEmoji};
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  std::uint32_t seed = 7;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after a short cycle, so they are dropped before the
    // remainder is taken. The result lies between 0 and n - 1.
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 60; ++round) {
    // The characters of the text with the UTF-16 position each starts at.
    std::vector<std::string> list;
    // One to 70 characters, enough to cross several sixteen-byte edges. Even rounds make about one
    // character in six multi-byte, odd rounds one in 24, which leaves longer ASCII runs.
    const std::size_t length = 1 + next(70);
    for (std::size_t i = 0; i < length; ++i)
      list.push_back(next(round % 2 == 0 ? 6 : 24) == 0 ? chars[1 + next(3)]
                                                        : std::string(1, static_cast<char>('a' + next(26))));
    std::string text;
    std::vector<std::uint32_t> starts;  // UTF-16 start of each character, then the end
    std::uint32_t units = 0;
    for (const auto& c : list) {
      starts.push_back(units);
      text += c;
      // A character of four bytes is a surrogate pair in UTF-16; the shorter ones take one unit.
      units += c.size() == 4 ? 2 : 1;
    }
    starts.push_back(units);
    // Goes one past the end on purpose. For "a", the emoji and "b" the starts are 0, 1, 3 and the
    // end 4, so position 2 inside the emoji and position 5 beyond the text must both be refused.
    for (std::uint32_t at = 0; at <= units + 1; ++at) {
      SCOPED_TRACE("text " + text + ", position " + std::to_string(at));
      const auto it = std::find(starts.begin(), starts.end(), at);
      const std::vector<TextEdit> insert{{at, at, "|"}};
      auto r = apply_edits(text, insert);
      if (it == starts.end()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "edit 0: start is outside the text or splits a character");
        continue;
      }
      std::string expected;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (starts[i] == at) expected += "|";
        expected += list[i];
      }
      // The loop above covers only positions where a character starts; the end of the text has
      // none.
      if (at == units) expected += "|";
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, expected);
      // The same position as the end of a deletion from the start.
      const std::vector<TextEdit> cut{{0, at, ""}};
      auto c = apply_edits(text, cut);
      ASSERT_TRUE(c) << c.error().message;
      std::string rest;
      for (std::size_t i = 0; i < list.size(); ++i)
        if (starts[i] >= at) rest += list[i];
      EXPECT_EQ(*c, rest);
    }
    // The start is valid here, so the message has to name the end.
    const std::vector<TextEdit> past_end{{0, units + 1, ""}};
    auto p = apply_edits(text, past_end);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "edit 0: end is outside the text or splits a character");
  }
}

TEST(ApplyEdits, SizeLimit) {
  // One byte under the limit: inserting "b" reaches it exactly and is accepted, inserting "bc"
  // passes it by one and is refused.
  std::string text(MAX_TEXT_BYTES - 1, 'a');
  std::vector<TextEdit> to_limit{{0, 0, "b"}};
  auto ok = apply_edits(text, to_limit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), MAX_TEXT_BYTES);
  std::vector<TextEdit> past{{0, 0, "bc"}};
  auto over = apply_edits(text, past);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "document would exceed the size limit");
  EXPECT_EQ(over.error().code, ErrorCode::LimitExceeded);
  EXPECT_EQ(over.error().retry_class, RetryClass::NEVER);
  // A replacement that keeps the size is fine even at the limit.
  std::string full(MAX_TEXT_BYTES, 'a');
  // The limit applies to the size after the replaced character is taken out. Adding the new text
  // to the old size would refuse this edit.
  std::vector<TextEdit> same{{0, 1, "z"}};
  EXPECT_TRUE(apply_edits(full, same));
}
}  // namespace text_test
