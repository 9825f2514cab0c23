// The method dispatcher: the one place where a request's method name becomes
// work. `METHODS` is the ordered list of served names (what hello_ack offers);
// it is derived from the method table in dispatcher.cpp, so adding a method is
// one table row plus its engine operation.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "domain/protocol/envelope.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_domain::json {
struct Shape;
}

namespace tarn_desktop_core {

// The open engine, or the text that says why there is none.
using EngineState = std::variant<std::shared_ptr<tarn_engine::Engine>, std::string>;

using tarn_engine::CancellationToken;
using tarn_engine::Result;

// One row of the method table. `op` is empty for "core.ping", which the
// dispatcher answers itself.
using Operation = boost::asio::awaitable<Result<nlohmann::json>> (*)(tarn_engine::Engine& engine,
                                                                     std::string_view method,
                                                                     nlohmann::json params,
                                                                     const CancellationToken& token);
// What a method reads and answers, as the record layer declares it: for the
// protocol reference written from the table, not for serving.
using ShapeFn = const tarn_domain::json::Shape& (*)();
struct Served {
  Operation op;
  ShapeFn params;
  ShapeFn result;
};
struct MethodRow {
  std::string_view method;
  Operation op = nullptr;
  ShapeFn params = nullptr;  // none: not described
  ShapeFn result = nullptr;
  constexpr MethodRow(std::string_view m, Operation o) : method(m), op(o) {}
  constexpr MethodRow(std::string_view m, std::nullptr_t) : method(m) {}
  constexpr MethodRow(std::string_view m, const Served* s)
      : method(m), op(s->op), params(s->params), result(s->result) {}
};

// The served method names, in the order of the method table.
extern const std::span<const std::string_view> METHODS;
// The method table itself, in that order.
std::span<const MethodRow> method_table();

boost::asio::awaitable<Result<nlohmann::json>> dispatch(nlohmann::json params, const EngineState& state,
                                                        std::string_view method, CancellationToken token);

// dispatch over a given table (METHODS are the table's names); for tests.
boost::asio::awaitable<Result<nlohmann::json>> dispatch_with(std::span<const MethodRow> table,
                                                             nlohmann::json params, const EngineState& state,
                                                             std::string_view method,
                                                             CancellationToken token);

// The answer to "core.ping" with these parameters, as dispatch gives it at
// that time: the session answers pings itself, without a task of their own.
Result<nlohmann::json> answer_ping(nlohmann::json params, std::uint64_t now_unix_ms);
// The same answer's whole response envelope for a ping read the fast way,
// appended to `out` as write_envelope writes it.
void write_ping_answer(std::string& out, const tarn_domain::protocol::PingText& ping,
                       std::uint64_t now_unix_ms);

// Accepts null or an object without members; otherwise INVALID_REQUEST
// "{method} takes no parameters".
Result<void> no_params(std::string_view method, const nlohmann::json& params);

// The read offset of "terminal.read": an optional '+' and one or more ASCII
// digits, at most 2^64 - 1; otherwise "offset must be a decimal integer".
Result<std::uint64_t> parse_offset(std::string_view text);

// Whole milliseconds since the Unix epoch, 0 for a clock before it.
std::uint64_t unix_ms_now();

}  // namespace tarn_desktop_core
