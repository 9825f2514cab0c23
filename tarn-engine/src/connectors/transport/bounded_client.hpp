// BoundedClient: the engine's HTTP side of MCP over Streamable HTTP (JSON-RPC
// POSTed to one endpoint, answered as JSON or as server-sent events). It
// allows one fixed URL and a closed set of headers, caps request bodies,
// answers and event streams, checks session ids and content types, and keeps
// the precise kind of the last failure in a shared ErrorSlot, so the owner
// can word it after the MCP client has only seen a closed connection.
// Engine-thread only; copies share the HTTP client, the slot and the bearer.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/connectors/guard.hpp"
#include "tarn-engine/src/http/client.hpp"

namespace tarn_engine::connectors::transport {

enum class RemoteError : std::uint8_t {
  Endpoint = 0,
  Address = 1,
  AuthorizationRequired = 2,
  Protocol = 3,
  Limit = 4,
  Canceled = 5,
  Timeout = 6,
  Transport = 7,
};

// The connector wording of a kind.
std::string_view message(RemoteError e);
// The variant's name.
std::string_view name(RemoteError e);

inline constexpr std::size_t REQUEST_LIMIT = 65'536;
inline constexpr std::size_t ANSWER_LIMIT = 4u << 20;
inline constexpr std::size_t BEARER_LIMIT = 8192;
inline constexpr std::size_t SESSION_ID_LIMIT = 2048;
inline constexpr std::size_t LIBRARY_HEADER_LIMIT = 64;
inline constexpr std::size_t HEADER_VALUE_LIMIT = 2048;
inline constexpr std::size_t HEADER_COUNT_LIMIT = 64;
// A server message larger than this is checked on the blocking pool.
inline constexpr std::size_t POOL_CHECK_ABOVE = 64u << 10;

// The last failure kind of a session, shared by every copy of its client.
class ErrorSlot {
 public:
  ErrorSlot() : cell_(std::make_shared<Cell>()) {}
  // Keeps `e` (the last one wins) and gives it back, so a failing path
  // records and returns in one step.
  RemoteError record(RemoteError e) const;
  std::optional<RemoteError> take() const;

 private:
  struct Cell {
    std::mutex mu;
    std::optional<RemoteError> kind;
  };
  std::shared_ptr<Cell> cell_;
};

// The bytes of one answer as events arrive; the running total of the whole
// answer is bounded.
class EventStream {
 public:
  EventStream(http::Response response, std::size_t limit, ErrorSlot errors);
  // The data of the next event (empty data included); none at the end of
  // the stream, or a failure: Limit (recorded) or Transport (not recorded).
  boost::asio::awaitable<std::expected<std::optional<std::string>, RemoteError>> next();

 private:
  http::Response response_;
  std::size_t limit_;
  std::size_t total_ = 0;
  ErrorSlot errors_;
  std::string buffer_;
  std::size_t at_ = 0;    // where the unread bytes of buffer_ begin
  std::size_t scan_ = 0;  // how far from at_ is known to hold no newline
  bool ended_ = false;
};

// One checked message of the server, as the MCP client reads it: its own
// bytes on one line (a line break in JSON is only ever whitespace), and the
// protocol version a handshake answer names.
struct Message {
  std::string line;
  std::optional<std::string> protocol_version;
};

struct Posted {
  enum class Kind : std::uint8_t { Accepted, Json, Stream };
  Kind kind = Kind::Accepted;
  std::optional<std::string> session_id;
  Message message;                      // Json
  std::shared_ptr<EventStream> stream;  // Stream
};

// The extra headers of one request ("mcp-method", "mcp-protocol-version").
using Headers = std::vector<std::pair<std::string, std::string>>;

class BoundedClient {
 public:
  // A configured server's client: any http or https URL (local ones too),
  // with the person's extra headers.
  static std::expected<BoundedClient, RemoteError> for_host(const boost::asio::any_io_executor& ex,
                                                            std::string_view url, const Headers& headers,
                                                            std::chrono::milliseconds timeout);
  // A connector's client: the checked endpoint over its pinned HTTP client,
  // no host mode, so event streams are read here up to their answer.
  static BoundedClient for_connector(const guard::PinnedClient& pinned, const boost::urls::url& url);
  // Sends "Authorization: Bearer {token}" with every request from now on.
  static std::expected<BoundedClient, RemoteError> with_bearer(BoundedClient client, std::string_view token);

  // POSTs one JSON-RPC message. `endpoint` is what the caller believes it
  // talks to, `authorization` a value of its own (both refused: the URL and
  // the bearer are fixed here); `event_limit` caps an event-stream answer.
  boost::asio::awaitable<std::expected<Posted, RemoteError>> post(
      const nlohmann::json& message, std::string_view endpoint, std::optional<std::string> session_id,
      std::optional<std::string> authorization, const Headers& extra,
      std::size_t event_limit = ANSWER_LIMIT) const;
  // DELETEs the session; a server without deletion (405) is success.
  boost::asio::awaitable<std::expected<void, RemoteError>> delete_session(
      std::string_view endpoint, std::string session_id, std::optional<std::string> authorization,
      const Headers& extra) const;

  const std::string& url() const { return url_; }
  const ErrorSlot& errors() const { return errors_; }

 private:
  BoundedClient(std::string url, http::Client client, std::chrono::milliseconds timeout)
      : url_(std::move(url)), client_(std::move(client)), timeout_(timeout) {}
  std::expected<http::Request, RemoteError> request(std::string method, std::string_view endpoint,
                                                    const std::optional<std::string>& session_id,
                                                    const std::optional<std::string>& authorization,
                                                    const Headers& extra) const;
  std::expected<void, RemoteError> check_status(const http::Response& r) const;

  std::string url_;
  http::Client client_;
  std::chrono::milliseconds timeout_;
  ErrorSlot errors_;
  std::shared_ptr<const std::string> bearer_;
  std::shared_ptr<const Headers> host_;
};

// One JSON-RPC message of the server, read with the depth-limited reader;
// with `id`, it must be the result answering that id. With `passing`, a
// message a connector's event stream may carry before its answer (a ping
// request or a notification) is none. Anything else fails as Protocol.
std::expected<std::optional<Message>, RemoteError> check_message(std::string bytes,
                                                                 std::optional<nlohmann::json> id,
                                                                 bool passing);
// The same, on the blocking pool past POOL_CHECK_ABOVE; a failure is recorded.
boost::asio::awaitable<std::expected<std::optional<Message>, RemoteError>> read_message(
    std::string bytes, std::optional<nlohmann::json> id, bool passing, ErrorSlot errors);

// Whether a message is one a connector's event stream may carry before its
// answer.
bool passing_message(std::string_view bytes);

}  // namespace tarn_engine::connectors::transport
