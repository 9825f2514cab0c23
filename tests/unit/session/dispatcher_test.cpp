#include "tarn-desktop-core/src/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <string>

using namespace tarn_desktop_core;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace dispatcher_test {
namespace {

int operation_calls = 0;

boost::asio::awaitable<Result<json>> echo_op(tarn_engine::Engine&, std::string_view method, json params,
                                             const CancellationToken&) {
  ++operation_calls;
  co_return json{{"method", method}, {"params", params}};
}

constexpr MethodRow TEST_TABLE[] = {
    {"core.ping", nullptr},
    {"test.echo", &echo_op},
    {"test.unrouted", nullptr},
};

Result<json> run(std::string_view method, json params, const EngineState& state) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(
      io, dispatch_with(TEST_TABLE, std::move(params), state, method, CancellationToken()),
      boost::asio::use_future);
  io.run();
  return f.get();
}

Result<json> run_real(std::string_view method, json params, const EngineState& state) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, dispatch(std::move(params), state, method, CancellationToken()),
                                 boost::asio::use_future);
  io.run();
  return f.get();
}

const EngineState NO_STORAGE = std::string("no data directory was given");

}  // namespace

TEST(Dispatcher, RoutingOrderPingUnknownStorageParameters) {
  struct Case {
    std::string method;
    json params;
    ErrorCode code;
    RetryClass retry;
    std::string message;
  };
  const Case cases[] = {
      // An unknown name wins over storage and over parameters no record could read.
      {"nope", json::array({1}), ErrorCode::UnknownMethod, RetryClass::NEVER, "unknown method: nope"},
      {"Core.Ping",
       {{"nonce", "n"}},
       ErrorCode::UnknownMethod,
       RetryClass::NEVER,
       "unknown method: Core.Ping"},
      {"core.ping ",
       {{"nonce", "n"}},
       ErrorCode::UnknownMethod,
       RetryClass::NEVER,
       "unknown method: core.ping "},
      // Storage is checked before parameters.
      {"test.echo", 17, ErrorCode::StorageUnavailable, RetryClass::USER_ACTION,
       "storage is unavailable: no data directory was given"},
      {"test.unrouted", nullptr, ErrorCode::StorageUnavailable, RetryClass::USER_ACTION,
       "storage is unavailable: no data directory was given"},
      // Ping is answered without storage; its parameters still go through the record reader.
      {"core.ping", nullptr, ErrorCode::InvalidRequest, RetryClass::NEVER,
       "invalid core.ping body: expected an object"},
      {"core.ping", json::object(), ErrorCode::InvalidRequest, RetryClass::NEVER,
       "invalid core.ping body: missing field `nonce`"},
  };
  for (const auto& c : cases) {
    auto r = run(c.method, c.params, NO_STORAGE);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().code, c.code) << c.method;
    EXPECT_EQ(r.error().retry_class, c.retry) << c.method;
    EXPECT_EQ(r.error().message, c.message) << c.method;
    EXPECT_FALSE(r.error().details) << c.method;
  }
  EXPECT_EQ(operation_calls, 0);
}

TEST(Dispatcher, PingAnswersTheNonceAndTheClock) {
  auto before = unix_ms_now();
  for (std::string nonce : {"", "n-1", "ünïcode"}) {
    auto r = run_real("core.ping", {{"nonce", nonce}}, NO_STORAGE);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["nonce"], nonce);
    const std::string ms = (*r)["core_time_unix_ms"];
    EXPECT_EQ(ms, std::to_string(std::stoull(ms)));  // digits only, no sign, no leading zeros
    EXPECT_GE(std::stoull(ms), before);
    EXPECT_EQ(r->size(), 2u);
  }
  auto extra = run_real("core.ping", {{"nonce", "n"}, {"x", 1}}, NO_STORAGE);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().message.starts_with("invalid core.ping body: unknown field `x`"))
      << extra.error().message;
}

TEST(Dispatcher, MethodsAreTheTableInOrder) {
  ASSERT_FALSE(METHODS.empty());
  EXPECT_NE(std::find(METHODS.begin(), METHODS.end(), "core.ping"), METHODS.end());
  // Every listed name other than core.ping is routed to an operation: with
  // storage missing, each answers STORAGE_UNAVAILABLE, never "listed but not dispatched".
  for (auto name : METHODS) {
    if (name == "core.ping") continue;
    auto r = run_real(name, nullptr, NO_STORAGE);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::StorageUnavailable) << name;
  }
}

TEST(Dispatcher, NoParamsAcceptsOnlyNullAndTheEmptyObject) {
  EXPECT_TRUE(no_params("workspace.list", nullptr));
  EXPECT_TRUE(no_params("workspace.list", json::object()));
  for (const json& bad : {json{{"a", 1}}, json::array(), json(false), json(0), json("")}) {
    auto r = no_params("workspace.list", bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
    EXPECT_EQ(r.error().message, "workspace.list takes no parameters");
  }
}

TEST(Dispatcher, TerminalReadOffsetRule) {
  EXPECT_EQ(parse_offset("0").value(), 0u);
  EXPECT_EQ(parse_offset("+12").value(), 12u);
  EXPECT_EQ(parse_offset("007").value(), 7u);
  EXPECT_EQ(parse_offset("18446744073709551615").value(), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "-0", " 1", "1 ", "1.5", "18446744073709551616",
                          "99999999999999999999", "++1", "0x10", "1e3"}) {
    auto r = parse_offset(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(r.error().message, "offset must be a decimal integer");
  }
}
}  // namespace dispatcher_test
