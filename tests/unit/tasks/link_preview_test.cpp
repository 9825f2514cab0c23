// Reading a page's head for its preview card, and the text cleaning.
#include "tarn-engine/src/link_preview/link_preview.hpp"

#include <gtest/gtest.h>

#include <string>

namespace link_preview_test {
namespace {

using namespace tarn_engine::link_preview;

TEST(LinkPreview, TheHeadsSourcesInTheirOrder) {
  struct Case {
    std::string name, page;
    std::optional<std::string> title, description, site_name, published, image;
  };
  // Built by appending: GCC 12 misreads the same concatenation inside the table.
  std::string long_page = "<head><meta name=description content=\"";
  long_page.append(300, 'd');
  long_page += "\"></head>";
  // 239 characters and the ellipsis make 240, so the ellipsis counts towards the limit.
  std::string cut(239, 'd');
  cut += "\u2026";
  // Fields a case leaves out are empty, and all five are compared, so a case also shows what must
  // not be found. Between different keys the rank decides and not the place in the page:
  // og:image:secure_url beats the twitter:image before it. Between two tags with the same key the
  // first wins, while inside one tag the last attribute does.
  const std::vector<Case> cases = {
      {"og:title over the title element",
       "<head><title>Plain</title><meta property=\"og:title\" content=\"Open graph\"></head>", "Open graph"},
      {"a blank og:title passes to twitter:title",
       "<head><meta property='og:title' content='  \n '><meta name=twitter:title content=Bird>"
       "<title>Plain</title></head>",
       "Bird"},
      {"then the title element, cleaned",
       "<head><meta property='og:title' content=' '><TITLE lang=en>  A\n\n B "
       "</title ></head>",
       "A B"},
      {"keys and attribute names in any case, entities decoded, the first tag wins",
       "<head><META PROPERTY=\"OG:Title\" CONTENT=\"A &amp; B\"><meta property=\"og:title\" "
       "content=\"second\">",
       "A & B"},
      {"the last key and content attributes of a tag count",
       "<head><meta name=\"x\" property=\"og:site_name\" content=\"first\" content=\"Site\"></head>",
       std::nullopt, std::nullopt, "Site"},
      {"a long description is cut to 239 characters and an ellipsis", long_page, std::nullopt, cut},
      {"nothing after the head is read",
       "<head></head><body><meta property=og:title content=late><title>Late</title></body>"},
      {"a page without a head end is read whole",
       "<html><body><meta property=og:image content=/img/card.png>"
       "<meta name=date content=2026-01-02></body>",
       std::nullopt, std::nullopt, std::nullopt, "2026-01-02", "/img/card.png"},
      {"image sources in their order",
       "<head><meta name=twitter:image content=t.png><meta property=og:image:secure_url "
       "content=s.png></head>",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "s.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Head h = read_head(c.page);
    EXPECT_EQ(h.title, c.title);
    EXPECT_EQ(h.description, c.description);
    EXPECT_EQ(h.site_name, c.site_name);
    EXPECT_EQ(h.published, c.published);
    EXPECT_EQ(h.image, c.image);
  }
}

TEST(LinkPreview, CleaningCountsCharacters) {
  // No-break spaces count as white space: runs of them shrink to one space and they vanish at the
  // ends.
  EXPECT_EQ(clean(" a \t b\u00a0\u00a0c ", 10), "a b c");
  // The entity is decoded before the trimming, so nothing is left, and nothing is reported as no
  // value instead of an empty string.
  EXPECT_EQ(clean("&nbsp;", 10), std::nullopt);
  EXPECT_EQ(clean("", 10), std::nullopt);
  // Characters, not bytes: five two-byte letters fit a limit of five.
  EXPECT_EQ(clean("\u00e9\u00e9\u00e9\u00e9\u00e9", 5), "\u00e9\u00e9\u00e9\u00e9\u00e9");
  // Six letters do not fit five, so four are kept and the ellipsis takes the fifth place.
  EXPECT_EQ(clean("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5), "\u00e9\u00e9\u00e9\u00e9\u2026");
  // White space before the cut goes.
  EXPECT_EQ(clean("abc def", 5), "abc\u2026");
  // Two bytes give three base64 characters and one "=" of padding.
  EXPECT_EQ(image_url("image/png", "hi"), "data:image/png;base64,aGk=");
}

}  // namespace
}  // namespace link_preview_test
