/*
 * Checks how a method name and its JSON parameters become an answer or an error. Two helpers drive
 * the dispatcher to completion on a private io_context: run uses a small table with a counting
 * operation, run_real uses the real one. The dispatching tests pass a state without storage, so
 * operations that need it must be refused before they start. The rest compare the fast ping reader
 * and writer with the general envelope path, and check the parsers for empty parameters and
 * offsets.
 */
#include "tarn-desktop-core/src/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

using namespace tarn_desktop_core;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace dispatcher_test {
namespace {

// Counts entries into echo_op. Nothing resets it, so the check for zero in the routing test holds
// only while no test in the process lets the operation run.
int operation_calls = 0;

// Would succeed with any parameters, so an error for test.echo can only come from the checks made
// before the operation.
boost::asio::awaitable<Result<json>> echo_op(tarn_engine::Engine&, std::string_view method, json params,
                                             const CancellationToken&) {
  ++operation_calls;
  co_return json{{"method", method}, {"params", params}};
}

// A null operation does not make a name unknown: core.ping is answered by the dispatcher itself,
// and test.unrouted is still refused for storage first.
constexpr MethodRow TEST_TABLE[] = {
    {"core.ping", nullptr},
    {"test.echo", &echo_op},
    {"test.unrouted", nullptr},
};

// io.run() returns once the coroutine has ended and no work is left, so get() does not block; it
// rethrows whatever the coroutine threw. The caller's method and state stay alive throughout, as
// this function does not return earlier.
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

// A state built from a string means there is no engine, and the string is the reason. It reappears
// in errors after "storage is unavailable: ".
const EngineState NO_STORAGE = std::string("no data directory was given");

}  // namespace

TEST(Dispatcher, RoutingOrderPingUnknownStorageParameters) {
  // Most rows break several rules at once, and the expected code tells which check came first.
  // "nope" with [1] has a bad name, no storage and bad parameters, and must answer UnknownMethod.
  // Reordering the checks in the dispatcher changes these codes.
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
  // Two rows name a known method with a missing store; the operation behind test.echo must not
  // have been entered on the way to the refusal.
  EXPECT_EQ(operation_calls, 0);
}

TEST(Dispatcher, PingAnswersTheNonceAndTheClock) {
  // Taken before the first ping, so every answered time must be equal or later.
  auto before = unix_ms_now();
  for (std::string nonce : {"", "n-1", "ünïcode"}) {
    auto r = run_real("core.ping", {{"nonce", nonce}}, NO_STORAGE);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["nonce"], nonce);
    // The time travels as a JSON string; a number here would make the conversion throw.
    const std::string ms = (*r)["core_time_unix_ms"];
    // Parsing and printing again gives the same text only for the plain form: "007" would come
    // back as "7".
    EXPECT_EQ(ms, std::to_string(std::stoull(ms)));  // digits only, no sign, no leading zeros
    EXPECT_GE(std::stoull(ms), before);
    EXPECT_EQ(r->size(), 2u);
  }
  // A valid nonce does not excuse an additional field; the body is refused as a whole.
  auto extra = run_real("core.ping", {{"nonce", "n"}, {"x", 1}}, NO_STORAGE);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().message.starts_with("invalid core.ping body: unknown field `x`"))
      << extra.error().message;
}

// A ping read the fast way is answered byte for byte as the general path
// answers it; every other form is left to the general path.
TEST(Dispatcher, FastPingAnswersAsTheGeneralPath) {
  namespace proto = tarn_domain::protocol;
  // Both paths get this same fixed time, otherwise their answers could differ by a millisecond.
  const std::uint64_t now = 1767000000123;
  // The nonce alone has as many bytes as the limit, so the request around it is longer than the
  // limit and must be left to the general path.
  const std::string big(proto::PING_TEXT_MAX_BYTES, 'n');
  struct Case {
    std::string text;
    bool fast;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"request","protocol_version":1,"request_id":"r1","method":"core.ping","body":{"nonce":"n"}})",
       true},
      {R"({"body":{"nonce":"x"},"method":"core.ping","request_id":"r2","protocol_version":1,"kind":"request"})",
       true},
      {R"({"protocol_version":1,"body":{"nonce":""},"kind":"request","request_id":"","method":"core.ping"})",
       true},
      {" { \"kind\" : \"request\" ,\n\t\"protocol_version\" : 1 , \"request_id\" : \"r 3\" , \"method\" :"
       " \"core.ping\" , \"body\" : { \"nonce\" : \"sp\" } } \n",
       true},
      {R"({"kind":"request","protocol_version":1,"request_id":"a\"b\\c\u00e9\n\/","method":"core.ping",)"
       R"("body":{"nonce":"\ud83d\ude00\t\u0001\u001f\u007f<>&ünï"}})",
       true},
      {R"({"\u006bind":"request","protocol_version":1,"request_\u0069d":"r4","method":"core\u002eping",)"
       R"("body":{"non\u0063e":"esc"}})",
       true},
      // Each of these is read the general way: its error or refusal is that path's.
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"n"},"x":1})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","request_id":"s","method":"core.ping","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"n","x":1}})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"n","nonce":"m"}})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{}})", false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":null})", false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":1}})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping"})", false},
      {R"({"kind":"request","protocol_version":2,"request_id":"r","method":"core.ping","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"request","protocol_version":1.0,"request_id":"r","method":"core.ping","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"request","protocol_version":1e0,"request_id":"r","method":"core.ping","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"request","protocol_version":"1","request_id":"r","method":"core.ping","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"request","protocol_version":01,"request_id":"r","method":"core.ping","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"request","request_id":"r","method":"core.ping","body":{"nonce":"n"}})", false},
      {R"({"kind":"request","protocol_version":1,"request_id":7,"method":"core.ping","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"response","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.pingx","body":{"nonce":"n"}})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"\x"}})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"\ud800"}})",
       false},
      {"{\"kind\":\"request\",\"protocol_version\":1,\"request_id\":\"r\",\"method\":\"core.ping\",\"body\":"
       "{\"nonce\":\"\x01\"}}",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"n"},})",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"n"}} x)",
       false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":"n"})",
       false},
      {R"([{"kind":"request"}])", false},
      {R"({"kind":"request","protocol_version":1,"request_id":"r","method":"core.ping","body":{"nonce":")" +
           big + R"("}})",
       false},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that a successful read replaces both fields. In the case with an
    // empty nonce and an empty id, a reader that skipped empty values would leave "over" and
    // "left" and the comparison below would fail.
    proto::PingText ping{.request_id = "left", .nonce = "over"};
    const bool fast = proto::read_ping_request(c.text, ping);
    // Cuts the printed text to 200 bytes, as the last case is very long.
    EXPECT_EQ(fast, c.fast) << c.text.substr(0, 200);
    // For refused texts only the refusal is checked; what ping holds afterwards is not relied on.
    if (!fast) continue;
    auto envelope = proto::read_envelope(c.text);
    ASSERT_TRUE(envelope) << c.text << ": " << envelope.error();
    auto* request = std::get_if<proto::Request>(&*envelope);
    // get_if gives null when the envelope is of another kind, so this must stop the test before
    // the pointer is used.
    ASSERT_NE(request, nullptr) << c.text;
    EXPECT_EQ(request->method, "core.ping");
    EXPECT_EQ(request->protocol_version, proto::PROTOCOL_VERSION);
    // Only the body is moved out; request_id is still needed for the response below.
    auto body = answer_ping(std::move(request->body), now);
    ASSERT_TRUE(body) << c.text << ": " << body.error().message;
    const std::string general = proto::write_envelope(
        proto::Response{proto::ResponseOk{.request_id = request->request_id, .body = std::move(*body)}});
    // write_ping_answer must append and leave earlier bytes alone, so that several answers can
    // share one buffer. The expected text is therefore "kept" followed by the general answer.
    std::string answered = "kept";
    write_ping_answer(answered, ping, now);
    EXPECT_EQ(answered, "kept" + general) << c.text;
  }
}

TEST(Dispatcher, MethodsAreTheTableInOrder) {
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(METHODS.empty());
  EXPECT_NE(std::find(METHODS.begin(), METHODS.end(), "core.ping"), METHODS.end());
  // Every listed name other than core.ping is routed to an operation: with
  // storage missing, each answers STORAGE_UNAVAILABLE, never "listed but not dispatched".
  for (auto name : METHODS) {
    // Ping needs no storage, so null parameters would give it InvalidRequest instead of the code
    // expected here.
    if (name == "core.ping") continue;
    // Null serves for every method because storage is checked before parameters are read.
    auto r = run_real(name, nullptr, NO_STORAGE);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::StorageUnavailable) << name;
  }
}

TEST(Dispatcher, NoParamsAcceptsOnlyNullAndTheEmptyObject) {
  EXPECT_TRUE(no_params("workspace.list", nullptr));
  EXPECT_TRUE(no_params("workspace.list", json::object()));
  // Empty or false-like values do not count as absent: [], false, 0 and "" are refused just like
  // an object with a field.
  for (const json& bad : {json{{"a", 1}}, json::array(), json(false), json(0), json("")}) {
    auto r = no_params("workspace.list", bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
    // The message starts with the method name that was passed in.
    EXPECT_EQ(r.error().message, "workspace.list takes no parameters");
  }
}

// One leading plus and leading zeros are accepted, and the whole text must be used up.
TEST(Dispatcher, TerminalReadOffsetRule) {
  EXPECT_EQ(parse_offset("0").value(), 0u);
  EXPECT_EQ(parse_offset("+12").value(), 12u);
  EXPECT_EQ(parse_offset("007").value(), 7u);
  // This is the largest 64-bit value. One more, ending in 616, is in the refused list, so overflow
  // is an error and does not wrap to 0.
  EXPECT_EQ(parse_offset("18446744073709551615").value(), UINT64_MAX);
  // "-0" is refused although its value would fit: the sign itself is not allowed. Blanks are not
  // trimmed on either side.
  for (const char* bad : {"", "+", "-1", "-0", " 1", "1 ", "1.5", "18446744073709551616",
                          "99999999999999999999", "++1", "0x10", "1e3"}) {
    auto r = parse_offset(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    // Bad characters and overflow share one message, so a caller cannot tell them apart.
    EXPECT_EQ(r.error().message, "offset must be a decimal integer");
  }
}
}  // namespace dispatcher_test
