// Strings are scanned many bytes at a time, when read and when written; what
// ends the scan (the closing quote, an escape, a control byte), whether a byte
// above 0x7F was passed over, and what the writer makes of each byte must come
// out the same wherever in a block it falls.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"

namespace string_scan_test {
namespace {

using tarn_domain::json::read_value;

std::string quoted(const std::string& inner) { return "\"" + inner + "\""; }

TEST(StringScan, EveryPositionOfWhatEndsOrMarksTheScan) {
  for (std::size_t k = 0; k < 50; ++k) {
    const std::string before(k, 'a'), after(40, 'b');
    SCOPED_TRACE("at " + std::to_string(k));

    auto plain = read_value(quoted(before));
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(*plain, before);

    auto escaped = read_value(quoted(before + "\\n" + after));
    ASSERT_TRUE(escaped) << escaped.error().to_string();
    EXPECT_EQ(*escaped, before + "\n" + after);

    auto wide = read_value(quoted(before + "\xC3\xA9" + after));
    ASSERT_TRUE(wide) << wide.error().to_string();
    EXPECT_EQ(*wide, before + "\xC3\xA9" + after);

    // The column is the control byte's own: after the opening quote.
    for (const char control : {'\x01', '\x1F', '\t'}) {
      auto refused = read_value(quoted(before + control + after));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, "control character (\\u0000-\\u001F) found while parsing a string");
      EXPECT_EQ(refused.error().column, k + 2);
    }
    EXPECT_TRUE(read_value(quoted(before + "\x7F" + after))) << "DEL is no control byte";

    // An ill-formed byte is found whether the quote or an escape stops the
    // scan in the byte's own block or a later one.
    for (const std::size_t gap : {0, 1, 7, 15, 16, 17, 33}) {
      const std::string bad = before + "\xFF" + std::string(gap, 'c');
      for (const std::string& text : {quoted(bad), quoted(bad + "\\t" + after), quoted(bad + after)}) {
        auto r = read_value(text);
        ASSERT_FALSE(r) << "gap " << gap;
        EXPECT_EQ(r.error().message, "invalid unicode code point") << "gap " << gap;
      }
    }
  }
}

// Short strings with more text after them (keys, ids) are taken from the one
// or two blocks after the opening quote; a byte that needs a look anywhere
// before the closing quote still sends them the long way.
TEST(StringScan, ShortStringsFollowedByMoreText) {
  const std::string tail = R"(,"next":")" + std::string(40, 'b') + R"("})";
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string plain(n, 'a');
    SCOPED_TRACE("length " + std::to_string(n));
    auto both = read_value("{" + quoted(plain) + ":" + quoted(plain) + tail);
    ASSERT_TRUE(both) << both.error().to_string();
    EXPECT_EQ(both->at(plain), plain);
    for (std::size_t at = 0; at < n; ++at) {
      const std::string head = plain.substr(0, at), rest = plain.substr(at + 1);
      const struct {
        std::string inner, value, error;
      } cases[] = {
          {head + "\\n" + rest, head + "\n" + rest, ""},
          {head + "\xC3\xA9" + rest, head + "\xC3\xA9" + rest, ""},
          {head + "\x7F" + rest, head + "\x7F" + rest, ""},
          {head + "\xFF" + rest, "", "invalid unicode code point"},
          {head + "\x01" + rest, "", "control character (\\u0000-\\u001F) found while parsing a string"},
      };
      for (const auto& c : cases) {
        auto r = read_value(R"({"k":)" + quoted(c.inner) + tail);
        if (c.error.empty()) {
          ASSERT_TRUE(r) << "at " << at << ": " << r.error().to_string();
          EXPECT_EQ(r->at("k"), c.value) << "at " << at;
        } else {
          ASSERT_FALSE(r) << "at " << at;
          EXPECT_EQ(r.error().message, c.error) << "at " << at;
        }
      }
      // The control byte's own column: after `{"k":"`.
      auto control = read_value(R"({"k":)" + quoted(head + "\x01" + rest) + tail);
      ASSERT_FALSE(control);
      EXPECT_EQ(control.error().column, at + 7);
    }
  }
}

// Every byte value, wherever in a long text's blocks it falls, ends the
// string, starts an escape, is refused or is taken as it is by the rule for
// that one byte: the quote and the backslash are the only printable stops,
// and the space and the bytes around the quote are plain text.
TEST(StringScan, EveryByteValueAnywhereInALongText) {
  constexpr std::size_t LENGTH = 160;
  for (const std::size_t k : {0, 1, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 96, 127, 128, 129, 150}) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      const std::string before(k, 'a'), after(LENGTH - k - 1, 'b');
      SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(k));
      auto r = read_value(quoted(before + c + after));
      if (b < 0x20) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "control character (\\u0000-\\u001F) found while parsing a string");
        // A line feed is the first byte of the next line.
        EXPECT_EQ(r.error().line, c == '\n' ? 2u : 1u);
        EXPECT_EQ(r.error().column, c == '\n' ? 0 : k + 2);
      } else if (c == '"') {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "trailing characters");
        EXPECT_EQ(r.error().column, k + 3);
      } else if (c == '\\') {
        // `\b` is an escape of its own; after it, the rest is plain.
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, before + '\b' + after.substr(1));
      } else if (b >= 0x80) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid unicode code point");
      } else {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, before + c + after);
      }
    }
  }
}

}  // namespace

namespace {

// The writer's escaping, one byte at a time: \" \\ \b \t \n \f \r, any other
// control byte as \u00xx in lower-case hex, every other byte (DEL, UTF-8,
// bytes that are no UTF-8 at all) as it is.
std::string escaped_slowly(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
          out += "0123456789abcdef"[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string written(std::string_view s) {
  std::string out;
  tarn_domain::json::write_string(out, s);
  return out;
}

}  // namespace

TEST(StringScan, WriterEscapesTheSameWhereverInABlockTheByteFalls) {
  std::vector<std::string> specials = {
      "\"",   "\\",   "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xFF", "\xC3", "\x80", "\"\"",     "\n\\",         std::string(17, '"')};
  for (int c = 0; c < 0x20; ++c) specials.emplace_back(1, static_cast<char>(c));
  for (std::size_t k = 0; k < 50; ++k) {
    const std::string before(k, 'a');
    for (const std::string& special : specials)
      for (const std::string& after : {std::string(), std::string(40, 'b'), "c" + special}) {
        const std::string text = before + special + after;
        ASSERT_EQ(written(text), escaped_slowly(text)) << "at " << k << ": " << testing::PrintToString(text);
      }
  }
}

TEST(StringScan, WriterEscapesByTheFixedTable) {
  EXPECT_EQ(written(std::string("\x00\x01\x1F\x7F", 4)), R"("\u0000\u0001\u001f)"
                                                         "\x7F\"");
  EXPECT_EQ(written("\b\t\n\f\r\x0B\"\\/"), R"("\b\t\n\f\r\u000b\"\\/")");
  EXPECT_EQ(written(""), "\"\"");
  // Appends to what is there.
  const std::string x(40, 'x');
  std::string out = "[1,";
  tarn_domain::json::write_string(out, x + '"');
  EXPECT_EQ(out, "[1,\"" + x + "\\\"\"");
}

// Long texts are copied as they are scanned up to the first block that holds
// a byte to escape; the rest is written as any other text is.
TEST(StringScan, WriterEscapesTheSameInLongTexts) {
  for (const std::size_t k : {0, 1, 15, 16, 17, 255, 256, 257, 271, 272, 273, 300, 1000, 4099}) {
    const std::string before(k, 'a');
    for (const std::string& special : {std::string("\""), std::string("\\"), std::string(1, '\x01'),
                                       std::string("\xC3\xA9"), std::string("\n\\")})
      for (const std::size_t after : {0, 1, 15, 16, 300}) {
        const std::string text = before + special + std::string(after, 'b');
        ASSERT_EQ(written(text), escaped_slowly(text)) << "at " << k << " with " << after << " after";
      }
    const std::string plain = before + std::string(300, 'b');
    ASSERT_EQ(written(plain), escaped_slowly(plain)) << "at " << k;
  }
}

// A string that ends early in a block leaves the bytes after its quote to
// what follows: they neither end it nor mark it, and their faults are found
// where they are.
TEST(StringScan, BytesAfterAShortStringsQuoteBelongToWhatFollows) {
  for (std::size_t k = 0; k < 16; ++k) {
    const std::string before(k, 'a');
    SCOPED_TRACE("at " + std::to_string(k));
    auto pair = read_value("[" + quoted(before) + "," + quoted("\\n\xC3\xA9" + std::string(20, 'c')) + "]");
    ASSERT_TRUE(pair) << pair.error().to_string();
    EXPECT_EQ((*pair)[0], before);
    EXPECT_EQ((*pair)[1], "\n\xC3\xA9" + std::string(20, 'c'));

    auto keyed = read_value("{" + quoted(before) + ":" + quoted(std::string(20, 'd')) + "}");
    ASSERT_TRUE(keyed) << keyed.error().to_string();
    EXPECT_EQ((*keyed)[before], std::string(20, 'd'));

    auto ill = read_value("[" + quoted(before) + ",\"\xFF" + std::string(20, 'c') + "\"]");
    ASSERT_FALSE(ill);
    EXPECT_EQ(ill.error().message, "invalid unicode code point");

    auto control = read_value("[" + quoted(before) + ",\"\x01" + std::string(20, 'c') + "\"]");
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().column, k + 6);
  }
}
}  // namespace string_scan_test
