// The credential records' JSON forms and the rule a key must pass before it is
// stored: trimming, the byte limit and NUL.
#include <gtest/gtest.h>

#include "domain/api/credentials.hpp"
#include "tarn-engine/src/credentials/secrets.hpp"

namespace records_test {
namespace {

using namespace tarn_domain::api;
using nlohmann::json;
namespace dj = tarn_domain::json;

// Gives the error text of reading `v` as T, or "<read>" when it was accepted, so an unexpected
// success shows up as a plain mismatch. T appears in no parameter and has to be named in the call.
template <class T>
std::string refusal(const json& v) {
  auto r = dj::from_value<T>(v);
  return r ? "<read>" : r.error().message;
}

TEST(CredentialRecords, RequestsRefuseMissingAndUnknownKeys) {
  const json only_id = {{"provider_id", "openrouter"}};
  EXPECT_EQ(refusal<CredentialSetRequest>(only_id), "missing field `secret`");
  EXPECT_EQ(dj::from_value<CredentialRef>(only_id).value().provider_id, "openrouter");
  EXPECT_EQ(refusal<CredentialSetRequest>({{"provider_id", "a"}, {"secret", "k"}, {"note", "x"}}),
            "unknown field `note`, expected `provider_id` or `secret`");
  // A key that belongs to another request is refused, not ignored.
  EXPECT_EQ(refusal<CredentialRef>({{"provider_id", "a"}, {"secret", "k"}}),
            "unknown field `secret`, expected `provider_id`");
  EXPECT_EQ(refusal<CredentialRef>(json::object()), "missing field `provider_id`");
  EXPECT_EQ(refusal<CredentialRef>({{"provider_id", 7}}), "invalid type: integer `7`, expected a string");
  // An array is read as the fields by position, so one element falls short of the two needed.
  EXPECT_EQ(refusal<CredentialSetRequest>(json::array({"a"})),
            "invalid length 1, expected struct CredentialSetRequest with 2 elements");

  auto set = dj::from_value<CredentialSetRequest>({{"secret", " sk \n"}, {"provider_id", "openrouter"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->secret, " sk \n");  // as entered: trimming is the operation's
}

TEST(CredentialRecords, StatusIsWrittenInByteOrderAndStatesAreLowerCase) {
  const CredentialStatus status{.provider_id = "tarn-cloud", .state = CredentialState::unavailable};
  EXPECT_EQ(dj::to_value(status).dump(), R"({"provider_id":"tarn-cloud","state":"unavailable"})");
  const std::pair<CredentialState, const char*> spellings[] = {{CredentialState::stored, "stored"},
                                                               {CredentialState::missing, "missing"},
                                                               {CredentialState::locked, "locked"},
                                                               {CredentialState::unavailable, "unavailable"}};
  for (auto [state, text] : spellings) EXPECT_EQ(dj::to_value(state).get<std::string>(), text);
}

// Trimming comes first, then the checks for empty, too long and NUL apply to what is left. White
// space inside a key stays.
TEST(SecretRule, TrimsUnicodeWhiteSpaceAndCountsBytes) {
  struct Case {
    const char* what;
    std::string given;
    std::optional<std::string> kept;  // none: refused
  };
  const std::string three_byte = "\xE2\x82\xAC";  // U+20AC, 3 bytes
  std::string times_3000;
  // 3000 characters of 3 bytes are 9000 bytes, over the limit of 8192 although the character count
  // is below it. 2730 of them are 8190 bytes and fit.
  for (int i = 0; i < 3000; ++i) times_3000 += three_byte;
  const std::string k8192(8192, 'k');
  // In "inside kept" the literal is split before "b", which would otherwise be read as a further
  // digit of the \xA0 escape. The NUL rows pass a length, since a string built from the bare
  // literal would end at the NUL. A NUL at the end is refused, not trimmed. The row with 8192
  // bytes after trimming is given 8195 and accepted, so the limit applies to the trimmed key.
  const Case cases[] = {
      {"blank", " \t\r\n ", std::nullopt},
      {"empty", "", std::nullopt},
      {"only no-break spaces and a line separator", "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", std::nullopt},
      {"space, key, line break", " sk-or-v1-abc\n", "sk-or-v1-abc"},
      {"no-break space and ideographic space around", "\xC2\xA0sk\xE3\x80\x80", "sk"},
      {"inside kept",
       "\tsk a\xC2\xA0"
       "b ",
       "sk a\xC2\xA0"
       "b"},
      {"8192 bytes", k8192, k8192},
      {"8192 bytes after trimming", "  " + k8192 + "\n", k8192},
      {"8193 bytes", k8192 + "k", std::nullopt},
      {"3000 three-byte characters", times_3000, std::nullopt},
      {"2730 three-byte characters", times_3000.substr(0, 2730 * 3), times_3000.substr(0, 2730 * 3)},
      {"NUL inside", std::string("sk\0k", 4), std::nullopt},
      {"NUL at the end", std::string("sk\0", 3), std::nullopt},
      {"no prefix removed", "Bearer sk", "Bearer sk"},
      {"an ill-formed byte stops the trim", "\xFF sk \xFF", "\xFF sk \xFF"},
  };
  for (const Case& c : cases) {
    auto r = tarn_engine::credentials::checked_secret(c.given);
    if (!c.kept) {
      // Stops the test on a wrong success, because the lines below read an error that would not
      // exist.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::InvalidRequest) << c.what;
      EXPECT_EQ(r.error().retry_class, tarn_domain::protocol::RetryClass::NEVER) << c.what;
      // One message covers every refusal, a NUL included, so the text does not tell which rule
      // failed.
      EXPECT_EQ(r.error().message, "the key is empty or too long") << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, *c.kept) << c.what;
    }
  }
}

}  // namespace
}  // namespace records_test
