/*
 * Checks base64 encoding against fixed vectors and by round trip, then the building of data URLs
 * and the reading of the media type back out of them. The fixed cases sit in tables run by one
 * loop, which prints the input of a failing row. The data URL test relies on the padded standard
 * alphabet that the first test pins down.
 */
#include "tarn-engine/src/util/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarn-engine/src/util/data_url.hpp"

using namespace tarn_engine;

namespace base64_test {
namespace {

TEST(Base64, EncodesBothAlphabetsPaddedOrNot) {
  struct Case {
    std::string bytes, standard, url;
  } cases[] = {
      // RFC 4648's vectors.
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters where the alphabets differ.
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::encode_base64(c.bytes), c.standard) << c.bytes;
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    // The byte-span overload gets the same bytes as the string one, so the two cannot drift apart.
    EXPECT_EQ(util::encode_base64(std::span<const std::uint8_t>(bytes)), c.standard) << c.bytes;
    EXPECT_EQ(util::encode_base64url(c.bytes), c.url) << c.bytes;
  }
}

TEST(Base64, EveryByteStringComesBackFromItsStandardText) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string text = util::encode_base64(bytes);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(util::decode_base64(text), bytes) << n;
    // Growing by one byte a turn tries lengths 0 to 299, so each padding case recurs. As 37 is
    // odd, the first 256 bytes appended are all different.
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(DataUrl, BuildsAndReadsTheMediaTypeOfBase64Urls) {
  EXPECT_EQ(util::data_url("image/png", "hi"), "data:image/png;base64,aGk=");
  const std::vector<std::uint8_t> bytes = {0xFF, 0xD8};
  EXPECT_EQ(util::data_url("image/jpeg", std::span<const std::uint8_t>(bytes)),
            "data:image/jpeg;base64,/9g=");
  struct Case {
    std::string url;
    // An empty type and no type are different answers: "data:;base64,aGk=" is a base64 URL that
    // names no type, while a refused URL gives nullopt.
    std::optional<std::string_view> type;
  } cases[] = {
      {"data:image/png;base64,aGk=", "image/png"},
      {"data:image/jpeg;base64,", "image/jpeg"},
      {"data:;base64,aGk=", ""},
      {"data:text/plain;charset=utf-8;base64,aGk=", "text/plain;charset=utf-8"},
      // Not base64, not a data URL, or cut short.
      {"data:image/png,hi", std::nullopt},
      {"data:image/png;base64", std::nullopt},
      {"data:a,b;base64,c", std::nullopt},
      {"DATA:image/png;base64,aGk=", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::data_url_type(c.url), c.type) << c.url;
}

}  // namespace
}  // namespace base64_test
