// Strings are scanned many bytes at a time; what ends the scan (the closing
// quote, an escape, a control byte) and whether a byte above 0x7F was passed
// over must come out the same wherever in a block it falls.
#include <gtest/gtest.h>

#include <string>

#include "domain/json/value.hpp"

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

}  // namespace
