// The broker client against a loopback server: what a request carries, how
// each answer is classed, the 2 MiB bound, and the requests built on send
// (toolkit paging, tool listing, auth configs, links, accounts, execute).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/connectors/composio/client.hpp"
#include "tarn-engine/src/web/research_sources.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run.hpp"

namespace composio_client_test {
namespace {

namespace asio = boost::asio;
namespace composio = tarn_engine::connectors::composio;
using composio::BrokerError;
using nlohmann::json;
using tarn_test::HttpReply;
using tarn_test::HttpRequest;
using tarn_test::HttpServer;

// The largest body a client accepts: 2 * 1024 * 1024 bytes. The bound's test sends exactly this
// many and one more.
constexpr std::size_t MIB2 = 2'097'152;

// A `{}` body becomes JSON null here, so its text is `null`; the error cases use it where only the
// status matters.
HttpReply json_reply(const json& body, unsigned status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// A JSON string whose whole text is exactly `size` bytes.
std::string json_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

// Routes are keyed by the whole target, so a request whose path or query is built differently
// finds no route and gets a 404, which the client reports as NotOffered. A wrong encoding thus
// fails a test without a separate check of the URL.
class ComposioClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Answers by the request's target (path and query); a missing one is 404.
  std::map<std::string, std::function<HttpReply(const HttpRequest&)>> routes;
  // Declared after `routes`, because the handler reads that map through `this`: members are
  // destroyed in reverse order, so the server goes before the map does.
  HttpServer server{[this](const HttpRequest& r) {
    const auto it = routes.find(r.target);
    return it == routes.end() ? HttpReply{.status = 404} : it->second(r);
  }};

  // Bound to the fixture's `io`, so requests advance only while that context is run. Loopback HTTP
  // has to be allowed since the server under test listens there.
  tarn_engine::http::Client http_client() {
    tarn_engine::http::Settings settings;
    settings.allow_loopback_http = true;
    return std::move(*tarn_engine::http::Client::create(io.get_executor(), settings));
  }

  // `over` takes a ready HTTP client. The base ends in two slashes on purpose: they are stripped,
  // so `/things` is requested as `/api/v3.1/things`, and the routes in these tests rely on that.
  composio::Client client(std::string key = "ak_test") {
    auto c = composio::Client::over(std::move(key), server.url("/api/v3.1//"), http_client());
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // Setting a target again replaces its answer, which lets one test walk through many replies on
  // the same path. The reply is captured by value and given to every request.
  void answer(const std::string& target, HttpReply reply) {
    routes[target] = [reply](const HttpRequest&) { return reply; };
  }

  // Blocks until the answer is in. The client is a local that outlives the coroutine, because
  // `run_to_end` returns only after the send has finished.
  composio::Answer<json> send(const std::string& path, composio::Query query = {},
                              std::optional<json> body = std::nullopt, std::string method = "GET") {
    const auto c = client();
    return tarn_test::run_to_end(io, c.send(std::move(method), path, std::move(query), std::move(body)));
  }
};

TEST_F(ComposioClientTest, ARequestCarriesTheKeyTheQueryAndTheBody) {
  // The route is also the check of the query's encoding: a space becomes `+`, `~` becomes `%7E`
  // and `*` stays. The two bytes of the accented letter become `%C3%A9`, while `&` and `=` inside
  // a value become `%26` and `%3D`, so they cannot split it.
  answer("/api/v3.1/things?a=1+2%7E*&b=%C3%A9%26x%3Dy", json_reply({{"ok", true}}));
  const auto got = send("/things", {{"a", "1 2~*"}, {"b", "\xc3\xa9&x=y"}}, json{{"n", 1}}, "POST");
  ASSERT_TRUE(got) << static_cast<int>(got.error());
  EXPECT_EQ(*got, (json{{"ok", true}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("x-api-key"), "ak_test");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(json::parse(requests[0].body), (json{{"n", 1}}));
}

TEST_F(ComposioClientTest, ConstructionCleansTheKeyAndTheBase) {
  // Pasting a whole environment line works: the outer whitespace and the `COMPOSIO_API_KEY=` part
  // are dropped, leaving `ak_1`. No request is sent, so the host need not exist.
  auto made = composio::Client::over(" COMPOSIO_API_KEY=ak_1\n", "https://broker.example.com/api/v3.1///",
                                     http_client());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->key(), "ak_1");
  EXPECT_EQ(made->base(), "https://broker.example.com/api/v3.1");
  // Refused in turn: nothing at all, a name with no value after it, a space inside the key, and
  // bytes outside ASCII.
  for (const char* key : {"", "ONLY_NAME=", "ak with space", "ak_\xc3\xa9"}) {
    auto refused = composio::Client::over(key, "https://broker.example.com/api/v3.1", http_client());
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error(), BrokerError::NoKey) << key;
  }
}

TEST_F(ComposioClientTest, AnswersAreClassedByStatusAndBody) {
  struct Case {
    HttpReply reply;
    // Empty when the answer must be accepted.
    std::optional<BrokerError> kind;
  };
  // The status is judged before the body, so a 500 with an HTML page is Unreachable, while the
  // same sort of page under a 200 is Unexpected. The 200 nested arrays are valid JSON and are
  // refused for their depth. A 302 is not followed.
  const std::vector<Case> cases = {
      {json_reply({{"a", 1}}), std::nullopt},
      {{.status = 204}, std::nullopt},
      {{.status = 200, .body = ""}, std::nullopt},
      {{.status = 200, .body = "<html>not json</html>"}, BrokerError::Unexpected},
      {{.status = 200, .body = "{\"a\":1} trailing"}, BrokerError::Unexpected},
      {{.status = 200, .body = std::string(200, '[') + std::string(200, ']')}, BrokerError::Unexpected},
      {json_reply({}, 401), BrokerError::KeyRefused},
      {json_reply({}, 403), BrokerError::KeyRefused},
      {json_reply({}, 400), BrokerError::NotOffered},
      {json_reply({}, 404), BrokerError::NotOffered},
      {json_reply({}, 422), BrokerError::NotOffered},
      {{.status = 500, .body = "<html>"}, BrokerError::Unreachable},
      {{.status = 503}, BrokerError::Unreachable},
      {{.status = 302, .headers = {{"Location", "https://elsewhere.example.com/"}}},
       BrokerError::Unreachable},
      {{.status = 405}, BrokerError::Unreachable},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    answer("/api/v3.1/x", cases[i].reply);
    const auto got = send("/x");
    if (cases[i].kind) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *cases[i].kind);
    } else {
      ASSERT_TRUE(got) << static_cast<int>(got.error());
    }
  }
  // An empty body under a 200 is an answer too, and reads as JSON null.
  answer("/api/v3.1/x", {.status = 200});
  EXPECT_EQ(send("/x"), json());
}

TEST_F(ComposioClientTest, AnswersAreBoundedAtTwoMebibytes) {
  answer("/api/v3.1/exact", {.body = json_of_size(MIB2)});
  // Sent in chunks, so the bound has to hold for the bytes received.
  answer("/api/v3.1/one-more", {.chunks = {json_of_size(MIB2 + 1)}});
  // Only two bytes of body, but the declared length is one past the bound.
  answer("/api/v3.1/declared", {.body = "{}", .content_length = MIB2 + 1});
  // Spaces are legal before a JSON value, so parsing alone would never end this. 32 pieces of
  // 65,536 bytes make exactly 2 MiB, and the next one crosses the bound.
  answer("/api/v3.1/endless", {.forever = std::string(65'536, ' ')});
  // The bound outranks the status: a 500 is otherwise Unreachable, but an oversized one is
  // Unexpected.
  answer("/api/v3.1/error-page", {.status = 500, .chunks = {std::string(MIB2 + 1, 'e')}});
  const auto exact = send("/exact");
  ASSERT_TRUE(exact);
  // The body's size counts the two quotes, which the parsed string no longer has.
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), MIB2 - 2);
  for (const char* path : {"/one-more", "/declared", "/endless", "/error-page"}) {
    const auto got = send(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), BrokerError::Unexpected) << path;
  }
}

TEST_F(ComposioClientTest, AServerThatIsGoneIsUnreachable) {
  std::string url;
  {
    // Lives only for this block: the URL keeps the port after the server is destroyed, so the
    // connection fails.
    HttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    url = gone.url("/api");
  }
  auto c = composio::Client::over("ak", url, http_client());
  ASSERT_TRUE(c);
  const auto got = tarn_test::run_to_end(io, c->send("GET", "/toolkits", {}, std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), BrokerError::Unreachable);
}

// The base's host is checked before a client exists: a name the test profile
// maps to loopback or a private address is refused like a loopback address
// written out; nothing bypasses the check but the profile's own names.
TEST(ComposioClientCreate, TheBaseMustBeAPublicHttpsAddress) {
  namespace web = tarn_engine::agent::research_sources;
  // Other code reads the same profile, so it is put back at the end of the test.
  const web::WebProfile saved = web::profile();
  web::WebProfile p;
  p.test = true;
  // Naming `mixed.example.com` twice gives it two addresses, one public and one private; the
  // private one is enough to have the base refused.
  for (const char* spec :
       {"broker.example.com=93.184.216.34", "loop.example.com=127.0.0.1", "ten.example.com=10.0.0.1",
        "mixed.example.com=93.184.216.34", "mixed.example.com=192.168.1.1"})
    ASSERT_TRUE(web::add_resolve(p, spec)) << spec;
  web::use_profile(std::move(p));
  struct Case {
    std::string base;
    std::optional<BrokerError> kind;
  };
  const std::vector<Case> cases = {
      {"https://broker.example.com/api/v3.1/", std::nullopt},
      {"https://93.184.216.34/api/v3.1", std::nullopt},
      {"https://loop.example.com/api/v3.1", BrokerError::Unreachable},
      {"https://ten.example.com/api/v3.1", BrokerError::Unreachable},
      {"https://mixed.example.com/api/v3.1", BrokerError::Unreachable},
      {"https://unlisted.example.com/api/v3.1", BrokerError::Unreachable},
      {"https://127.0.0.1/api/v3.1", BrokerError::Unreachable},
      {"https://localhost/api/v3.1", BrokerError::Unreachable},
      {"https://10.0.0.1/api/v3.1", BrokerError::Unreachable},
      {"http://broker.example.com/api/v3.1", BrokerError::Unreachable},
      {"https://broker.example.com:8443/api/v3.1", BrokerError::Unreachable},
      {"https://user@broker.example.com/api/v3.1", BrokerError::Unreachable},
      {"broker.example.com/api", BrokerError::Unreachable},
  };
  // The made client's base, or the failure's kind.
  const auto create = [](std::string key, std::string base) {
    asio::io_context io;
    return tarn_test::run_to_end(io, [](std::string key, std::string base) -> asio::awaitable<std::string> {
      auto making = composio::Client::create(std::move(key), std::move(base));
      auto made = co_await std::move(making);
      co_return made ? made->base() : "kind " + std::to_string(static_cast<int>(made.error()));
    }(std::move(key), std::move(base)));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(create("ak_1", c.base),
              c.kind ? "kind " + std::to_string(static_cast<int>(*c.kind))
                     : "https://" + c.base.substr(8, c.base.find("/api") - 8) + "/api/v3.1");
  }
  // The key is checked first.
  EXPECT_EQ(create(" ", "https://127.0.0.1/"), "kind 0");
  web::use_profile(saved);
}

}  // namespace
}  // namespace composio_client_test
