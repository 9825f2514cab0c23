#include "tarn-engine/src/util/fit_texts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace tarn_engine;

namespace fit_texts_test {
namespace {

std::size_t dumped(const std::string& s) { return nlohmann::json(s).dump().size(); }

TEST(FitTexts, JsonSizeIsTheWritersAndCutsEndOnCharacters) {
  for (const std::string s : {"", "plain", "q\"b\\n\nt\tc\x01\x1f", "caf\u00e9 \u2603"})
    EXPECT_EQ(util::json_size(s), dumped(s)) << s;
  struct Case {
    std::string text;
    std::size_t room;
    std::string want;
  } cases[] = {
      {"abcdef", 8, "abcdef"},
      {"abcdef", 5, "abc\n… (3 bytes left out)"},
      // "\"" takes two bytes: the cut stops before it rather than split it.
      {"ab\"cd", 5, "ab\n… (3 bytes left out)"},
      // A snowman is three bytes: never cut inside it.
      {"a\u2603b", 5, "a\n… (4 bytes left out)"},
      {"abc", 0, "\n… (3 bytes left out)"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::cut_to(c.text, c.room), c.want) << c.text << " " << c.room;
}

TEST(FitTexts, TheLongestAreCutToOneRoomAndTheRestStayWhole) {
  std::vector<std::string> texts = {std::string(10'000, 'a'), std::string(300, 'b'), std::string(5'000, 'c'),
                                    "short"};
  const std::vector<std::string> was = texts;
  std::vector<std::string*> ptrs;
  for (auto& t : texts) ptrs.push_back(&t);
  const std::size_t budget = 4'000;
  util::fit_texts(ptrs, budget);
  std::size_t total = 0;
  for (const auto& t : texts) total += dumped(t);
  EXPECT_LE(total, budget);
  EXPECT_GT(total, budget - 200);  // the room is used, not emptied
  EXPECT_EQ(texts[1], was[1]);
  EXPECT_EQ(texts[3], was[3]);
  EXPECT_NE(texts[0], was[0]);
  EXPECT_NE(texts[2], was[2]);
  // Both long ones are cut to the same room.
  EXPECT_EQ(texts[0].substr(0, texts[0].find('\n')).size(), texts[2].substr(0, texts[2].find('\n')).size());

  // What already fits is left alone; what cannot fit is cut to its notes.
  std::vector<std::string> small = {"x", "y"};
  std::vector<std::string*> small_ptrs = {&small[0], &small[1]};
  util::fit_texts(small_ptrs, 6);
  EXPECT_EQ(small, (std::vector<std::string>{"x", "y"}));
  std::vector<std::string> big = {std::string(1'000, 'a'), std::string(1'000, 'b')};
  std::vector<std::string*> big_ptrs = {&big[0], &big[1]};
  util::fit_texts(big_ptrs, 10);
  EXPECT_EQ(big[0], "\n… (1000 bytes left out)");
  EXPECT_EQ(big[1], "\n… (1000 bytes left out)");
}

}  // namespace
}  // namespace fit_texts_test
