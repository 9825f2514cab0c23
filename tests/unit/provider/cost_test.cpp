/*
 * Tables of literal inputs pin down how a reported cost travels from a raw payload to a whole
 * number of micros. raw_cost_decimal lifts the cost out of the payload as text, and charged_micros
 * turns such text into micros. The two are tested apart, so the quotes that the first keeps around
 * a string are what the second refuses. A last test checks the error that limit builds.
 */
#include "tarn-engine/src/provider/cost.hpp"

#include <gtest/gtest.h>

#include "tarn-engine/src/provider/spend.hpp"

namespace cost_test {
namespace {

using tarn_engine::provider::raw_cost_decimal;
using tarn_engine::spend::charged_micros;

TEST(Spend, ChargedMicros) {
  struct Case {
    std::string cost;
    std::optional<std::int64_t> micros;
  };
  // A cost is scaled by 1'000'000 and a remainder rounds up: 0.0000001 is 0.1 micros and gives 1,
  // as does 1e-40. 9223372036854.775807 lands exactly on INT64_MAX; one micro more gives nullopt
  // instead of wrapping.
  const std::vector<Case> cases = {
      {"0.000123", 123},
      {"0.0000001", 1},
      {"1.5e-4", 150},
      {"2E-7", 1},
      {"1e-40", 1},
      {"0", 0},
      {"0.0", 0},
      {"0e5", 0},
      {"0e", 0},  // zero costs nothing whatever its exponent
      {"12", 12'000'000},
      {"+0.5", 500'000},
      {".5", 500'000},
      {"-0.1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1e-", std::nullopt},
      {"9223372036854.775808", std::nullopt},
      {"9223372036854.775807", INT64_MAX},
      {std::string(257, '1'), std::nullopt},
      {"\"0.5\"", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e2147483647", std::nullopt},
      {"1e99999999999", std::nullopt},
      {"5e-3", 5000},
      {"123456789012345678901234567890123456789012", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(charged_micros(std::optional<std::string>(c.cost), false), c.micros) << c.cost;
  // The flag matters only when there is no cost text: true gives 0, false gives nullopt. A cost
  // that is present wins, so 0.000002 is still 2.
  EXPECT_EQ(charged_micros(std::optional<std::string>(), true), 0);
  EXPECT_EQ(charged_micros(std::optional<std::string>(), false), std::nullopt);
  EXPECT_EQ(charged_micros(std::optional<std::string>("0.000002"), true), 2);
}

TEST(Spend, RawCostDecimal) {
  struct Case {
    std::string payload;
    std::optional<std::string> cost;
  };
  // The text comes back as written, exponent and quotes included. A repeated cost or usage is
  // ambiguous and gives nullopt, while the repeated "a" does no harm. An array is read by
  // position, so [3] yields 3.
  const std::vector<Case> cases = {
      {R"({"usage":{"cost":0.000123}})", "0.000123"},
      {R"({"id":"x","usage":{"prompt_tokens":3,"cost": 1.5e-4 },"model":"m"})", "1.5e-4"},
      {R"({"usage":{"cost":"0.5"}})", "\"0.5\""},
      {R"({"usage":{"cost":null}})", std::nullopt},
      {R"({"usage":{"tokens":1}})", std::nullopt},
      {R"({"usage":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([{"cost":2}])", "2"},
      {R"({"usage":[3]})", "3"},
      {R"({"usage":{"cost":1,"cost":2}})", std::nullopt},
      {R"({"usage":{"cost":1},"usage":{"cost":2}})", std::nullopt},
      {R"({"a":1,"a":2,"usage":{"cost":4}})", "4"},
      {R"({"usage":{"cost":1}} x)", std::nullopt},
      {R"({"usage":{"cost":01}})", std::nullopt},
      {R"({"usage":7})", std::nullopt},
      {R"({"us\u0061ge":{"cost":9}})", "9"},
      {R"({"usage":{"cost":")" + std::string(300, '1') + R"("}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_cost_decimal(c.payload), c.cost) << c.payload;
}

TEST(Spend, LimitError) {
  const auto e = tarn_engine::spend::limit("no");
  EXPECT_EQ(e.code, tarn_domain::protocol::ErrorCode::LimitExceeded);
  EXPECT_EQ(e.retry_class, tarn_domain::protocol::RetryClass::USER_ACTION);
  EXPECT_EQ(e.message, "no");
}

}  // namespace
}  // namespace cost_test
