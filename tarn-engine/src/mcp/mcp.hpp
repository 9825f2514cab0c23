// Mcp: the sandbox MCP servers subsystem, owned by the Engine (engine.mcp()).
// The registry of servers the person added (image and command) with the
// tools each last reported and the digest the person approved; live
// sessions, one container per task and server (at most 8, under one async
// mutex held across a whole start); and tool calls, each sent call in the
// `mcp_calls` ledger first and finished once, never retried.
// Free of Docker headers: the task's cancellation and the agent's run end
// call mcp_close_task through it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/mcp.hpp"
#include "domain/api/params_records.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::mcp {

struct McpSession;

inline constexpr std::size_t MAX_SESSIONS = 8;
inline constexpr std::chrono::milliseconds HANDSHAKE_LIMIT{30'000};
// A listing has no limit of its own in the protocol; a server that never
// answers one should not hold its caller for ever.
inline constexpr std::chrono::milliseconds LISTING_TIME_LIMIT{60'000};
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{600'000};
inline constexpr std::size_t OUTPUT_LIMIT = 32'768;
inline constexpr std::size_t DESCRIPTION_LIMIT = 2'000;

inline constexpr std::string_view REFERENCE_NAME = "everything";
inline constexpr std::string_view REFERENCE_IMAGE = "tarn-mcp-everything:1";
inline constexpr std::string_view REFERENCE_DOCKERFILE =
    "FROM node:24-alpine\n"
    "RUN npm install -g @modelcontextprotocol/server-everything@2026.8.31 && npm cache clean --force\n"
    "USER 1000:1000\n";
// What a call abandoned mid-way (its caller gone, or the engine stopped) is finished with.
inline constexpr std::string_view ABANDONED_NOTE =
    "the app stopped while the tool ran; it may have acted. Not retried.";

// SANDBOX_UNAVAILABLE, AFTER_BACKOFF.
error::EngineError unavailable(std::string message);

class Mcp {
 public:
  explicit Mcp(Engine& engine);
  ~Mcp();
  Mcp(const Mcp&) = delete;
  Mcp& operator=(const Mcp&) = delete;

  // --- the registry
  // "mcp.add": checks the name, image and command; the same definition again
  // changes nothing, another under the name conflicts.
  boost::asio::awaitable<Result<tarn_domain::api::McpServerInfo>> mcp_add(
      tarn_domain::api::McpAddRequest request);
  // "mcp.install_reference": builds the reference image when it is missing,
  // then adds the reference server.
  boost::asio::awaitable<Result<tarn_domain::api::McpServerInfo>> mcp_install_reference();
  boost::asio::awaitable<Result<tarn_domain::api::McpListResponse>> mcp_list();
  // "mcp.approve": the tool's current digest becomes its approved one.
  boost::asio::awaitable<Result<tarn_domain::api::McpServerInfo>> mcp_approve(std::string name,
                                                                              std::string tool);
  boost::asio::awaitable<Result<tarn_domain::api::McpServerInfo>> mcp_server_info(std::string name);
  // Brings the server's tool rows in line with a listing, in one write
  // transaction: tools with invalid names skipped, unlisted ones removed.
  boost::asio::awaitable<Result<void>> mcp_record_tools(std::string server,
                                                        std::vector<nlohmann::json> tools);

  // The definitions of the approved tools of the servers named, server by
  // server in the names' order, each server's tools by name; an unknown
  // server fails the whole list.
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> mcp_tool_definitions(
      std::vector<std::string> names);

  // --- sessions
  // The live session of the task (none: a task-less one) with the server,
  // started when there is none.
  boost::asio::awaitable<Result<std::shared_ptr<McpSession>>> mcp_session(std::optional<std::string> task_id,
                                                                          std::string server);
  // Ends the session under the key: out of the map, its container removed.
  boost::asio::awaitable<void> mcp_drop_session(std::string key);
  // Ends every session of the task.
  boost::asio::awaitable<void> mcp_close_task(std::string task_id);
  // The containers of live sessions and of sessions being started, which
  // the sandbox clean-up leaves alone. Never waits.
  std::set<std::string> live_mcp_containers() const;
  // "mcp.refresh": the server's tools through a task-less session, recorded.
  boost::asio::awaitable<Result<tarn_domain::api::McpServerInfo>> mcp_refresh(std::string name);
  // The "mcp" shutdown slot: every session dropped.
  boost::asio::awaitable<void> mcp_shutdown();

  // --- calls
  // "mcp.call": an approved tool, checked live, called once in the task's session.
  boost::asio::awaitable<Result<tarn_domain::api::McpCallInfo>> mcp_call(
      tarn_domain::api::McpCallRequest request);
  // Engine open: calls a previous process left RUNNING end UNKNOWN_OUTCOME.
  boost::asio::awaitable<Result<void>> recover_calls();

  // The tool-call time-out, read once per call.
  std::chrono::milliseconds call_timeout() const;
  // --- for tests
  void use_call_timeout(std::chrono::milliseconds timeout);
  void use_handshake_limit(std::chrono::milliseconds limit) { handshake_limit_ = limit; }

 private:
  Engine& engine_;
  // The sandbox session map, "{task}|{server}" ("-" for no task), and its lock.
  util::AsyncMutex sessions_lock_;
  std::map<std::string, std::shared_ptr<McpSession>> sessions_;
  // Containers of starts in progress, named before they are made.
  std::set<std::string> starting_;
  mutable std::mutex timeout_mu_;
  std::chrono::milliseconds call_timeout_;
  std::chrono::milliseconds handshake_limit_;
};

// "{task}|{server}", "-" in place of no task.
std::string session_key(const std::optional<std::string>& task_id, std::string_view server);

}  // namespace tarn_engine::mcp
