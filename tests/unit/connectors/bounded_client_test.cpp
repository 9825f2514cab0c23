// The bounded Streamable HTTP client against a loopback server: what it
// refuses before sending, how each answer is classed, and the host
// transport's session id, protocol version and bounded event streams.
#include "tarn-engine/src/connectors/transport/bounded_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/connectors/transport/host_transport.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run.hpp"

namespace bounded_client_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarn_engine::connectors::transport::BoundedClient;
using tarn_engine::connectors::transport::Headers;
using tarn_engine::connectors::transport::into_host_transport;
using tarn_engine::connectors::transport::Posted;
using tarn_engine::connectors::transport::RemoteError;
using tarn_test::HttpReply;
using tarn_test::HttpRequest;
using tarn_test::HttpServer;

// 4 * 1,048,576 = 4,194,304 bytes, the largest answer body the client accepts: /exact asks for
// this size and passes, /one-more asks for one byte more and ends in Limit.
constexpr std::size_t MIB4 = 4u << 20;
// The id is the number 1, and the canned answers in route carry the same number. An answer with
// the string "1" does not count as a reply to it.
const json PING = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};

// The blank line ends the event; without it a reader would keep waiting for further data lines.
std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

HttpReply json_reply(std::string body) {
  return {.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Declared early because route hands /mcp to it, while its definition stands next to the session
// test that depends on it.
HttpReply session_route(const HttpRequest& r);

// Answers by the request's path.
HttpReply route(const HttpRequest& r) {
  const std::string& t = r.target;
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  if (t == "/401") return {.status = 401, .headers = {{"WWW-Authenticate", "Bearer realm=x"}}};
  if (t == "/500") return {.status = 500};
  if (t == "/202") return {.status = 202};
  // A parameter after the media type is accepted, but the type itself is matched by case, so the
  // /capitals answer below is refused although its body is the same.
  if (t == "/charset") return {.headers = {{"Content-Type", "application/json; charset=utf-8"}}, .body = ok};
  if (t == "/capitals") return {.headers = {{"Content-Type", "Application/JSON"}}, .body = ok};
  if (t == "/no-type") return {.body = ok};
  if (t == "/exact") return json_reply(tarn_test::padded_result("1", MIB4));
  // The oversized body goes out as a chunk with no content_length set, whereas /long-length
  // announces the same size and supplies no body. Together they cover a limit found while reading
  // and one found from the header.
  if (t == "/one-more")
    return {.headers = {{"Content-Type", "application/json"}},
            .chunks = {tarn_test::padded_result("1", MIB4 + 1)}};
  if (t == "/long-length")
    return {.headers = {{"Content-Type", "application/json"}}, .content_length = MIB4 + 1};
  if (t == "/rpc-error") return json_reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})");
  if (t == "/other-id") return json_reply(R"({"jsonrpc":"2.0","id":"1","result":{}})");
  if (t == "/garbage") return json_reply("not json");
  if (t == "/nested" || t == "/deep") {
    // Even 200,000 opening and closing brackets make a body of only about 400 KB, far below the
    // size limit, so /deep can fail for its nesting alone. A depth of 100 is still accepted.
    const std::size_t depth = t == "/deep" ? 200'000 : 100;
    return json_reply(R"({"jsonrpc":"2.0","id":1,"result":{"a":)" + std::string(depth, '[') +
                      std::string(depth, ']') + "}}");
  }
  if (t == "/long-sid")
    return {.headers = {{"Content-Type", "application/json"}, {"mcp-session-id", std::string(2049, 's')}},
            .body = ok};
  if (t == "/space-sid")
    return {.headers = {{"Content-Type", "application/json"}, {"mcp-session-id", "a b"}}, .body = ok};
  if (t == "/slow-head") return {.hold = true};
  // Sends valid notifications without end and no reply to the request's id, so nothing but the
  // client's own bound can finish the stream.
  if (t == "/endless")
    return {.headers = {{"Content-Type", "text/event-stream"}},
            .forever = sse(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})")};
  if (t == "/delete-405") return {.status = 405};
  if (t == "/delete-404") return {.status = 404};
  if (t == "/mcp") return session_route(r);
  return {.status = 404};
}

// Each test gets its own server and io context, so the request log starts empty and indexes into
// it count from the test's first request.
class BoundedClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  HttpServer server{route};

  // Builds a client for one path of the test server. The path picks the canned answer, and the 20
  // second default leaves the time limit out of play except where a test passes a short one.
  BoundedClient client(const std::string& path, Headers headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto c = BoundedClient::for_host(io.get_executor(), server.url(path), headers, timeout);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // Posts one message and waits for the outcome. Without an endpoint it uses the client's own URL,
  // the one address post accepts; passing another is how a test provokes that refusal.
  std::expected<Posted, RemoteError> post(const BoundedClient& c, const json& m,
                                          std::optional<std::string> sid = std::nullopt,
                                          std::optional<std::string> endpoint = std::nullopt,
                                          std::optional<std::string> authorization = std::nullopt,
                                          Headers extra = {}) {
    return tarn_test::run_to_end(
        io, c.post(m, endpoint.value_or(c.url()), std::move(sid), std::move(authorization), extra));
  }
};

TEST_F(BoundedClientTest, ForHostAndWithBearerRefuseWhatARequestCannotCarry) {
  // The error tells which part was refused: Address for the URL, Limit for too many headers,
  // Endpoint for a bad or reserved header. Spaces around the URL and a header name are tolerated,
  // and so is a tab inside a value. Both limits are tested on either side: 64 headers pass and 65
  // fail, a value of 2048 bytes passes and 2049 fails. The 64 headers share one name, so repeats
  // are not refused.
  struct Case {
    std::string url;
    Headers headers;
    std::optional<RemoteError> error;
  } cases[] = {
      {"  http://127.0.0.1:9/mcp ", {}, std::nullopt},
      {"https://example.test/mcp", {{" X-Team ", "a\tb"}}, std::nullopt},
      {"http://127.0.0.1:9/mcp#top", {}, RemoteError::Address},
      {"http://user:pw@127.0.0.1:9/mcp", {}, RemoteError::Address},
      {"ftp://127.0.0.1/mcp", {}, RemoteError::Address},
      {"http:///mcp", {}, RemoteError::Address},
      {"not a url", {}, RemoteError::Address},
      {"http://127.0.0.1:9/", Headers(65, {"x-a", "b"}), RemoteError::Limit},
      {"http://127.0.0.1:9/", Headers(64, {"x-a", "b"}), std::nullopt},
      {"http://127.0.0.1:9/", {{"Content-Type", "x"}}, RemoteError::Endpoint},
      {"http://127.0.0.1:9/", {{"MCP-Session-Id", "x"}}, RemoteError::Endpoint},
      {"http://127.0.0.1:9/", {{"bad name", "x"}}, RemoteError::Endpoint},
      {"http://127.0.0.1:9/", {{"x-a", "\x01"}}, RemoteError::Endpoint},
      {"http://127.0.0.1:9/", {{"x-a", std::string(2049, 'v')}}, RemoteError::Endpoint},
      {"http://127.0.0.1:9/", {{"x-a", std::string(2048, 'v')}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = BoundedClient::for_host(io.get_executor(), c.url, c.headers, std::chrono::seconds(1));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error(), *c.error) << c.url;
    } else {
      EXPECT_TRUE(got.has_value()) << c.url;
    }
  }
  // A token must be non-empty, free of spaces, plain ASCII and at most 8192 bytes. The refusal
  // comes from with_bearer itself, before there is a client that could send it.
  for (const std::string& token :
       {std::string(), std::string(8193, 't'), std::string("a b"), std::string("é")})
    EXPECT_EQ(BoundedClient::with_bearer(client("/"), token).error(), RemoteError::Endpoint) << token.size();
  EXPECT_TRUE(BoundedClient::with_bearer(client("/"), std::string(8192, 't')).has_value());
}

TEST_F(BoundedClientTest, RefusalsBeforeSendingSendNothing) {
  auto c = client("/charset");
  // Same server, other path: still refused, because the endpoint has to be the client's own URL.
  // An authorization value handed to a single post is refused with the same kind.
  EXPECT_EQ(post(c, PING, std::nullopt, server.url("/other")).error(), RemoteError::Endpoint);
  EXPECT_EQ(post(c, PING, std::nullopt, std::nullopt, "Bearer x").error(), RemoteError::Endpoint);
  json big = PING;
  // The 65,536 x's alone fill 64 KiB, and the JSON around them takes the message past that.
  big["params"] = {{"p", std::string(65'536, 'x')}};
  EXPECT_EQ(post(c, big).error(), RemoteError::Limit);
  EXPECT_EQ(post(c, PING, std::string(2049, 's')).error(), RemoteError::Protocol);
  EXPECT_EQ(post(c, PING, "a b").error(), RemoteError::Protocol);
  // Extra headers are limited to known names, and a known name does not excuse its value: an
  // mcp-method of 65 characters is refused too.
  EXPECT_EQ(post(c, PING, std::nullopt, std::nullopt, std::nullopt, {{"x-other", "1"}}).error(),
            RemoteError::Protocol);
  EXPECT_EQ(
      post(c, PING, std::nullopt, std::nullopt, std::nullopt, {{"mcp-method", std::string(65, 'm')}}).error(),
      RemoteError::Protocol);
  // Checked after the whole run of refusals, so a single request slipping through would show up
  // here.
  EXPECT_TRUE(server.requests().empty());
  // take hands over the recorded kind and clears it, which is why the second call finds nothing.
  // The kinds recorded were Endpoint twice, Limit, then Protocol.
  EXPECT_EQ(c.errors().take(), RemoteError::Protocol);  // the last kind wins
  EXPECT_EQ(c.errors().take(), std::nullopt);
}

TEST_F(BoundedClientTest, AnswersAreClassedByStatusTypeSizeAndId) {
  // A row without an error expects success, of kind Json unless it says otherwise; /202 has no
  // body to parse and counts as Accepted.
  struct Case {
    std::string path;
    std::optional<RemoteError> error;
    Posted::Kind kind = Posted::Kind::Json;
  } cases[] = {
      {"/401", RemoteError::AuthorizationRequired},
      {"/500", RemoteError::Transport},
      {"/202", std::nullopt, Posted::Kind::Accepted},
      {"/charset", std::nullopt},
      {"/capitals", RemoteError::Protocol},
      {"/no-type", RemoteError::Protocol},
      {"/exact", std::nullopt},
      {"/one-more", RemoteError::Limit},
      {"/long-length", RemoteError::Limit},
      {"/rpc-error", RemoteError::Protocol},
      {"/other-id", RemoteError::Protocol},
      {"/garbage", RemoteError::Protocol},
      {"/nested", std::nullopt},
      {"/deep", RemoteError::Protocol},
      {"/long-sid", RemoteError::Protocol},
      {"/space-sid", RemoteError::Protocol},
  };
  for (const auto& c : cases) {
    // A new client for each row keeps the recorded error of one answer from being taken for that
    // of the next.
    auto cl = client(c.path);
    auto got = post(cl, PING);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), *c.error) << c.path;
      EXPECT_EQ(cl.errors().take(), *c.error) << c.path;
    } else {
      // The streamed text is evaluated only when the assertion fails, so got.error() is not
      // touched while got holds a value.
      ASSERT_TRUE(got.has_value()) << c.path << " " << tarn_engine::connectors::transport::name(got.error());
      EXPECT_EQ(got->kind, c.kind) << c.path;
    }
  }
  // A head that never comes: the client's own time limit.
  auto slow = client("/slow-head", {}, std::chrono::milliseconds(200));
  EXPECT_EQ(post(slow, PING).error(), RemoteError::Transport);
  // The session's end: 405 is a server without deletion, 404 a failure.
  auto gone = client("/delete-405");
  // Ending a session on a server that does not support deletion counts as success, so a caller
  // need not treat 405 specially.
  EXPECT_TRUE(tarn_test::run_to_end(io, gone.delete_session(gone.url(), "s", std::nullopt, {})).has_value());
  auto missing = client("/delete-404");
  EXPECT_EQ(tarn_test::run_to_end(io, missing.delete_session(missing.url(), "s", std::nullopt, {})).error(),
            RemoteError::Transport);
}

TEST_F(BoundedClientTest, TheHeadersSentAreTheConfiguredOnesAndTheBearer) {
  // The configured header has to survive with_bearer, which returns a new client built from the
  // given one.
  auto c = BoundedClient::with_bearer(client("/charset", {{"X-Team", "blue"}}), "tok");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(post(*c, PING, "sid-1", std::nullopt, std::nullopt,
                   {{"mcp-method", "ping"}, {"mcp-protocol-version", "2025-11-25"}})
                  .has_value());
  // The server's log keys headers in lower case, so the configured X-Team is looked up as x-team.
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers.at("x-team"), "blue");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(seen.headers.at("mcp-session-id"), "sid-1");
  EXPECT_EQ(seen.headers.at("mcp-method"), "ping");
  EXPECT_EQ(seen.headers.at("mcp-protocol-version"), "2025-11-25");
  EXPECT_EQ(seen.headers.at("accept"), "application/json, text/event-stream");
  // Compared as parsed values, so the order of members in the sent text does not matter.
  EXPECT_EQ(json::parse(seen.body), PING);
}

TEST(PassingMessage, OnlyPingsAndNotificationsPass) {
  using tarn_engine::connectors::transport::passing_message;
  // A ping passes although it carries an id; any other method here needs the notifications/
  // prefix. Replies, which have no method, and text that is not JSON give false rather than an
  // exception.
  EXPECT_TRUE(passing_message(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
  EXPECT_TRUE(passing_message(R"({"jsonrpc":"2.0","method":"notifications/progress"})"));
  EXPECT_FALSE(passing_message(R"({"jsonrpc":"2.0","id":3,"method":"roots/list"})"));
  EXPECT_FALSE(passing_message(R"({"jsonrpc":"2.0","method":"other"})"));
  EXPECT_FALSE(passing_message(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_FALSE(passing_message("nope"));
}

// A small session: initialize answered as JSON with a session id, tools/list
// as an event stream with a notification first, anything else accepted.
HttpReply session_route(const HttpRequest& r) {
  // Has to come before the parse, since json::parse throws on an empty body.
  if (r.method == "DELETE") return {.status = 200};
  const json m = json::parse(r.body);
  const std::string method = m.value("method", "");
  // The id is echoed from the request so the client can match the answer. The session id and
  // protocol version given here are what the later requests must carry.
  if (method == "initialize")
    return {
        .headers = {{"Content-Type", "application/json"}, {"mcp-session-id", "s-1"}},
        .body = json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"protocolVersion", "2025-06-18"}}}})
                    .dump()};
  // Makes the reader skip a comment line, pass on a notification and join an event split over two
  // chunks. For id 1 the two data lines join with a newline into {"jsonrpc":"2.0", followed by
  // "id":1,"result":{"tools":[]}}, which is one JSON object because a newline between members is
  // allowed.
  if (method == "tools/list")
    return {
        .headers = {{"Content-Type", "text/event-stream"}},
        .chunks = {": comment\n", sse(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"),
                   "data: {\"jsonrpc\":\"2.0\",\n",
                   "data: \"id\":" + m["id"].dump() + ",\"result\":{\"tools\":[]}}\n\n"}};
  return {.status = 202};
}

TEST_F(BoundedClientTest, CarriesTheSessionIdAndVersionAndEndsTheSession) {
  auto t = into_host_transport(client("/mcp"));
  // The lambda captures by reference, so it and the transport must outlive the coroutine; both
  // stay in scope until run_to_end returns below.
  auto exchange = [&]() -> asio::awaitable<std::vector<json>> {
    std::vector<json> got;
    auto w = co_await t->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                               "\n");
    EXPECT_TRUE(w.has_value());
    auto first = co_await t->read();
    got.push_back(json::parse(*first));
    // One write with two newline-terminated messages. The transport posts them separately, which
    // is why the server ends up with four requests: initialize, the notification, tools/list and
    // the DELETE.
    w = co_await t->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                          "\n"
                          R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                          "\n");
    EXPECT_TRUE(w.has_value());
    // Three messages are expected: the initialize result, the streamed notification and the
    // tools/list result. A failed read leaves the loop early, and the size check after the run
    // then reports it.
    while (got.size() < 3) {
      auto more = co_await t->read();
      if (!more) break;
      std::string_view rest = *more;
      // A read may return several messages at once, so the text is cut at each newline. rest is
      // only a view into more and must not be used beyond this pass.
      for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
        got.push_back(json::parse(rest.substr(0, nl)));
        rest.remove_prefix(nl + 1);
      }
    }
    // Nothing is awaited here, yet closing is what sends the DELETE seen as the fourth request.
    t->close();
    co_return got;
  };
  auto got = tarn_test::run_to_end(io, exchange());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["method"], "notifications/message");
  EXPECT_EQ(got[2]["id"], 1);
  const auto seen = server.requests();
  // Fatal because the checks below index up to seen[3].
  ASSERT_EQ(seen.size(), 4u);
  // The first request cannot have a session id, as the server hands it out in the answer. From
  // then on it is sent along with the negotiated version, on the closing DELETE too.
  EXPECT_FALSE(seen[0].headers.contains("mcp-session-id"));
  EXPECT_EQ(seen[0].headers.at("mcp-method"), "initialize");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(seen[i].headers.at("mcp-session-id"), "s-1") << i;
    EXPECT_EQ(seen[i].headers.at("mcp-protocol-version"), "2025-06-18") << i;
  }
  EXPECT_EQ(seen[3].method, "DELETE");
}

TEST_F(BoundedClientTest, AnEndlessStreamEndsAtTheBoundWithLimit) {
  auto t = into_host_transport(client("/endless"));
  auto drain = [&]() -> asio::awaitable<std::size_t> {
    // The write succeeds even though the stream will fail later. That failure shows up as a read
    // that returns nothing, with the reason left in errors().
    auto w = co_await t->write(PING.dump() + "\n");
    EXPECT_TRUE(w.has_value());
    std::size_t bytes = 0;
    while (auto more = co_await t->read()) bytes += more->size();
    co_return bytes;
  };
  const std::size_t bytes = tarn_test::run_to_end(io, drain());
  // The bound covers what the host receives, so the endless stream cannot hand over more than 4
  // MiB before it is cut off.
  EXPECT_LE(bytes, MIB4);
  EXPECT_EQ(t->errors().take(), RemoteError::Limit);
}

}  // namespace
}  // namespace bounded_client_test
