// Client: the engine's Model Context Protocol client over a byte stream
// (newline-delimited JSON-RPC 2.0, as the stdio transport carries it), for
// every MCP user. It owns the client loop: requests matched to answers by
// id, requests of the server answered (ping; the rest refused), "nextCursor"
// paging of tools/list, and cancellation of a request given up on (a
// "notifications/cancelled" goes to the server). The server is hostile: a
// line past LINE_LIMIT, a line that is not a JSON-RPC object, or an answer
// to an id never sent ends the connection and fails every waiter with why;
// so does a server that leaves more than QUEUE_LIMIT of our messages unread.
// Engine-thread only; dropping the last holder ends the loop.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::mcp::client {

using Clock = std::chrono::steady_clock;

// The next bytes of the server's output; none at the end of the stream.
using ReadFn = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// Bytes to the server's input, or why they could not be written.
using WriteFn = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string)>;

inline constexpr std::string_view PROTOCOL_VERSION = "2025-11-25";
// One message of the server, newline included.
inline constexpr std::size_t LINE_LIMIT = 8u << 20;
// A message larger than this is parsed on the blocking pool, in order.
inline constexpr std::size_t POOL_PARSE_ABOVE = 64u << 10;
// Bytes waiting to be written to the server; a server that reads none of
// them while its requests keep coming ends the connection past this.
inline constexpr std::size_t QUEUE_LIMIT = 4u << 20;
// A listing ends after this many pages or, with its answers' bytes together,
// past LISTING_LIMIT.
inline constexpr std::size_t PAGE_LIMIT = 1000;
inline constexpr std::size_t LISTING_LIMIT = 16u << 20;

struct Error {
  enum class Kind : std::uint8_t {
    Timeout,    // no answer before the deadline (the request was cancelled at the server)
    Closed,     // the connection ended, or was ended by a fault of the server's
    Rpc,        // the server answered with a JSON-RPC error
    Protocol,   // the answer does not fit the request
    Cancelled,  // the caller's token was cancelled first (the request was cancelled at the server)
  };
  Kind kind;
  std::string text;
};
template <class T>
using ClientResult = std::expected<T, Error>;

struct Identity {
  std::string name;
  std::string version;
};

// A request of the server to its client: the result, or a JSON-RPC error
// (code, message).
using ServerRequestFn = std::function<std::expected<nlohmann::json, std::pair<int, std::string>>(
    const std::string& method, const nlohmann::json& params)>;

// The same, answered when its coroutine ends (a question to the person);
// other messages are read meanwhile.
using AsyncServerRequestFn =
    std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::pair<int, std::string>>>(
        std::string method, nlohmann::json params)>;

struct Shared;

class Client {
 public:
  // Starts the client loop on `ex`. Without a handler, the server's "ping"
  // is answered {} and any other request refused with -32601.
  static std::shared_ptr<Client> start(const boost::asio::any_io_executor& ex, ReadFn reader, WriteFn writer,
                                       ServerRequestFn on_request = {});
  static std::shared_ptr<Client> start_async(const boost::asio::any_io_executor& ex, ReadFn reader,
                                             WriteFn writer, AsyncServerRequestFn on_request);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "initialize" with the protocol version, the capabilities and the
  // identity, then "notifications/initialized"; the server's answer.
  boost::asio::awaitable<ClientResult<nlohmann::json>> initialize(Identity identity,
                                                                  nlohmann::json capabilities,
                                                                  Clock::time_point deadline);
  // One request and its result. Given up on (the deadline, the caller
  // cancelled, or `cancel` when given: Cancelled), the server is told so; a
  // late answer is dropped.
  boost::asio::awaitable<ClientResult<nlohmann::json>> request(std::string method, nlohmann::json params,
                                                               Clock::time_point deadline,
                                                               const CancellationToken* cancel = nullptr);
  void notify(std::string method, nlohmann::json params);
  // Every tool of every page, in the server's order; a repeated cursor, a
  // page past PAGE_LIMIT or a listing past LISTING_LIMIT fails it.
  boost::asio::awaitable<ClientResult<std::vector<nlohmann::json>>> list_tools(Clock::time_point deadline);
  // "tools/call"; the result object; `cancel` as for request.
  boost::asio::awaitable<ClientResult<nlohmann::json>> call_tool(std::string name, nlohmann::json arguments,
                                                                 Clock::time_point deadline,
                                                                 const CancellationToken* cancel = nullptr);
  // Ends the loop: every waiter fails as Closed.
  void close();
  bool alive() const;

 private:
  Client() = default;
  static std::shared_ptr<Client> launch(const boost::asio::any_io_executor& ex, ReadFn reader, WriteFn writer,
                                        ServerRequestFn on_request, AsyncServerRequestFn on_async_request);
  std::shared_ptr<Shared> shared_;
};

// Frees a value read from a server on the blocking pool: freeing a large
// one's many nodes costs about what reading them did.
void free_on_pool(nlohmann::json value);

// "{message} ({code})" of a JSON-RPC error object, or the object as JSON.
std::string rpc_error_text(const nlohmann::json& error);

}  // namespace tarn_engine::mcp::client
