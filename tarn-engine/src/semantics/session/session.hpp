// Session: the engine's Language Server Protocol client for one server, over
// a byte reader (the server's output) and a byte writer (its input). It owns
// the client loop (Content-Length framed JSON-RPC), answers the few requests
// a server makes of its client, tracks work-done progress to tell when the
// server is busy, keeps the opened documents with their versions, and maps
// workspace-relative paths to file URIs under /workspace and back. Dropping
// the session aborts its client loop.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/util/async_mutex.hpp"

namespace tarn_engine::semantics::session {

using Clock = std::chrono::steady_clock;

// The next bytes of the server's output; none at the end of the stream.
using ReadFn = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// Bytes to the server's input, or why they could not be written.
using WriteFn = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string)>;

inline constexpr std::chrono::seconds INITIALIZE_LIMIT{90};
// What one server message may be: its header lines before the blank line, and
// its body. A server past either is out of step and its session ends.
inline constexpr std::size_t HEADER_LIMIT = 8 * 1024;
inline constexpr std::size_t MESSAGE_LIMIT = 16 * 1024 * 1024;
// A body larger than this is parsed on the blocking pool, one at a time, so
// the messages still reach the session in the order the server sent them.
inline constexpr std::size_t POOL_PARSE_ABOVE = 64 * 1024;
inline constexpr std::chrono::milliseconds RETRY_PAUSE{300};

struct Shared;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the client loop and performs the initialize handshake.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Session>, std::string>> connect(
      ReadFn reader, WriteFn writer, std::optional<nlohmann::json> init_options,
      std::chrono::milliseconds initialize_limit = INITIALIZE_LIMIT);

  // One request, answered before `deadline`; -32801 and -32802 are asked
  // again after a pause until then.
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> request(std::string method,
                                                                             nlohmann::json params,
                                                                             Clock::time_point deadline);
  // "shutdown" (3 s at most), then "exit"; failures are ignored.
  boost::asio::awaitable<void> shutdown();
  boost::asio::awaitable<std::optional<std::int32_t>> version_of(std::string path);
  boost::asio::awaitable<std::expected<std::int32_t, std::string>> sync_document(std::string path,
                                                                                 std::string language_id,
                                                                                 std::string text);
  boost::asio::awaitable<void> settle(std::chrono::milliseconds pause, std::chrono::milliseconds longest);
  // Change types: 1 created, 2 changed, 3 deleted.
  std::expected<void, std::string> files_changed(const std::vector<std::pair<std::string, int>>& changes);
  bool busy() const;
  bool alive() const;

  std::string server_info;
  bool definition = false;
  bool references = false;
  bool implementation = false;
  bool call_hierarchy = false;

 private:
  Session() = default;

  std::shared_ptr<Shared> shared_;
  bool let_go_ = false;
  util::AsyncMutex docs_mu_;
  std::map<std::string, std::pair<std::int32_t, std::string>> docs_;
};

nlohmann::json client_capabilities();
std::string uri_of(std::string_view path);
std::optional<std::string> rel_of(std::string_view uri);

}  // namespace tarn_engine::semantics::session
