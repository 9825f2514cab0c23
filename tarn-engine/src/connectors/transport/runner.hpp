// The connector operation runner: every MCP exchange with a hosted
// connector (list its tools, call one) runs on an OS thread of its own
// ("tarn-plugin-mcp") with a private single-threaded io_context, at most 8 in
// the process, under one deadline that covers waiting, connecting and
// working. Only the result crosses back to the caller's thread. Cancelling
// the caller's token (or dropping its wait) stops the thread's work.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "tarn-engine/src/connectors/permits.hpp"
#include "tarn-engine/src/connectors/transport/session.hpp"

namespace tarn_engine::connectors::transport {

inline constexpr std::size_t OPERATIONS_LIMIT = 8;
inline constexpr std::chrono::seconds LIST_LIMIT{30};
inline constexpr std::chrono::seconds HTTP_LIMIT{15};
inline constexpr std::size_t ARGUMENTS_LIMIT = 49'152;

struct Operation {
  struct List {};
  struct Call {
    std::string name;
    nlohmann::json arguments;
    Accept accept;
  };
  std::variant<List, Call> value;
};

struct Outcome {
  std::variant<Tools, CallOutcome> value;
};

// The operations in flight, process-wide.
const Permits& operation_permits();

// One operation against `url` (checked on the thread), with `bearer` on
// every request, within `limit`.
boost::asio::awaitable<std::expected<Outcome, RemoteError>> run(std::string url,
                                                                std::optional<std::string> bearer,
                                                                Operation operation, CancellationToken cancel,
                                                                std::chrono::milliseconds limit);

// Every tool of the endpoint, within 30 seconds.
boost::asio::awaitable<std::expected<Tools, RemoteError>> list_tools(std::string url,
                                                                     std::optional<std::string> bearer,
                                                                     CancellationToken cancel);
// One call: a name of 1-256 bytes and arguments of at most 49,152 bytes of
// compact JSON, else Endpoint before any network work. Never retried.
boost::asio::awaitable<std::expected<CallOutcome, RemoteError>> call_tool(
    std::string url, std::optional<std::string> bearer, std::string name, nlohmann::json arguments,
    Accept accept, CancellationToken cancel, std::chrono::milliseconds limit);

}  // namespace tarn_engine::connectors::transport
