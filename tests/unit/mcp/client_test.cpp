// The MCP client against a scripted peer over in-memory pipes: answers
// matched by id in any order, the server's own requests, cursor paging and
// its bounds, time-outs and cancellations told to the server, and hostile
// output (a line past the limit, lines that are not JSON-RPC, answers to ids
// never sent) ending the connection with why.
#include "tarn-engine/src/mcp/client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/sandbox/docker/attach_pipe.hpp"
#include "tests/support/run_async.hpp"

namespace client_test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using tarn_engine::mcp::client::Client;
using tarn_engine::mcp::client::Clock;
using tarn_engine::mcp::client::Error;
using tarn_engine::sandbox::docker::Pipe;
using namespace std::chrono_literals;

std::string line(const json& m) { return m.dump() + "\n"; }
json answer(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The server's side: every message the client sent, and what the script
// writes back for each (whole lines, in order).
class McpClient : public ::testing::Test {
 protected:
  using Script = std::function<std::vector<std::string>(const json& msg)>;

  std::shared_ptr<Client> start(Script script) {
    auto ex = io_.get_executor();
    auto to_server = std::make_shared<Pipe>(ex);
    auto to_client = std::make_shared<Pipe>(ex);
    asio::co_spawn(ex, serve(to_server, to_client, std::move(script), &seen_), asio::detached);
    auto reader = [to_client]() { return to_client->read(); };
    auto writer = [to_server](std::string bytes) -> asio::awaitable<std::expected<void, std::string>> {
      if (!co_await to_server->write(std::move(bytes))) co_return std::unexpected(std::string("gone"));
      co_return std::expected<void, std::string>{};
    };
    return Client::start(ex, reader, writer);
  }
  static asio::awaitable<void> serve(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, Script script,
                                     std::vector<json>* seen) {
    std::string buf;
    while (auto chunk = co_await in->read()) {
      buf += *chunk;
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        json m = json::parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        seen->push_back(m);
        for (auto& l : script(m)) co_await out->write(std::move(l));
      }
    }
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return tarn_test::run_async(io_, std::move(work));
  }
  // Runs until the peer has seen `n` messages.
  void until_seen(std::size_t n) {
    const auto limit = Clock::now() + 10s;
    while (seen_.size() < n && Clock::now() < limit) io_.run_one_for(20ms);
    ASSERT_GE(seen_.size(), n);
  }
  std::vector<json> seen(std::string_view method) const {
    std::vector<json> out;
    for (const auto& m : seen_)
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  Clock::time_point soon() const { return Clock::now() + 10s; }

  asio::io_context io_;
  std::vector<json> seen_;
};

TEST_F(McpClient, HandshakeAndAnswersMatchedByIdInAnyOrder) {
  std::optional<json> held;
  auto c = start([&](const json& m) -> std::vector<std::string> {
    const std::string method = m.value("method", "");
    if (method == "initialize") return {line(answer(m["id"], {{"protocolVersion", "2025-11-25"}}))};
    if (method == "first") {
      held = m;
      return {};
    }
    if (method == "second") return {line(answer(m["id"], "two")), line(answer((*held)["id"], "one"))};
    return {};
  });
  auto init = run(c->initialize({"tarn-core", "0.4.0"}, json::object(), soon()));
  ASSERT_TRUE(init) << init.error().text;
  auto both =
      run([](std::shared_ptr<Client> c, Clock::time_point d) -> asio::awaitable<std::pair<json, json>> {
        auto [a, b] = co_await (c->request("first", nullptr, d) && c->request("second", nullptr, d));
        co_return std::pair{a.value_or("failed"), b.value_or("failed")};
      }(c, soon()));
  EXPECT_EQ(both.first, "one");
  EXPECT_EQ(both.second, "two");
  const auto inits = seen("initialize");
  ASSERT_EQ(inits.size(), 1u);
  const json& params = inits[0]["params"];
  EXPECT_EQ(params["protocolVersion"], "2025-11-25");
  EXPECT_EQ(params["capabilities"], json::object());
  EXPECT_EQ(params["clientInfo"], json({{"name", "tarn-core"}, {"version", "0.4.0"}}));
  ASSERT_EQ(seen("notifications/initialized").size(), 1u);
  EXPECT_FALSE(seen("notifications/initialized")[0].contains("id"));
}

TEST_F(McpClient, ServerRequestsAnsweredPingAloneServed) {
  auto c = start([&](const json& m) -> std::vector<std::string> {
    if (m.value("method", "") != "initialize") return {};
    return {line({{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", "ping"}}),
            line({{"jsonrpc", "2.0"},
                  {"id", 7},
                  {"method", "sampling/createMessage"},
                  {"params", json::object()}}),
            line({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}}),
            line(answer(m["id"], json::object()))};
  });
  ASSERT_TRUE(run(c->initialize({"t", "1"}, json::object(), soon())));
  until_seen(4);  // initialize, the two answers, initialized
  std::map<json, json> answers;
  for (const auto& m : seen_)
    if (!m.contains("method")) answers[m["id"]] = m;
  EXPECT_EQ(answers[json("s1")]["result"], json::object());
  EXPECT_EQ(answers[json(7)]["error"]["code"], -32601);
  EXPECT_TRUE(c->alive());
}

TEST_F(McpClient, ToolsArePagedToTheEndAndPagingIsBounded) {
  std::string mode = "three";
  auto c = start([&](const json& m) -> std::vector<std::string> {
    if (m.value("method", "") != "tools/list") return {};
    const json cursor = m["params"].value("cursor", json());
    json result;
    if (mode == "three") {
      const int page = cursor.is_null() ? 1 : std::stoi(cursor.get<std::string>().substr(1));
      result = {{"tools", {{{"name", "t" + std::to_string(page)}}}}};
      if (page < 3) result["nextCursor"] = "p" + std::to_string(page + 1);
    } else if (mode == "repeat") {
      result = {{"tools", json::array()}, {"nextCursor", "again"}};
    } else {
      const int n = cursor.is_null() ? 0 : std::stoi(cursor.get<std::string>());
      result = {{"tools", json::array()}, {"nextCursor", std::to_string(n + 1)}};
    }
    return {line(answer(m["id"], std::move(result)))};
  });
  auto tools = run(c->list_tools(soon()));
  ASSERT_TRUE(tools) << tools.error().text;
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[2]["name"], "t3");
  EXPECT_FALSE(seen("tools/list")[0]["params"].contains("cursor"));
  EXPECT_EQ(seen("tools/list")[2]["params"]["cursor"], "p3");

  mode = "repeat";
  auto repeated = run(c->list_tools(soon()));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text, "the server repeated the cursor \"again\"");
  mode = "endless";
  const std::size_t before = seen("tools/list").size();
  auto endless = run(c->list_tools(soon()));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, Error::Kind::Protocol);
  EXPECT_EQ(endless.error().text, "the server sent more than 1000 pages of tools");
  EXPECT_EQ(seen("tools/list").size() - before, 1000u);
  // Protocol faults of a listing leave the connection up.
  EXPECT_TRUE(c->alive());
}

TEST_F(McpClient, HostileOutputEndsTheConnectionWithWhy) {
  struct Case {
    std::string reply;
    std::string why;
  } cases[] = {
      {std::string(64u << 20, 'x') + "\n", "the server sent a message over 8 MiB"},
      {"this is not json\n", "the server sent a message that is not JSON: "},
      {line(answer(999, json::object())), "the server answered a request that was never sent (id 999)"},
      {line(answer("a", json::object())), "the server answered a request that was never sent (id \"a\")"},
      {"[1,2]\n", "the server sent a message that is not a JSON-RPC object"},
  };
  for (const auto& k : cases) {
    auto c = start([&](const json& m) -> std::vector<std::string> {
      if (m.value("method", "") == "tools/list") return {k.reply};
      return {};
    });
    auto listed = run(c->list_tools(soon()));
    ASSERT_FALSE(listed) << k.why;
    EXPECT_EQ(listed.error().kind, Error::Kind::Closed) << k.why;
    EXPECT_TRUE(listed.error().text.starts_with(k.why)) << listed.error().text;
    EXPECT_FALSE(c->alive());
    auto again = run(c->request("ping", nullptr, soon()));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().text.starts_with(k.why)) << again.error().text;
  }
}

TEST_F(McpClient, GivenUpRequestsAreCancelledAtTheServerAndTheirLateAnswersDropped) {
  std::vector<json> held;
  auto c = start([&](const json& m) -> std::vector<std::string> {
    const std::string method = m.value("method", "");
    if (method == "tools/call") {
      held.push_back(m);
      return {};
    }
    // The answers given up on come late, before the one awaited.
    if (method == "ping") {
      std::vector<std::string> out;
      for (const auto& h : held) out.push_back(line(answer(h["id"], {{"content", json::array()}})));
      out.push_back(line(answer(m["id"], json::object())));
      return out;
    }
    return {};
  });
  auto timed_out = run(c->call_tool("slow", json::object(), Clock::now() + 50ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Error::Kind::Timeout);
  // Cancelled by its caller: the timer wins the race.
  auto raced = run([](std::shared_ptr<Client> c, asio::io_context& io) -> asio::awaitable<bool> {
    asio::steady_timer t(io, 50ms);
    auto r = co_await (c->call_tool("slow", json::object(), Clock::now() + 10s) ||
                       t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }(c, io_));
  EXPECT_TRUE(raced);
  until_seen(4);
  const auto cancels = seen("notifications/cancelled");
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0]["params"]["requestId"], held.at(0)["id"]);
  EXPECT_EQ(cancels[1]["params"]["requestId"], held.at(1)["id"]);
  // Each call went out once.
  EXPECT_EQ(seen("tools/call").size(), 2u);
  auto ping = run(c->request("ping", nullptr, soon()));
  ASSERT_TRUE(ping) << ping.error().text;
  EXPECT_TRUE(c->alive());
}

TEST_F(McpClient, ErrorAnswersAndAnswersThatDoNotFit) {
  auto c = start([&](const json& m) -> std::vector<std::string> {
    const std::string method = m.value("method", "");
    if (method == "tools/call")
      return {
          line({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32603}, {"message", "boom"}}}})};
    if (method == "tools/list") return {line(answer(m["id"], {{"tools", "none"}}))};
    if (method == "odd") return {line({{"jsonrpc", "2.0"}, {"id", m["id"]}})};
    return {};
  });
  auto called = run(c->call_tool("x", json::object(), soon()));
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().kind, Error::Kind::Rpc);
  EXPECT_EQ(called.error().text, "boom (-32603)");
  auto listed = run(c->list_tools(soon()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "the answer to tools/list holds no list of tools");
  auto odd = run(c->request("odd", nullptr, soon()));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "the answer to odd holds neither a result nor an error");
  EXPECT_TRUE(c->alive());
}

}  // namespace
}  // namespace client_test
