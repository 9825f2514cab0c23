// GCC 12 reports false array-bounds faults on std::string concatenation at -O2.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tarn-engine/src/http/error.hpp"

#include <gtest/gtest.h>

#include "tarn-engine/src/provider/cost.hpp"
#include "tarn-engine/src/provider/error.hpp"
#include "tarn-engine/src/provider/text.hpp"

namespace error_test {
namespace {

using tarn_engine::provider::classify;
using tarn_engine::provider::extract_message;
using tarn_engine::provider::ProviderError;
using Kind = ProviderError::Kind;

TEST(ProviderFailures, ClassifyByStatus) {
  const std::string body = R"({"error":{"message":"nope"}})";
  struct Case {
    std::uint16_t status;
    Kind kind;
  };
  // The body is the same for each row, so the status alone picks the kind. 599 is still Retryable
  // and 600 is not, which marks the upper end of the 5xx range; 204 and 301 are Refused like an
  // ordinary 4xx.
  for (auto [status, kind] : std::vector<Case>{{401, Kind::Unauthorized},
                                               {403, Kind::Unauthorized},
                                               {402, Kind::PaymentRequired},
                                               {408, Kind::Retryable},
                                               {429, Kind::Retryable},
                                               {500, Kind::Retryable},
                                               {599, Kind::Retryable},
                                               {600, Kind::Refused},
                                               {404, Kind::Refused},
                                               {400, Kind::Refused},
                                               {204, Kind::Refused},
                                               {301, Kind::Refused}}) {
    const auto e = classify(status, body);
    EXPECT_EQ(e.kind, kind) << status;
    // The detail joins the status and the extracted message, so 404 with this body gives "404:
    // nope".
    EXPECT_EQ(e.detail, std::to_string(status) + ": nope");
  }
  // display puts that detail in parentheses behind a sentence chosen by the kind. The 402 body has
  // its message at the top level, so this also covers the second place a message is looked for.
  EXPECT_EQ(classify(401, R"({"error":{"message":"Invalid key."}})").display(),
            "the provider refused the API key (401: Invalid key.)");
  EXPECT_EQ(classify(402, R"({"message":"top up"})").display(),
            "the provider cannot fund this request (402: top up)");
}

TEST(ProviderFailures, DailyLimitOnlyFor429) {
  // The message says nothing about a day, so only the code can mark the limit here. The same body
  // under 500 stays Retryable, because the daily limit is looked for under 429 alone.
  const std::string coded = R"({"error":{"code":"daily_model_limit","message":"slow down"}})";
  EXPECT_EQ(classify(429, coded).kind, Kind::DailyLimit);
  EXPECT_EQ(classify(429, coded).display(), "daily model limit reached: 429: slow down");
  EXPECT_EQ(classify(500, coded).kind, Kind::Retryable);
  // This body is plain text with no code, so its words decide, and their mixed case must not
  // matter.
  const std::string worded = "You have used all Model Calls TODAY; they reset at Midnight UTC.";
  EXPECT_EQ(classify(429, worded).kind, Kind::DailyLimit);
  // A code with another value does not end the search: the words in the message still count.
  EXPECT_EQ(classify(429, R"({"error":{"code":"other","message":"model calls today midnight utc"}})").kind,
            Kind::DailyLimit);
  // Part of the wording is not enough. Without the mention of midnight UTC, a 429 remains an
  // ordinary one that may be retried.
  EXPECT_EQ(classify(429, "model calls today").kind, Kind::Retryable);
}

TEST(ProviderFailures, ExtractMessage) {
  struct Case {
    std::string body;
    std::string message;
  };
  // A body without a usable message is shown as its own text, cut at 300 bytes. The ellipsis,
  // \xE2\x80\xA6 in UTF-8, is added only when something was cut off, so "short text" comes back as
  // it is.
  const std::string plain(1000, 'p');
  const std::string json_without_message = R"({"detail":")" + std::string(990, 'j') + R"("})";
  // The three bytes of the euro sign sit at offsets 299 to 301, across the cut at 300. The whole
  // character must go, leaving 299 bytes and the ellipsis, since keeping one byte of it would give
  // invalid UTF-8.
  const std::string straddling = std::string(299, 'a') + "\xE2\x82\xAC" + "tail";
  // An extracted message has a longer limit than a raw body: these 600 bytes are cut at 500, not
  // 300.
  const std::string long_message(600, 'm');
  // A raw value under metadata is added in parentheses after the message. A string is trimmed
  // first, other JSON is dumped (objects with sorted keys), and null or a blank string adds
  // nothing, so no empty parentheses appear. A message that is not a string, such as 7, is passed
  // over for the top-level one.
  const std::vector<Case> cases = {
      {R"({"error":{"message":"bad model"}})", "bad model"},
      {R"({"message":"top level"})", "top level"},
      {R"({"error":{"message":7},"message":"fallback"})", "fallback"},
      {plain, std::string(300, 'p') + "\xE2\x80\xA6"},
      {json_without_message, json_without_message.substr(0, 300) + "\xE2\x80\xA6"},
      {straddling, std::string(299, 'a') + "\xE2\x80\xA6"},
      {"short text", "short text"},
      {R"({"error":{"message":"up","metadata":{"raw":{"b":1,"a":[2]}}}})", R"(up ({"a":[2],"b":1}))"},
      {R"({"error":{"message":"up","metadata":{"raw":"  upstream said no \n"}}})", "up (upstream said no)"},
      {R"({"error":{"message":"up","metadata":{"raw":" \t "}}})", "up"},
      {R"({"error":{"message":"up","metadata":{"raw":null}}})", "up"},
      {R"({"error":{"message":"up","metadata":{"raw":12}}})", "up (12)"},
      {R"({"error":{"message":")" + long_message + R"("}})", std::string(500, 'm') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_message(c.body), c.message) << c.body;
}

TEST(ProviderFailures, DeeplyNestedBodiesAreText) {
  // Read with the nesting limit: an error body nested 100,000 deep is shown as text.
  const std::string deep = R"({"error":{"message":"m","metadata":{"raw":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}}}";
  // Had the body been parsed, the result would begin with the message "m". Getting the shortened
  // body instead shows that the parser gave up on the depth.
  EXPECT_EQ(extract_message(deep), tarn_engine::provider::text::shorten(deep, 300));
  const std::string limit = R"({"error":{"code":"daily_model_limit","x":)" + std::string(100'000, '[') +
                            std::string(100'000, ']') + "}}";
  // The code would match if the body could be read. It cannot, and the text "m" has none of the
  // words either, so the answer is false.
  EXPECT_FALSE(tarn_engine::provider::daily_limit(limit, "m"));
}

TEST(ProviderFailures, TransportAndConnectionLost) {
  using tarn_engine::http::Error;
  using tarn_engine::http::ErrorKind;
  using tarn_engine::provider::transport;
  // The text depends on the kind alone; the "x" carried by the error does not show.
  EXPECT_EQ(transport(Error{ErrorKind::Timeout, "x"}), "timed out");
  EXPECT_EQ(transport(Error{ErrorKind::Connect, "x"}), "could not connect");
  EXPECT_EQ(transport(Error{ErrorKind::Other, "x"}), "connection error");

  // A lost connection takes both a fitting kind, incomplete or retryable, and a text that matches
  // whole. "500: timed out" therefore fails, as it came with a status, and so does a refused
  // "timed out". Three of the texts are those transport returns, so the two must stay in step.
  EXPECT_TRUE(ProviderError::incomplete("no data from the provider for too long").connection_lost());
  EXPECT_TRUE(ProviderError::retryable("timed out").connection_lost());
  EXPECT_TRUE(ProviderError::retryable("could not connect").connection_lost());
  EXPECT_TRUE(ProviderError::incomplete("connection error").connection_lost());
  EXPECT_FALSE(ProviderError::refused("timed out").connection_lost());
  EXPECT_FALSE(ProviderError::retryable("500: timed out").connection_lost());
  EXPECT_FALSE(ProviderError::cancelled().connection_lost());
}

TEST(ProviderFailures, DisplayTexts) {
  // The first argument is the model that was asked for and the second the one that answered; the
  // sentence names them in the opposite order.
  EXPECT_EQ(ProviderError::model_mismatch("A", "B").display(), "the provider answered with B instead of A");
  EXPECT_EQ(ProviderError::cancelled().display(), "cancelled");
  EXPECT_EQ(ProviderError::incomplete("x").display(), "the model response was incomplete: x");
  EXPECT_EQ(ProviderError::retryable("x").display(), "provider temporarily unavailable: x");
  EXPECT_EQ(ProviderError::model_unavailable("x").display(), "model unavailable: x");
  EXPECT_EQ(ProviderError::refused("x").display(), "provider error: x");
}

}  // namespace
}  // namespace error_test
