// One MCP session with a connector's endpoint, inside its operation's thread:
// the handshake, the bounded tool listing, one tool call and its answer as
// text, and the server's instructions remembered per endpoint. Every failure
// is one RemoteError: the kind the bounded client recorded when the MCP
// client saw only a failed exchange.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn-engine/src/connectors/transport/bounded_client.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::mcp::client {
class Client;
}

namespace tarn_engine::connectors::transport {

inline constexpr std::string_view CLIENT_NAME = "TARN";
inline constexpr std::string_view CLIENT_VERSION = "0.4.0";
inline constexpr std::size_t PAGES_LIMIT = 32;
inline constexpr std::size_t TOOLS_LIMIT = 512;
inline constexpr std::size_t TOOLS_BYTES_LIMIT = 4u << 20;
inline constexpr std::size_t TOOL_NAME_LIMIT = 256;
inline constexpr std::size_t CURSOR_LIMIT = 1024;
inline constexpr std::size_t NOTES_LIMIT = 8000;

class HostTransport;

// An open session: the MCP client over the bounded client's byte stream, and
// the server's initialize answer.
struct Session {
  std::shared_ptr<HostTransport> stream;
  std::shared_ptr<mcp::client::Client> client;
  nlohmann::json initialized;
  ErrorSlot errors;
  std::chrono::steady_clock::time_point deadline;
  ~Session();
  // Ends the MCP client and deletes the server's session.
  void close();
};

// The tool records of a listing, as the server sent them.
using Tools = std::vector<nlohmann::json>;

// Whether an offered tool may be called; run on the operation's thread.
using Accept = std::function<bool(const nlohmann::json& tool)>;

struct CallOutcome {
  // No offered tool of that name passed the check: the tools offered.
  struct Refused {
    Tools tools;
  };
  struct Done {
    std::string text;
    bool is_error = false;
  };
  std::variant<Refused, Done> value;
};

// The handshake over `client` (its bearer attached), raced against `cancel`.
boost::asio::awaitable<std::expected<std::shared_ptr<Session>, RemoteError>> connect(
    BoundedClient client, CancellationToken cancel, std::chrono::steady_clock::time_point deadline);
// Every tool, at most 32 pages, 512 tools and 4 MiB of compact JSON.
boost::asio::awaitable<std::expected<Tools, RemoteError>> list_on(Session& session);
boost::asio::awaitable<std::expected<Tools, RemoteError>> list_with_client(Session& session,
                                                                           CancellationToken cancel);
// Lists, checks the named tool, then sends one "tools/call" (never retried).
boost::asio::awaitable<std::expected<CallOutcome, RemoteError>> call_with_client(
    Session& session, std::string name, nlohmann::json arguments, Accept accept, CancellationToken cancel);

// A tool result (its "content" items and "structuredContent") as one text.
std::string result_text(const nlohmann::json& result);

// The server's instructions of an open session, kept for its endpoint URL.
void remember_notes(std::string_view url, const Session& session);
// The same from the instructions text itself.
void remember_notes_text(std::string_view url, std::string_view instructions);
std::optional<std::string> server_notes(std::string_view url);

}  // namespace tarn_engine::connectors::transport
