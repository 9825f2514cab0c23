// Catalog checks and web answers against the scripted provider, and the pure
// reading of web-search answers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarn-engine/src/provider/catalog.hpp"
#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/provider/web.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"

namespace catalog_web_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tarn_engine::provider::Client;
using tarn_engine::provider::Limits;
using tarn_engine::provider::ModelCheck;
using tarn_engine::provider::ModelReasoning;
using tarn_engine::provider::ProviderError;
using tarn_engine::provider::ReasoningCatalog;
using tarn_engine::provider::WebSource;
using tarn_engine::provider::catalog::CatalogCache;
using tarn_test::Reply;

// The four rows make two catalog entries. The number 3 among the efforts is skipped, "yes" is not
// a boolean and reads as false, a model without reasoning is left out, and the repeated id adds
// nothing new.
const char* listing = R"({"data":[
  {"id":"a/one","reasoning":{"supported_efforts":["low",3,"high"],"mandatory":"yes"}},
  {"id":"a/two","reasoning":{"supported_efforts":["medium"],"default_effort":"medium","mandatory":true}},
  {"id":"a/none"},
  {"id":"a/one","reasoning":{"supported_efforts":["low","high"],"mandatory":"yes"}}]})";

// This coroutine and the three below take their strings by value, so the text lives in the
// coroutine frame across the await. The cache and client are references and must outlive the run.
asio::awaitable<std::shared_ptr<const ReasoningCatalog>> lookup(CatalogCache& cache, const Client& client,
                                                                std::string key) {
  co_return co_await cache.get(client, key);
}
asio::awaitable<std::expected<ModelCheck, ProviderError>> verify(const Client& c, std::string model) {
  co_return co_await c.verify_model("k", model);
}
asio::awaitable<std::expected<std::optional<std::uint64_t>, ProviderError>> max_out(const Client& c,
                                                                                    std::string model) {
  co_return co_await c.max_output("k", model);
}
// The links are rewritten in place, so the coroutine works on its own copy and returns it, leaving
// the caller's list for comparison. The predicate picks links by prefix, which lets the local test
// server act as the redirector.
asio::awaitable<std::vector<WebSource>> resolve(const Client& c, std::vector<WebSource> sources,
                                                std::string prefix) {
  auto pred = [prefix](std::string_view url) { return url.starts_with(prefix); };
  co_await c.resolve_redirects_of(sources, pred);
  co_return sources;
}

class Catalog : public ::testing::Test {
 protected:
  // The limits are short so that the timeout cases end quickly. The base URL ends in "/api", which
  // is why the scripted catalog paths start with it.
  Client client() {
    Limits l;
    l.body_chunk = 300ms;
    l.redirect = 400ms;
    return *Client::create(io.get_executor(), server.base_url() + "/api", l);
  }
  // Declared before the server, which takes its executor. Members are destroyed in reverse order,
  // so the context also outlives the server.
  asio::io_context io;
  tarn_test::ScriptedProvider server{io.get_executor()};
};

TEST_F(Catalog, CacheFetchesOncePerKeyAndRemembersFailures) {
  auto now = std::chrono::steady_clock::now();
  CatalogCache::Options options;
  options.wait = 300ms;
  // The cache reads its time from this variable, so the test can move through its windows without
  // sleeping.
  options.now = [&now] { return now; };
  CatalogCache cache(options);
  const Client c = client();
  // The replies are used up in order, one for each request: a listing, a failure, then a listing
  // without "data".
  server.on("/api/models", std::vector<Reply>{Reply::json(200, listing), Reply::json(500, "{}"),
                                              Reply::json(200, R"({"other":1})")});

  auto first = tarn_test::run_async(io, lookup(cache, c, "k1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at("a/one"), (ModelReasoning{{"low", "high"}, std::nullopt, false}));
  EXPECT_EQ(first->at("a/two"), (ModelReasoning{{"medium"}, "medium", true}));
  EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer k1");
  // Comparing shared pointers compares addresses, so the second lookup must return the very same
  // catalog object, and the request count stays at 1.
  EXPECT_EQ(tarn_test::run_async(io, lookup(cache, c, "k1")), first);
  EXPECT_EQ(server.count("/api/models"), 1u);

  // A new key replaces the entry; this fetch fails and is remembered for 5 s.
  EXPECT_EQ(tarn_test::run_async(io, lookup(cache, c, "k2")), nullptr);
  // Four seconds after the failure is still inside its window, so no request goes out. Two more
  // make six, and the next lookup fetches again.
  now += 4s;
  EXPECT_EQ(tarn_test::run_async(io, lookup(cache, c, "k2")), nullptr);
  EXPECT_EQ(server.count("/api/models"), 2u);
  now += 2s;
  auto empty = tarn_test::run_async(io, lookup(cache, c, "k2"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());  // a listing without "data" is an empty catalog, cached like any other
  EXPECT_EQ(server.count("/api/models"), 3u);
  // One second short of an hour after the successful fetch, the same object is still served,
  // although a failure was dropped after seconds.
  now += 3599s;
  EXPECT_EQ(tarn_test::run_async(io, lookup(cache, c, "k2")), empty);
  EXPECT_EQ(server.count("/api/models"), 3u);
}

TEST_F(Catalog, SlowCatalogGivesUpAtTheLimit) {
  CatalogCache::Options options;
  options.wait = 200ms;
  CatalogCache cache(options);
  const Client c = client();
  Reply slow = Reply::json(200, listing);
  slow.header_delay = 2s;
  // The second reply would succeed, so a null result from the second lookup can come just from the
  // remembered failure.
  server.on("/api/models", std::vector<Reply>{slow, Reply::json(200, listing)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(tarn_test::run_async(io, lookup(cache, c, "k")), nullptr);
  // The bound lies well under the 2 s header delay, so the lookup cannot have waited for the
  // reply. It also leaves slack over the 200 ms limit for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // Remembered as a failure: no second request within its window.
  EXPECT_EQ(tarn_test::run_async(io, lookup(cache, c, "k")), nullptr);
  EXPECT_EQ(server.count("/api/models"), 1u);
}

TEST_F(Catalog, VerifyModelAndMaxOutput) {
  const Client c = client();
  // The endpoints differ on purpose. The last one has the largest context and the smallest output
  // limit but lists no tools, so it must not affect either result; the negative context length is
  // ignored too.
  server.on("/api/models/anthropic/claude-x/endpoints", Reply::json(200, R"({"data":{"endpoints":[
      {"supported_parameters":["tools","reasoning"],"context_length":200000,"max_completion_tokens":64000},
      {"supported_parameters":["tools"],"context_length":1000000,"max_completion_tokens":32000},
      {"supported_parameters":["tools"],"context_length":-5},
      {"context_length":2000000,"max_completion_tokens":1}]}})"));
  server.on("/api/models/r/all/endpoints", Reply::json(200, R"({"data":{"endpoints":[
      {"supported_parameters":["tools","reasoning"]}]}})"));
  server.on("/api/models/no/tools/endpoints",
            Reply::json(200, R"({"data":{"endpoints":[{"supported_parameters":["reasoning"]}]}})"));
  server.on("/api/models/bad/json/endpoints", Reply::json(200, "{"));
  server.on("/api/models/gone/x/endpoints", Reply::json(404, "{}"));
  server.on("/api/models/down/x/endpoints", Reply::json(503, R"({"error":{"message":"later"}})"));

  // One endpoint with tools lacks reasoning, so the flag is false. The context is the largest
  // among endpoints with tools: 1,000,000 out of 200,000 and 1,000,000.
  EXPECT_EQ(*tarn_test::run_async(io, verify(c, "anthropic/claude-x")), (ModelCheck{false, 1000000}));
  EXPECT_EQ(*tarn_test::run_async(io, verify(c, "r/all")), (ModelCheck{true, std::nullopt}));
  EXPECT_EQ(tarn_test::run_async(io, verify(c, "no/tools")).error(),
            ProviderError::model_unavailable("no/tools has no endpoint with tool calls"));
  // A 200 reply with broken JSON is a refusal, not something to try again.
  EXPECT_EQ(tarn_test::run_async(io, verify(c, "bad/json")).error(),
            ProviderError::refused("unreadable model list"));
  EXPECT_EQ(tarn_test::run_async(io, verify(c, "gone/x")).error(),
            ProviderError::model_unavailable("gone/x is not offered (404)"));
  // A 503 can be retried, and the message from the reply's error object follows the status code.
  EXPECT_EQ(tarn_test::run_async(io, verify(c, "down/x")).error(), ProviderError::retryable("503: later"));

  // The output limit is the smallest among endpoints with tools, here 32,000 out of 64,000 and
  // 32,000, so that it holds whichever of them serves the call.
  EXPECT_EQ(*tarn_test::run_async(io, max_out(c, "anthropic/claude-x")), 32000u);
  // A model without tool calls is an error for the model check but just an unknown limit here.
  EXPECT_EQ(*tarn_test::run_async(io, max_out(c, "no/tools")), std::nullopt);
  // Here a 404 is not set apart.
  EXPECT_EQ(tarn_test::run_async(io, max_out(c, "gone/x")).error(), ProviderError::refused("404: {}"));
}

TEST_F(Catalog, RedirectLinksResolvedConcurrently) {
  const Client c = client();
  const std::string redirector = server.base_url() + "/r/";
  auto redirect_to = [](std::string location, std::chrono::milliseconds delay = 0ms) {
    Reply r = Reply::text(302, "");
    r.headers.emplace_back("location", std::move(location));
    r.header_delay = delay;
    return r;
  };
  server.on("/r/a", redirect_to("https://example.org/a", 250ms));
  server.on("/r/b", redirect_to("https://example.net/b?q=1", 250ms));
  server.on("/r/c", redirect_to("https://example.com/c", 250ms));
  // This target and the two after it are refused: one is not https, one leads back to the
  // redirector, and one is 2,120 characters long.
  server.on("/r/plain", redirect_to("http://example.org/insecure"));
  server.on("/r/loop", redirect_to(redirector + "a"));
  server.on("/r/long", redirect_to("https://example.org/" + std::string(2100, 'x')));
  server.on("/r/ok", Reply::text(200, "a page"));
  // Three seconds is far beyond the client's 400 ms redirect limit, so this lookup is given up.
  Reply never = redirect_to("https://example.org/late", 3s);
  server.on("/r/slow", never);

  std::vector<WebSource> sources;
  // The title starts out as the link itself, which makes it visible below whether resolving
  // touches more than the URL.
  for (std::string id : {"a", "b", "c", "plain", "loop", "long", "ok", "slow"}) {
    sources.push_back({redirector + id, redirector + id, ""});
  }
  sources.push_back({"t", "https://example.org/direct", ""});
  const auto started = std::chrono::steady_clock::now();
  const auto out = tarn_test::run_async(io, resolve(c, sources, redirector));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lookups run at once: about the slowest (the 400 ms limit), not their sum.
  EXPECT_LT(took, 1200ms);
  EXPECT_EQ(out[0].url, "https://example.org/a");
  EXPECT_EQ(out[1].url, "https://example.net/b?q=1");
  EXPECT_EQ(out[2].url, "https://example.com/c");
  // Positions 3 to 7 are plain, loop, long, ok and slow. A link that cannot be resolved keeps its
  // old URL and its place, and is not removed.
  for (std::size_t i = 3; i < 8; ++i) EXPECT_EQ(out[i].url, sources[i].url) << i;
  EXPECT_EQ(out[0].title, redirector + "a");  // titles are not revisited
  EXPECT_EQ(out[8].url, "https://example.org/direct");
  for (const auto& r : server.requests()) {
    // The links lead away from the provider, so the lookups must not carry the API key.
    EXPECT_EQ(r.headers.count("authorization"), 0u) << r.target;
    EXPECT_TRUE(r.target.starts_with("/r/")) << r.target;  // non-redirect links are never requested
  }
}

TEST(WebAnswer, SourcesDeduplicatedAndCut) {
  using tarn_engine::provider::is_redirector;
  using tarn_engine::provider::web_answer;
  // The two-byte character covers bytes 200 and 201, so a cut at 200 would split it. The expected
  // title keeps the 199 bytes before it and adds an ellipsis.
  const std::string long_title = std::string(199, 't') + "\xC3\xA9" + std::string(49, 'u');
  const std::string cited(1000, 'c');
  const json response = {
      {"choices",
       json::array({{{"message",
                      {{"content", "  The answer.\n"},
                       {"annotations",
                        json::array({
                            {{"url_citation",
                              {{"url", "https://a.example/1"}, {"title", " First "}, {"content", cited}}}},
                            {{"url_citation", {{"url", "https://a.example/1"}, {"title", "Again"}}}},
                            {{"url_citation", {{"url", "ftp://a.example/f"}}}},
                            {{"url_citation", {{"url", "/relative"}}}},
                            {{"url_citation", {{"url", "http://"}, {"title", "   "}, {"content", "   "}}}},
                            {{"url_citation", {{"url", "https://b.example/2"}, {"title", long_title}}}},
                            {{"type", "other"}},
                            7,
                        })}}}}})}};
  const auto answer = web_answer(response);
  EXPECT_EQ(answer.answer, "The answer.");
  ASSERT_EQ(answer.sources.size(), 3u);
  EXPECT_EQ(answer.sources[0].title, "First");
  // Unlike a title, a snippet is cut without an ellipsis: 1,000 bytes become the first 300.
  EXPECT_EQ(answer.sources[0].snippet, std::string(300, 'c'));
  EXPECT_EQ(answer.sources[1].url, "http://");
  // A blank title falls back to the URL, and a blank snippet becomes empty.
  EXPECT_EQ(answer.sources[1].title, "http://");
  EXPECT_EQ(answer.sources[1].snippet, "");
  EXPECT_EQ(answer.sources[2].title, std::string(199, 't') + "\xE2\x80\xA6");
  // An empty snippet is left out of the JSON altogether.
  EXPECT_EQ(tarn_domain::json::to_text(answer.sources[1]), R"({"title":"http://","url":"http://"})");
  EXPECT_TRUE(tarn_domain::json::to_text(answer).starts_with(
      R"({"answer":"The answer.","sources":[{"title":"First")"));

  // A missing or wrongly typed field gives an empty result, not an exception.
  EXPECT_EQ(web_answer(json::object()).sources.size(), 0u);
  EXPECT_EQ(web_answer(json::parse(R"({"choices":[{"message":{"content":5}}]})")).answer, "");

  EXPECT_TRUE(is_redirector("https://vertexaisearch.cloud.google.com/grounding-api-redirect/x"));
  EXPECT_FALSE(is_redirector("https://VERTEXAISEARCH.cloud.google.com/x"));
  EXPECT_FALSE(is_redirector("https://example.com/"));
}

}  // namespace
}  // namespace catalog_web_test
