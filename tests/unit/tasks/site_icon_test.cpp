// The pure parts of site icons: which names are sites, which image URLs are
// allowed, the width read from an image's header (against ImageMagick's
// identify on images it made), the ranking and the data URL.
#include "tarn-engine/src/sites/site_icon.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace site_icon_test {
namespace {

namespace fs = std::filesystem;
using namespace tarn_engine::site_icon;

// Returns what the command prints, without trailing newlines and spaces. If it cannot be started
// the result is empty, so a caller has to check for that before using it as a number.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(SiteIcon, SiteNamesAndTheirNormalForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A label may have 63 characters and a whole name 253: three labels of 63, three dots and 61
  // make 253, and with 62 it is one too many. Names without a dot, local names and IP addresses
  // are no sites. Capitals are refused because the name is expected in its normal form, which
  // normalised produces.
  const std::vector<Case> cases = {
      {"example.com", true},
      {"a.b.example.co.uk", true},
      {"example.com.", true},
      {"x-y.example", true},
      {"localhost", false},
      {"printer.local", false},
      {"dev.localhost", false},
      {"192.168.1.1", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a..example", false},
      {"a_b.example", false},
      {"Example.com", false},
      {"", false},
      {"...", false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_domain(c.text), c.valid) << c.text.size() << " " << c.text;
  EXPECT_EQ(normalised("  WWW.Example.COM \n"), "example.com");
  EXPECT_EQ(normalised("www.www.example.com"), "www.example.com");
  EXPECT_EQ(normalised(" \t"), "");
}

TEST(SiteIcon, ImageUrlsStayOnTheSiteOverHttps) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The host must be the site itself or end in a dot and the site; "badexample.com" shows why
  // comparing the ending alone is not enough. Port 443 may be written out, since it is the https
  // default.
  const std::vector<Case> cases = {
      {"https://example.com/favicon.ico", true},     {"https://cdn.example.com/i.png", true},
      {"https://example.com:443/i.png", true},       {"http://example.com/i.png", false},
      {"https://example.com:8443/i.png", false},     {"https://user@example.com/i.png", false},
      {"https://u:p@example.com/i.png", false},      {"https://badexample.com/i.png", false},
      {"https://example.com.evil.net/i.png", false},
  };
  for (const auto& c : cases) {
    // The parsed URL is a view into c.url, which the table keeps alive while it is used.
    auto url = boost::urls::parse_absolute_uri(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(image_url_allowed(*url, "example.com"), c.allowed) << c.url;
  }
  // Host and site are equal here, yet the URL is refused, because a local name is no site.
  EXPECT_FALSE(
      image_url_allowed(*boost::urls::parse_absolute_uri("https://printer.local/i.png"), "printer.local"));
}

TEST(SiteIcon, WidthsAgreeWithIdentify) {
  tarn_test::TempDir tmp("tarn-site-icon");
  struct Made {
    std::string name, command;
  };
  const std::string im = fs::exists("/usr/bin/convert-im6.q16") ? "/usr/bin/convert-im6.q16" : "convert";
  const fs::path d = tmp.path();
  // The commands run in this order and some need an earlier file: lossy.webp is made from a.png
  // and lossless.webp from a.jpg. The three WebP files differ in how the header stores the width:
  // plain lossy, lossless, and the extended form that carries alpha. "-interlace Plane" makes a
  // progressive JPEG, whose frame header has another marker than the plain one.
  const std::vector<Made> made = {
      {"a.png", im + " -size 37x20 xc:red " + (d / "a.png").string()},
      {"a.gif", im + " -size 300x10 xc:blue " + (d / "a.gif").string()},
      {"a.jpg", im + " -size 123x45 xc:green " + (d / "a.jpg").string()},
      {"p.jpg", im + " -size 70x7 xc:green -interlace Plane " + (d / "p.jpg").string()},
      {"a.ico", im + " -size 64x64 xc:red -define icon:auto-resize=16,32,48 " + (d / "a.ico").string()},
      {"big.ico", im + " -size 256x256 xc:red -define icon:auto-resize=16,256 " + (d / "big.ico").string()},
      {"lossy.webp", "cwebp -quiet -o " + (d / "lossy.webp").string() + " " + (d / "a.png").string()},
      {"lossless.webp",
       "cwebp -quiet -lossless -o " + (d / "lossless.webp").string() + " " + (d / "a.jpg").string()},
      {"alpha.webp", im + " -size 999x3 xc:none " + (d / "t.png").string() +
                         " && cwebp -quiet -alpha_q 50 -o " + (d / "alpha.webp").string() + " " +
                         (d / "t.png").string()},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(m.name);
    // A missing tool or a failed command ends the test here, with the command in the message.
    ASSERT_EQ(std::system(m.command.c_str()), 0) << m.command;
    const std::string bytes = tarn_test::read_file(d / m.name);
    // identify lists each image of an icon; the widest is the icon's size.
    const std::string widest =
        shell("identify -format '%w\\n' " + (d / m.name).string() + " | sort -n | tail -1");
    // Without this an identify that printed nothing would make std::stoul throw instead of giving
    // a readable failure.
    ASSERT_FALSE(widest.empty());
    EXPECT_EQ(pixel_size(bytes), std::stoul(widest));
  }
  // The signature is there but the data ends before the width.
  EXPECT_EQ(pixel_size("\x89PNG"), std::nullopt);
  EXPECT_EQ(pixel_size(std::string("\0\0\1\0\0\0", 6)), std::nullopt);  // an icon of no images
  // A JPEG that stops inside its first segment, before any frame header.
  EXPECT_EQ(pixel_size(std::string("\xFF\xD8\xFF\xE0\x00\x10", 6)), std::nullopt);
  EXPECT_EQ(pixel_size("<svg xmlns='http://www.w3.org/2000/svg'/>"), std::nullopt);
  // A directory entry of width 0 is 256 pixels; entries past the data are skipped.
  EXPECT_EQ(pixel_size(std::string("\0\0\1\0\3\0\x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 23)), 256u);
}

TEST(SiteIcon, TheRankingAndTheDataUrl) {
  // The icon's data spells out its origin, so an expected "1/48" reads as source 1, site_favicon,
  // at 48 pixels.
  auto r = [](Source s, std::uint32_t size) {
    return Icon{s, size, std::to_string(static_cast<int>(s)) + "/" + std::to_string(size)};
  };
  struct Case {
    std::string name;
    std::vector<Icon> results;
    std::optional<std::string> expect;
  };
  // Sizes count up to 64, so 128 and 64 are a tie and the lower source number decides. The touch
  // icon stands outside this contest: at 180 pixels it still loses to a 32 pixel favicon and wins
  // only against a 16 pixel one or when it is alone.
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt},
      {"largest counted up to 64", {r(Source::site_favicon, 48), r(Source::second_service, 32)}, "1/48"},
      {"above 64 ties go to the lower source",
       {r(Source::second_service, 128), r(Source::first_service, 64)},
       "0/64"},
      {"16 pixels lose to the touch icon",
       {r(Source::first_service, 16), r(Source::touch_icon, 180)},
       "3/180"},
      {"32 pixels win over the touch icon",
       {r(Source::site_favicon, 32), r(Source::touch_icon, 180)},
       "1/32"},
      {"only a touch icon", {r(Source::touch_icon, 57)}, "3/57"},
  };
  for (const auto& c : cases) EXPECT_EQ(best(c.results), c.expect) << c.name;
  EXPECT_EQ(data_url("image/png", "hello"), "data:image/png;base64,aGVsbG8=");
  // Case, surrounding spaces and parameters are removed before the type is compared.
  EXPECT_EQ(image_media_type(" Image/PNG ; charset=x", false), "image/png");
  // SVG depends on the second argument: the same type is refused with false and accepted with
  // true.
  EXPECT_EQ(image_media_type("image/svg+xml", false), std::nullopt);
  EXPECT_EQ(image_media_type("image/svg+xml", true), "image/svg+xml");
  EXPECT_EQ(image_media_type("text/html", false), std::nullopt);
  // A control character at the end is not trimmed like a space; it makes the type unknown.
  EXPECT_EQ(image_media_type("image/png\x7f", false), std::nullopt);
}

}  // namespace
}  // namespace site_icon_test
