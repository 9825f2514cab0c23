// The Unicode pattern matcher: word classes beyond ASCII, and a subject deep
// enough to exhaust the machine code's stack still answered.
#include "tarn-engine/src/text/pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pattern_test {
namespace {

using tarn_engine::text::Pattern;

TEST(Pattern, UnicodeWordsAndDeepBacktracking) {
  const auto word = Pattern::compile("(?i)\\bgünlük\\b");
  ASSERT_TRUE(word);
  EXPECT_TRUE(word->found("raporu GÜNLÜK gönder"));
  EXPECT_FALSE(word->found("ügünlük"));
  EXPECT_FALSE(word->found("günlükler"));
  EXPECT_FALSE(word->found("g\xc3\xbcnl\xfc"));  // a bad sequence never matches a letter

  // Each repeat of the group is a backtracking point: 10,000 of them need
  // more stack than the compiled code has.
  const auto deep = Pattern::compile("(a|b)*x|(a|b)*$");
  ASSERT_TRUE(deep);
  const std::string subject(10'000, 'a');
  EXPECT_TRUE(deep->found(subject));
  const auto groups = deep->match_start(subject);
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[0].size(), subject.size());
  EXPECT_EQ(deep->replace_all(subject, "-"), "--");  // the run, then the empty match at the end
}

}  // namespace
}  // namespace pattern_test
