// Reading a body that arrives faster than it is read: the transfer pauses at
// its queue limit and resumes as the reader catches up, whether the reader
// takes one chunk at a time or everything already queued.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn-engine/src/http/bounded_body.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"

namespace http_body_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarn_engine::http::Client;
using tarn_engine::http::Request;

// 3 MiB that differ at every offset, so a chunk lost, repeated or reordered shows.
std::string big_body() {
  std::string body;
  body.reserve(3u << 20);
  for (std::uint32_t i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  return body;
}

asio::awaitable<std::string> read_all(Client client, std::string url, bool take_ready) {
  Request request;
  request.url = std::move(url);
  auto response = co_await client.send(std::move(request));
  EXPECT_TRUE(response);
  if (!response) co_return std::string();
  // Let the body pile up past the queue limit before reading any of it.
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  co_await timer.async_wait(asio::use_awaitable);
  std::string out;
  while (true) {
    if (take_ready) {
      if (auto ready = response->take_ready()) {
        out += *ready;
        continue;
      }
    }
    auto chunk = co_await response->next_chunk();
    EXPECT_TRUE(chunk);
    if (!chunk || !*chunk) break;
    out += **chunk;
  }
  co_return out;
}

// The body served at /big on loopback, and a client for it.
struct Served {
  asio::io_context io;
  tarn_test::ScriptedProvider server{io.get_executor()};
  const std::string body = big_body();
  std::expected<Client, std::string> client =
      Client::create(io.get_executor(), {.user_agent = "test", .allow_loopback_http = true});
  Served() { server.on("/big", tarn_test::Reply::text(200, body)); }
  std::string url() const { return server.base_url() + "/big"; }
};

TEST(HttpBody, FastBodyIsReadWholeThroughPauses) {
  Served s;
  ASSERT_TRUE(s.client);
  for (const bool take_ready : {false, true}) {
    const std::string got = tarn_test::run_async(s.io, read_all(*s.client, s.url(), take_ready));
    ASSERT_EQ(got.size(), s.body.size()) << "take_ready " << take_ready;
    EXPECT_TRUE(got == s.body) << "take_ready " << take_ready;
  }
}

// A body read whole under a limit, in the many chunks a large answer comes
// in: read exactly at the limit, refused a byte below it.
TEST(HttpBody, BoundedBodyIsWholeAtItsLimitAndRefusedBelow) {
  Served s;
  ASSERT_TRUE(s.client);
  for (const std::size_t limit : {s.body.size(), s.body.size() - 1}) {
    auto read =
        [](Client client, std::string url,
           std::size_t limit) -> asio::awaitable<std::expected<std::string, tarn_engine::http::BodyError>> {
      Request request;
      request.url = std::move(url);
      auto response = co_await client.send(std::move(request));
      EXPECT_TRUE(response);
      if (!response) co_return std::string();
      co_return co_await tarn_engine::http::read_bounded_body(*response, limit);
    };
    const auto got = tarn_test::run_async(s.io, read(*s.client, s.url(), limit));
    if (limit == s.body.size()) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == s.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().too_large);
    }
  }
}

}  // namespace
}  // namespace http_body_test
