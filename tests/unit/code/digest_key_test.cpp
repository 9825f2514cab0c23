// The request digest's key form: every digest survives the round trip, and a
// key that is not 64 hexadecimal characters is refused, never half read.
#include "tarn-engine/src/candidates/digest_key.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace digest_key_test {
namespace {

using tarn_engine::candidates::digest_from_key;
using tarn_engine::candidates::digest_key;
using tarn_engine::commands::Digest;

TEST(DigestKey, RoundTripAndBadKeys) {
  Digest all{};
  // Gives 32 different byte values, since the cast wraps at 256: i = 7 gives 264, stored as 8.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 37 + 5);
  Digest edges{};
  edges.fill(0xff);
  // The bytes 0x00 and 0x0f need their leading zeros written out; without them the key would be
  // shorter than 64 characters.
  edges[0] = 0x00;
  edges[31] = 0x0f;
  for (const Digest& d : {all, edges, Digest{}, tarn_engine::commands::digest(nlohmann::json{{"a", 1}})}) {
    const std::string key = digest_key(d);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    auto back = digest_from_key(key);
    ASSERT_TRUE(back) << key;
    EXPECT_EQ(*back, d);
  }
  EXPECT_EQ(digest_key(edges).substr(0, 4), "00ff");
  // digest_key writes lower case only, but upper case is read as the same digest.
  EXPECT_EQ(*digest_from_key(std::string(64, 'F')), *digest_from_key(std::string(64, 'f')));

  const std::string good = digest_key(all);
  // Most of these keep the length at 64, so the refusal must come from the character itself. "0x"
  // at the end catches a parser that accepts number prefixes.
  for (const std::string& bad :
       {std::string(), good.substr(1), good + "0", good.substr(0, 62) + "g0", good.substr(0, 62) + "0x",
        " " + good.substr(1), good.substr(0, 63) + "-", std::string(64, '\0')}) {
    auto r = digest_from_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "bad request digest key");
    EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::MalformedPayload);
  }
}

}  // namespace
}  // namespace digest_key_test
