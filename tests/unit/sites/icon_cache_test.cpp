// The site icon cache's byte budget.
#include <gtest/gtest.h>

#include <string>

#include "tarn-engine/src/sites/sites.hpp"

namespace icon_cache_test {
namespace {

using tarn_engine::sites::Sites;

TEST(IconCache, StaysWithinItsBudgetAndKeepsTheNewestAnswer) {
  Sites sites;
  const std::string icon(130 * 1024, 'i');
  for (int i = 0; i < 1500; ++i) {
    const std::string domain = "site" + std::to_string(i) + ".example";
    sites.store_icon(domain, icon);
    ASSERT_LE(sites.icon_bytes(), Sites::ICON_BYTES) << i;
    // The answer just stored is always there.
    ASSERT_EQ(sites.cached_icon(domain), std::optional<std::optional<std::string>>(icon)) << i;
  }
  EXPECT_EQ(sites.cached_icon("site0.example"), std::nullopt);

  // A domain stored again is charged once, and "no icon" answers are kept.
  Sites again;
  again.store_icon("a.example", icon);
  const std::size_t once = again.icon_bytes();
  again.store_icon("a.example", icon);
  EXPECT_EQ(again.icon_bytes(), once);
  again.store_icon("a.example", std::nullopt);
  EXPECT_EQ(again.cached_icon("a.example"),
            std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_LT(again.icon_bytes(), once);

  // An icon larger than the whole budget is not kept.
  again.store_icon("big.example", std::string(Sites::ICON_BYTES + 1, 'b'));
  EXPECT_EQ(again.cached_icon("big.example"), std::nullopt);
}

}  // namespace
}  // namespace icon_cache_test
