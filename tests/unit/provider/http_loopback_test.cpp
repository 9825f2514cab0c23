// Plain http goes only to a loopback host, judged by the host curl will
// connect to: Boost.URL ends an IPv4 host at its fourth number and takes the
// rest of the name for a path, while curl connects to the whole name.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "tarn-engine/src/http/client.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"

namespace http_loopback_test {
namespace {

namespace asio = boost::asio;
using tarn_engine::http::Client;
using tarn_engine::http::ErrorKind;
using tarn_engine::http::Request;

asio::awaitable<std::optional<ErrorKind>> refusal(Client client, std::string url) {
  Request request;
  request.url = std::move(url);
  auto response = co_await client.send(std::move(request));
  if (response) co_return std::nullopt;
  co_return response.error().kind;
}

TEST(HttpLoopback, PlainHttpGoesOnlyToTheLoopbackHostCurlConnectsTo) {
  asio::io_context io;
  tarn_test::ScriptedProvider server(io.get_executor());
  server.on("/ok", tarn_test::Reply::text(200, "ok"));
  auto client = Client::create(io.get_executor(), {.user_agent = "test", .allow_loopback_http = true});
  ASSERT_TRUE(client);
  const std::string port = std::to_string(server.port());
  // curl reaches "*.localhost" on loopback by itself, so the name stays offline.
  EXPECT_EQ(tarn_test::run_async(io, refusal(*client, "http://127.0.0.1.x.localhost:" + port + "/ok")),
            ErrorKind::Refused);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(tarn_test::run_async(io, refusal(*client, "http://127.0.0.1:" + port + "/ok")), std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace http_loopback_test
