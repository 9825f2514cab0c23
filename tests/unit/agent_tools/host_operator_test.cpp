// The desktop operator client against a loopback endpoint: which
// configurations count as an operator, and what one request makes of each
// kind of answer (errors under any status, the 2 MiB bound declared or
// chunked, a closed port, a held answer, a redirect, hostile JSON).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tarn-engine/src/host_operator/connection.hpp"
#include "tarn-engine/src/host_operator/request.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/wait.hpp"

namespace host_operator_test {
namespace {

namespace op = tarn_engine::host_operator;
using nlohmann::json;
using namespace std::chrono_literals;

// A well-formed token of 64 hex digits, with digits, lower case and upper case mixed so that the
// usual requests cover all three.
const std::string TOKEN = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

// An empty optional removes the variable instead of setting it to "", because the tests treat an
// unset token and an empty one as separate cases. The change holds for the whole process.
void set(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// The client takes its address and token from the environment, so a test calls configure() first
// and post() after it. The settings are looked up again for each request, which lets one test
// switch endpoints or drop the configuration halfway.
class HostOperator : public ::testing::Test {
 protected:
  // Leaving out the token means the valid one, so configure(std::nullopt) removes the URL alone.
  void configure(std::optional<std::string> url, std::optional<std::string> token = TOKEN) {
    set("TARN_HOST_OPERATOR_URL", url);
    set("TARN_HOST_OPERATOR_TOKEN", token);
  }
  // The environment outlives the fixture, so both variables are removed even after a failed test;
  // otherwise the next one would inherit them.
  void TearDown() override { configure(std::nullopt, std::nullopt); }
  // The default limit is generous so that ordinary answers never run into it; the test of a held
  // answer passes a short one.
  op::Answer post(std::string path, json body, std::chrono::milliseconds timeout = 20s) {
    return tarn_test::run_async(io_, op::request(std::move(path), std::move(body), timeout));
  }
  boost::asio::io_context io_;
};

TEST_F(HostOperator, OnlyPlainHttpTo127WithAPortAndAWellFormedTokenIsAnOperator) {
  // Cut to 63 digits and given a final "g", this has the right length and one wrong character, so
  // only the check on the characters can refuse it.
  const std::string hex64(64, 'f');
  // An explicit port 80 is refused just like a missing port, and an empty query or fragment ("/?",
  // "/#") just like a path.
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:4567/", TOKEN, true},
      {"http://127.0.0.1:4567", TOKEN, true},
      {"http://127.0.0.1:4567/", std::string(64, 'A'), true},
      {"http://127.0.0.1:4567/", std::string(64, 'a'), true},
      {"https://127.0.0.1:4567/", TOKEN, false},
      {"http://localhost:4567/", TOKEN, false},
      {"http://[::1]:4567/", TOKEN, false},
      {"http://127.0.0.1/", TOKEN, false},
      {"http://127.0.0.1:80/", TOKEN, false},
      {"http://127.0.0.1:/", TOKEN, false},
      {"http://127.0.0.1:4567/x", TOKEN, false},
      {"http://127.0.0.1:4567/?", TOKEN, false},
      {"http://127.0.0.1:4567/#", TOKEN, false},
      {"http://me@127.0.0.1:4567/", TOKEN, false},
      {"127.0.0.1:4567", TOKEN, false},
      {std::nullopt, TOKEN, false},
      {"http://127.0.0.1:4567/", std::nullopt, false},
      {"http://127.0.0.1:4567/", "", false},
      {"http://127.0.0.1:4567/", std::string(63, 'a'), false},
      {"http://127.0.0.1:4567/", std::string(65, 'a'), false},
      {"http://127.0.0.1:4567/", hex64.substr(0, 63) + "g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(unset)") + " " + c.token.value_or("(unset)"));
    configure(c.url, c.token);
    auto found = op::connection();
    EXPECT_EQ(found.has_value(), c.accepted);
    if (found) {
      // The URL is kept as configured, with or without its final slash, so joining it to a path
      // has to cope with both forms.
      EXPECT_EQ(found->url, *c.url);
      EXPECT_EQ(found->port, 4567);
    }
  }
}

TEST_F(HostOperator, OneAuthenticatedPostWhateverTheFinalSlash) {
  tarn_test::HttpServer endpoint([](const tarn_test::HttpRequest&) {
    return tarn_test::HttpReply{200, {}, R"({"ok":true})"};
  });
  // The two URLs differ in the final slash only. Both must lead to the target "/status", neither
  // doubling the slash nor losing it.
  for (const std::string& url : {endpoint.url("/"), endpoint.url("")}) {
    configure(url);
    auto answer = post("/status", {{"task", "t1"}, {"b", json::array({1, 2})}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"ok", true}}));
  }
  const auto seen = endpoint.requests();
  // Two posts and two requests: nothing is sent twice and no probe goes ahead of the real request.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/status");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // nlohmann::json keeps object keys sorted, so "b" comes before "task" although the test wrote
    // them the other way round. That makes an exact comparison of the text possible.
    EXPECT_EQ(r.body, R"({"b":[1,2],"task":"t1"})");
  }
  // The token is still set here, so a missing URL is enough to count as not configured, and the
  // live endpoint is not used.
  configure(std::nullopt);
  EXPECT_EQ(post("/status", json::object()).error(), op::NOT_CONFIGURED);
  // "/shell" gets a far longer limit than the other paths.
  EXPECT_EQ(op::timeout_for("/shell"), 300s);
  for (const char* path : {"/action", "/status", "/image"}) EXPECT_EQ(op::timeout_for(path), 70s) << path;
}

TEST_F(HostOperator, EachKindOfAnswerHasItsOutcome) {
  constexpr std::size_t LIMIT = 2'097'152;
  // A JSON string of exactly n bytes.
  auto sized = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  // Pieces of 64 KiB: the limit makes exactly 32 chunks, and one byte more makes a 33rd chunk of a
  // single byte. The excess thus shows only at the very end of the body.
  auto in_chunks = [](const std::string& body) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += 65'536) chunks.push_back(body.substr(at, 65'536));
    return chunks;
  };
  // Balanced brackets, 200,000 bytes in all and far below the size limit, so a refusal can only be
  // due to the depth.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    const char* name;
    tarn_test::HttpReply reply;
    std::optional<json> value;  // the answer, or none for a failure
    std::string failure;
  };
  // Only a string under "error" turns an answer into a failure with that text. With null or 3
  // there, the object comes back as an ordinary value.
  std::vector<Case> cases = {
      {"error under 200", {200, {}, R"({"error":"Access is off","x":1})"}, std::nullopt, "Access is off"},
      {"error under 500", {500, {}, R"({"error":"Not now"})"}, std::nullopt, "Not now"},
      {"empty array", {200, {}, " [] "}, json::array(), ""},
      {"null error", {200, {}, R"({"error":null})"}, json({{"error", nullptr}}), ""},
      {"numeric error", {200, {}, R"({"error":3})"}, json({{"error", 3}}), ""},
      {"exactly 2 MiB", {200, {}, sized(LIMIT)}, json(std::string(LIMIT - 2, 'x')), ""},
      {"2 MiB and one declared", {200, {}, sized(LIMIT + 1)}, std::nullopt, std::string(op::TOO_LARGE)},
      {"exactly 2 MiB chunked",
       {200, {}, "", in_chunks(sized(LIMIT))},
       json(std::string(LIMIT - 2, 'x')),
       ""},
      {"2 MiB and one chunked",
       {200, {}, "", in_chunks(sized(LIMIT + 1))},
       std::nullopt,
       std::string(op::TOO_LARGE)},
      {"endless", {200, {}, "", {}, std::string(4096, ' ')}, std::nullopt, std::string(op::TOO_LARGE)},
      {"cut short",
       {200, {}, R"({"a":)", {}, std::nullopt, false, 100},
       std::nullopt,
       std::string(op::READ_FAILED)},
      {"garbage", {200, {}, "<html>no</html>"}, std::nullopt, std::string(op::INVALID)},
      {"nested 100,000 deep", {200, {}, deep}, std::nullopt, std::string(op::INVALID)},
      {"redirect", {302, {{"Location", "/elsewhere"}}, ""}, std::nullopt, std::string(op::INVALID)},
  };
  // The handler reads this index by reference to choose its reply. Each post finishes before the
  // index moves on, so reply and case stay in step.
  std::size_t at = 0;
  tarn_test::HttpServer endpoint([&](const tarn_test::HttpRequest&) { return cases[at].reply; });
  configure(endpoint.url("/"));
  for (at = 0; at < cases.size(); ++at) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.name);
    auto answer = post("/action", {{"task", "t"}});
    if (c.value) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *c.value);
    } else {
      // The message is cut to 200 characters because an unexpected answer here could be 2 MiB
      // long.
      ASSERT_FALSE(answer) << answer->dump().substr(0, 200);
      EXPECT_EQ(answer.error(), c.failure);
    }
  }
  // One request per case: the redirect's target was never asked for.
  const auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (const auto& r : seen) EXPECT_EQ(r.target, "/action");
}

TEST_F(HostOperator, AClosedPortAndAHeldAnswerAreUnavailable) {
  std::uint16_t closed = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number known to have nothing listening on it.
    boost::asio::ip::tcp::acceptor a(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  configure("http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_EQ(post("/status", json::object()).error(), op::UNAVAILABLE);

  // The limit covers the whole exchange: no head in time is the same failure.
  tarn_test::HttpServer endpoint([](const tarn_test::HttpRequest&) {
    // The held reply keeps the connection open without an answer, so only the client's own time
    // limit can end the request.
    tarn_test::HttpReply r;
    r.hold = true;
    return r;
  });
  configure(endpoint.url("/"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/shell", json::object(), 300ms).error(), op::UNAVAILABLE);
  // Ten seconds leaves ample room for a slow machine, yet lies below the 20 s default and the 300
  // s of "/shell", so passing shows that the 300 ms argument was the limit in force.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The connection is closed with the failure.
  EXPECT_TRUE(tarn_test::wait_until([&] { return endpoint.holds_ended() == 1; }));
}

}  // namespace
}  // namespace host_operator_test
