// The classifier's pure functions: the baseline rules, reading the service's
// answer, the endpoint rule and the exact request body.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/jev/jev.hpp"

namespace verdict_test {
namespace {

using namespace std::chrono_literals;
using tarn_engine::jev::baseline_intent;
using tarn_engine::jev::IntentSignal;
using tarn_engine::jev::JevClient;
using tarn_engine::jev::JevError;
using tarn_engine::jev::parse_intent;

// Pairs of near-identical requests pin the exact words each rule looks for. "the login test fails
// after the upgrade" is a bugfix, yet "the tests fail after the upgrade" falls through to feature,
// so neither "fail" nor "tests" fires a rule by itself. Feature is the answer when nothing fires,
// the empty request included.
TEST(Baseline, FirstRuleThatFiresDecides) {
  // Two requests are written as two adjacent literals because a hex escape takes in every hex
  // digit that follows it: "\x9fe" would swallow the "e" of the word, and "\x9cB" the "B". Joining
  // the halves changes the bytes or fails to compile.
  const std::pair<std::string, std::string_view> cases[] = {
      {"why does the build fail?", "question"},
      {"should I fix the failing import?", "bugfix"},  // the question rule yields to "fix"
      {"add tests for the parser", "tests"},
      {"the login test fails after the upgrade", "bugfix"},
      {"rename the module", "refactor"},
      {"add dark mode", "feature"},
      {"the tests fail after the upgrade", "feature"},
      {"", "feature"},
      // Lower-cased first, trailing white space (Unicode too) ignored for the "?" rule.
      {"WHERE IS the config read", "question"},
      {"Why is this slow? \t\n", "question"},
      {"warum ist das langsam?\xe3\x80\x80", "question"},  // ideographic space
      {"EXPLAIN why the fix works", "bugfix"},
      {"RENAME the Stra\xc3\x9f"
       "e module",
       "refactor"},  // non-ASCII text takes the full lowering path
      {"\xc3\x9c"
       "BERSETZE: the parser CRASHES on empty input",
       "bugfix"},
      {"which files should change", "feature"},  // "should" stops the question rule; nothing else fires
      {"improve coverage of the lexer", "tests"},
      {"split the parser into two files", "refactor"},
      {"split", "feature"},  // "split " needs its space
      {"the counter is off by one", "bugfix"},
  };
  for (const auto& [request, label] : cases) EXPECT_EQ(baseline_intent(request), label) << request;
}

// The choice is the one part an answer must have, and it must match a known label exactly, case
// included. A confidence may be missing, but one that is there has to be a number from 0 to 1, or
// the whole answer is refused. Token counts are treated more gently: a bad one becomes 0 and the
// answer still stands.
TEST(ParseIntent, AnswersAndUnusableAnswers) {
  struct Case {
    std::string body;
    std::optional<IntentSignal> want;  // none: SCHEMA
  };
  // The wanted signal lists label, confidence, the noul of needs_run, model, input tokens and
  // output tokens. 9223372036854775807 is kept as INT64_MAX, while 9223372036854775808, one more,
  // gives 0. The row with 100,000 brackets is balanced JSON, so it tests depth and not syntax; a
  // reader that recursed without a limit could run out of stack there.
  const Case cases[] = {
      {R"({"answers":{"intent":{"choice":"bugfix","confidence":0.75},"needs_run":{"noul":1}},"model":"m-1",)"
       R"("usage":{"input_tokens":120,"output_tokens":7}})",
       IntentSignal{"bugfix", 0.75, 1.0, "m-1", 120, 7}},
      // Optional parts absent or null; a non-text model is the empty text.
      {R"({"answers":{"intent":{"choice":"question"}},"model":5,"usage":null})",
       IntentSignal{"question", std::nullopt, std::nullopt, "", 0, 0}},
      {R"({"answers":{"intent":{"choice":"tests","confidence":null},"needs_run":{"noul":0}}})",
       IntentSignal{"tests", std::nullopt, 0.0, "", 0, 0}},
      // Tokens: negative kept, past i64 or not an integer gives 0.
      {R"({"answers":{"intent":{"choice":"refactor","confidence":0}},)"
       R"("usage":{"input_tokens":-3,"output_tokens":9223372036854775808}})",
       IntentSignal{"refactor", 0.0, std::nullopt, "", -3, 0}},
      {R"({"answers":{"intent":{"choice":"feature"}},"usage":{"input_tokens":2.5,"output_tokens":"4"}})",
       IntentSignal{"feature", std::nullopt, std::nullopt, "", 0, 0}},
      {R"({"answers":{"intent":{"choice":"feature"}},"usage":{"input_tokens":9223372036854775807}})",
       IntentSignal{"feature", std::nullopt, std::nullopt, "", INT64_MAX, 0}},
      {"not json", std::nullopt},
      // Nested past the reader's limit: not an answer.
      {R"({"answers":{"intent":{"choice":"bugfix"}},"usage":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}",
       std::nullopt},
      {"[]", std::nullopt},
      {R"({"answers":{"intent":{"choice":"chore"}}})", std::nullopt},
      {R"({"answers":{"intent":{"choice":"Bugfix"}}})", std::nullopt},
      {R"({"answers":{"intent":{"choice":3}}})", std::nullopt},
      {R"({"answers":{"intent":{}}})", std::nullopt},
      {R"({"answers":{"intent":{"choice":"bugfix","confidence":1.5}}})", std::nullopt},
      {R"({"answers":{"intent":{"choice":"bugfix","confidence":-0.1}}})", std::nullopt},
      {R"({"answers":{"intent":{"choice":"bugfix","confidence":"0.9"}}})", std::nullopt},
      {R"({"answers":{"intent":{"choice":"bugfix"},"needs_run":{"noul":true}}})", std::nullopt},
      {R"({"answers":{"intent":{"choice":"bugfix"},"needs_run":{"noul":2}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_intent(c.body);
    if (c.want) {
      // Ends the test on failure, since the dereference that follows needs a value to be there.
      ASSERT_TRUE(got) << c.body;
      // Compares the whole signal, doubles included. The values used (0, 0.75 and 1) have exact
      // binary forms, so no tolerance is needed, and an absent confidence differs from a
      // confidence of 0.
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().outcome(), "SCHEMA");
    }
  }
}

// These texts are compared whole, so changing one changes what callers see. The HTTP form carries
// the status number, as in 503 giving HTTP_503.
TEST(JevErrorOutcome, Texts) {
  EXPECT_EQ(JevError::timeout().outcome(), "TIMEOUT");
  EXPECT_EQ(JevError::http(503).outcome(), "HTTP_503");
  EXPECT_EQ(JevError::transport().outcome(), "TRANSPORT");
  EXPECT_EQ(JevError::schema().outcome(), "SCHEMA");
}

TEST(JevClientCreate, HttpsOrPlainHttpOnExactlyTheTwoLoopbackNames) {
  // Nothing runs this context, so the test does no network work. It is declared ahead of the loop
  // so that it outlives every client made from its executor.
  boost::asio::io_context io;
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.corvane.app/v1/systemone", ""},
      {"HTTPS://api.corvane.app/v1/systemone", ""},
      {"http://127.0.0.1:8080/v1/systemone", ""},
      {"http://localhost/anything?x=1", ""},
      {"http://example.com/v1/systemone", "the JEV url must use https"},
      {"http://[::1]:8080/", "the JEV url must use https"},
      {"http://127.0.0.2/", "the JEV url must use https"},
      {"http://localhost.example.com/", "the JEV url must use https"},
      {"ftp://api.corvane.app/", "the JEV url must use https"},
      {"not a url", "invalid JEV url"},
      {"", "invalid JEV url"},
      {"/v1/systemone", "invalid JEV url"},
  };
  for (const auto& [url, error] : cases) {
    auto client = JevClient::create(io.get_executor(), url, 5s);
    // An empty error text in the table marks a URL that must be accepted.
    if (error.empty()) {
      ASSERT_TRUE(client) << url << ": " << client.error();
      // The URL is kept as it was given: the upper-case HTTPS row comes back in upper case.
      EXPECT_EQ(client->url(), url);
      EXPECT_EQ(client->timeout(), 5s);
    } else {
      ASSERT_FALSE(client) << url;
      EXPECT_EQ(client.error(), error) << url;
    }
  }
}

TEST(RequestBody, CompactWithSortedKeysAndTheRequestVerbatim) {
  // Keys are in byte order at each level, for example mode, questions, state at the top. Quotes
  // and the line break in the request are escaped, while é and ✓ stay as plain UTF-8.
  const std::string want =
      R"({"mode":"jev-latest","questions":{"intent":{"criteria":{)"
      R"("bugfix":"Fix incorrect existing behaviour","feature":"Add new behaviour or new code",)"
      R"("question":"Asks for information; no change to the code",)"
      R"("refactor":"Restructure code without changing behaviour","tests":"Write, fix or improve tests"},)"
      R"("instructions":"What kind of coding task is this request?","type":"choice"},)"
      R"("needs_run":{"criteria":{"false":"Reading and editing is enough",)"
      R"("true":"Running code or tests is needed to be sure"},)"
      R"("instructions":"Does doing this well require running code or tests?","type":"noul"}},)"
      R"("state":"fix \"it\"\n café ✓"})";
  auto body = tarn_engine::jev::request_body("fix \"it\"\n caf\u00e9 ✓");
  EXPECT_EQ(body, want);
  // Parsing the body again shows that the escaping loses nothing of the request.
  EXPECT_EQ(nlohmann::json::parse(body)["state"], "fix \"it\"\n caf\u00e9 ✓");
  // An empty request still sends a state member. Were it left out, the lookup would give null,
  // which does not equal the empty text.
  EXPECT_EQ(nlohmann::json::parse(tarn_engine::jev::request_body(""))["state"], "");
}

}  // namespace
}  // namespace verdict_test
