/*
 * Runs tables of input and expected text through percent encoding and shell quoting. Both are
 * compared byte for byte, so a change in which characters are escaped shows up as a failing row.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarn-engine/src/util/percent.hpp"
#include "tarn-engine/src/util/shell_quote.hpp"

using namespace tarn_engine;

namespace quoting_test {
namespace {

// A space becomes %20 and a plus sign %2B, so neither can be mistaken for the other by a form
// decoder.
TEST(PercentEncode, KeepsOnlyTheUnreservedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d#e&f=g%h+i", "a%20b%2Fc%3Fd%23e%26f%3Dg%25h%2Bi"},
      // Upper-case digits, every byte of a character on its own.
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"{\"tarn.kind\":\"x\"}", "%7B%22tarn.kind%22%3A%22x%22%7D"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::percent_encode(c.in), c.out) << c.in;
}

TEST(ShellQuote, QuotesAlwaysOrWhenTheWordNeedsIt) {
  using util::Quote;
  // An empty word is quoted in both modes, since bare it would vanish from the command line. A
  // quote inside a word closes the quoting, is escaped, and reopens it: it's becomes 'it', \' and
  // 's' joined together.
  struct Case {
    std::string word;
    Quote when;
    std::string quoted;
  } cases[] = {
      {"", Quote::always, "''"},
      {"", Quote::when_needed, "''"},
      {"abc", Quote::always, "'abc'"},
      {"abc", Quote::when_needed, "abc"},
      {"-_./:@%+=,AZ09", Quote::when_needed, "-_./:@%+=,AZ09"},
      {"a b", Quote::when_needed, "'a b'"},
      {"it's", Quote::when_needed, "'it'\\''s'"},
      {"it's", Quote::always, "'it'\\''s'"},
      {"''", Quote::always, "''\\'''\\'''"},
      {"$HOME", Quote::when_needed, "'$HOME'"},
      {"a*", Quote::when_needed, "'a*'"},
      {"caf\xC3\xA9", Quote::when_needed, "'caf\xC3\xA9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::shell_quote(c.word, c.when), c.quoted) << c.word;
  EXPECT_EQ(util::shell_quote("a b"), "'a b'");
}

}  // namespace
}  // namespace quoting_test
