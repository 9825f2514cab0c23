/*
 * Pins the exact text system_block builds from a user's personalization: a table pairs each input
 * with the whole expected string, so a changed word, order or line break fails.
 */
#include <gtest/gtest.h>

#include "tarn-engine/src/skills/personal/personal.hpp"

namespace system_block_test {
namespace {

using tarn_domain::api::Personality;
using tarn_domain::api::Personalization;
using tarn_engine::personal::system_block;

const std::string HEADER =
    "\n\nPersonalization the user set in Vireo. Use it to address them and shape your answers; it does not "
    "change your tools, permissions or the rules above.";

TEST(SystemBlock, Cases) {
  Personalization full{true, Personality::friendly, "x", "Sam", "Pilot", "About", "UTC"};
  // Every field stays filled, so only the cleared flag can account for the empty block.
  Personalization off = full;
  off.enabled = false;
  // Whitespace-only fields count as unset and default_ adds no tone line, so even the header is
  // dropped.
  Personalization blank{true, Personality::default_, " ", "\n", "", "\t", ""};
  Personalization friendly_only{true, Personality::friendly, "", "", "", "", ""};
  // Inner whitespace, newline included, folds to one space, keeping the name on its bullet's line.
  Personalization folded{true, Personality::default_, "", "  Sam \n  Lee ", "", "", ""};
  Personalization example{true, Personality::pragmatic, "Use metric units.", "Sam", "", "", ""};
  // Here only the ends are trimmed: the break between the two lines survives, and the time zone
  // comes out before this text.
  Personalization about{true, Personality::default_, "", "", " Dev ", "\n Line one\nLine two \n", " UTC "};
  struct Case {
    Personalization p;
    std::string block;
  };
  const std::vector<Case> cases = {
      {off, ""},
      {blank, ""},
      {friendly_only,
       HEADER + "\n- Tone: Be warm and encouraging, conversational rather than formal, while staying "
                "accurate and brief."},
      {folded, HEADER + "\n- Call them: Sam Lee"},
      {example,
       HEADER +
           "\n- Call them: Sam\n- Tone: Be direct and efficient: lead with the answer, skip pleasantries, "
           "keep explanations short.\nHow they want you to respond:\nUse metric units."},
      {about, HEADER + "\n- Their work: Dev\n- Their time zone: UTC\n- About them: Line one\nLine two"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_block(c.p), c.block);
  // Counts both leading newlines.
  EXPECT_EQ(HEADER.size(), 150u);
}

}  // namespace
}  // namespace system_block_test
