// McpHosts: the MCP servers the person configures on the Mac, owned by the
// Engine (engine.mcp_hosts()). One document of servers under meta
// "mcp.hosts.v1" (store.hpp), changed only under one lock held from load to
// save; live sessions per task and server ("{task}|{server}") and one
// management session per server ("mgmt|{server}"), started on demand and
// never under a lock; the last status and a ring of log lines per server;
// tool calls that ask the person first unless allowed; the questions put to
// the person; and the definitions of the approved tools offered to runs.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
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
#include <vector>

#include "domain/api/connectors.hpp"
#include "domain/api/mcp.hpp"
#include "domain/api/mcp_hosts.hpp"
#include "tarn-engine/src/mcp_hosts/store.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/runtime/started.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::mcp_hosts {

struct HostSession;
struct Handler;

// A caller's rows that go with a call's ledger: `with_row` in the transaction
// that writes the ledger row before the request is sent (or in one of its own
// first, when the person is asked, since the question is published), and
// `with_finish` in the one that finishes the row. Each flag says its rows were
// committed; the caller stores what was not (the call ended before its row,
// or a write failed).
//
// With `finish_later`, the call returns once the finish's job is on its way
// and leaves it in `finishing`: the caller goes on meanwhile and waits for it
// before anything else it writes.
struct CallRows {
  std::function<Result<void>(storage::Connection&)> with_row;
  std::function<Result<void>(storage::Connection&, const tarn_domain::api::McpCallInfo&)> with_finish;
  bool row_stored = false;
  bool finish_stored = false;
  bool finish_later = false;
  std::shared_ptr<runtime::Started<Result<void>>> finishing;
};
struct Pending;

inline constexpr std::size_t LOG_LINES = 400;
inline constexpr std::size_t LOG_LINE_BYTES = 2'000;
inline constexpr std::size_t FORM_ANSWER_LIMIT = 65'536;
// A server's forms waiting for the person at once: of one task's calls, and
// of all its sessions together. The rest are refused to the server.
inline constexpr std::size_t FORMS_PER_CALL = 4;
inline constexpr std::size_t FORMS_PER_SERVER = 8;
inline constexpr std::string_view DECLINED_NOTE =
    "Declined by the user. Continue without it, or say what you need.";

// A server's ring of recent log lines, oldest first.
struct LogRing {
  std::mutex mu;
  std::deque<std::string> lines;
};
// Redacted, clipped to LOG_LINE_BYTES, the oldest dropped past LOG_LINES.
void push_log(LogRing& ring, std::string_view line);

// NOT_FOUND "no MCP server named {}".
error::EngineError not_found(std::string_view name);
// SANDBOX_UNAVAILABLE, AFTER_BACKOFF.
error::EngineError unavailable(std::string message);

// What a session serves: a task's calls, or none (refresh).
struct SessionContext {
  std::string task_id;
  std::string thread_id;
  CancellationToken cancel;
};

class McpHosts {
 public:
  explicit McpHosts(Engine& engine);
  ~McpHosts();
  McpHosts(const McpHosts&) = delete;
  McpHosts& operator=(const McpHosts&) = delete;

  // --- the store
  boost::asio::awaitable<Result<StoredConfig>> load_hosts();

  // --- management ("mcp_hosts.*")
  boost::asio::awaitable<Result<tarn_domain::api::McpHostListResponse>> mcp_hosts_list();
  boost::asio::awaitable<Result<tarn_domain::api::McpHostInfo>> mcp_hosts_save(
      tarn_domain::api::McpHostSaveRequest request);
  boost::asio::awaitable<Result<nlohmann::json>> mcp_hosts_remove(tarn_domain::api::McpHostRef request);
  boost::asio::awaitable<Result<tarn_domain::api::McpHostInfo>> mcp_hosts_approve(
      tarn_domain::api::McpHostApproveRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::McpHostInfo>> mcp_hosts_set_enabled(
      tarn_domain::api::McpHostEnableRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::McpHostInfo>> mcp_hosts_set_tool_enabled(
      tarn_domain::api::McpHostToolEnableRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::McpHostInfo>> mcp_hosts_refresh(
      tarn_domain::api::McpHostRef request);
  boost::asio::awaitable<Result<tarn_domain::api::McpHostLogsResponse>> mcp_hosts_logs(
      tarn_domain::api::McpHostRef request);
  // A pending sign-in flow of an "http" server (key "host--{name}"); once the
  // browser is back the server is refreshed with the new token.
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorFlowInfo>> mcp_hosts_sign_in(
      tarn_domain::api::McpHostRef request);
  // The listed tools merged into the stored server: invalid names skipped,
  // unlisted ones dropped, approvals and switches kept.
  boost::asio::awaitable<Result<void>> record_host_tools(std::string name, std::vector<nlohmann::json> tools);
  tarn_domain::api::McpHostInfo host_info(const StoredServer& server);

  // --- status and logs
  void set_host_status(const std::string& name, tarn_domain::api::McpHostStatus status,
                       std::optional<std::string> detail);
  std::shared_ptr<LogRing> log_ring(const std::string& name);

  // --- sessions
  boost::asio::awaitable<Result<std::shared_ptr<HostSession>>> host_session(
      std::string name, std::string key, std::optional<SessionContext> context);
  boost::asio::awaitable<void> drop_host_session(std::string key);
  boost::asio::awaitable<void> close_host_server(std::string name);
  // The server was removed or switched off: its sessions end now, their
  // running calls settle with `why`, and its forms waiting are withdrawn.
  boost::asio::awaitable<void> end_host_server(std::string name, std::string why);
  // Every session of the task and its questions still waiting.
  boost::asio::awaitable<void> close_host_task(std::string task_id);
  // The "mcp_hosts" shutdown slot: every session dropped.
  boost::asio::awaitable<void> mcp_hosts_shutdown();

  // --- calls
  // `rows` (optional) are the caller's rows stored in the ledger's own
  // transactions, so that they cost no commit of their own.
  boost::asio::awaitable<Result<tarn_domain::api::McpCallInfo>> mcp_hosts_call(
      std::string task_id, std::string thread_id, std::string server, std::string tool,
      nlohmann::json arguments, CancellationToken cancel, std::uint32_t turn, CallRows* rows = nullptr);

  // --- questions to the person
  boost::asio::awaitable<tarn_domain::api::McpRequestDecision> ask_tool_call(
      std::string server, std::string tool, bool read_only, nlohmann::json arguments, std::string task_id,
      std::string thread_id, std::uint32_t turn, CancellationToken cancel);
  // A server's form: the person's answer, or none (cancelled, withdrawn);
  // refused with why when too many of the server's forms wait already.
  boost::asio::awaitable<std::expected<std::optional<tarn_domain::api::McpAnswerRequest>, std::string>>
  ask_elicitation(const SessionContext& context, std::string server, std::string message,
                  nlohmann::json schema, std::shared_ptr<std::uint32_t> turn);
  boost::asio::awaitable<Result<tarn_domain::api::McpRequestsResponse>> mcp_requests(
      tarn_domain::api::McpRequestsRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::McpAnswerResponse>> mcp_answer_request(
      tarn_domain::api::McpAnswerRequest request);

  // --- tools offered to runs
  // The definitions of the enabled, approved tools of the enabled servers
  // named, in the names' order; a name not configured adds nothing.
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> mcp_hosts_tool_definitions(
      std::vector<std::string> names);

  // Emits a status delta for the task's run; failures are dropped.
  boost::asio::awaitable<void> emit_status(std::string task_id, std::uint32_t turn, std::string text);

 private:
  // Loads under the store lock, lets `change` edit the document and saves it
  // when `change` succeeds; the text of a document that did not read is kept
  // aside before the first write over it.
  // `change` answers whether it changed anything (nothing is written then).
  // The document as it stands after the change, shared with the cache.
  boost::asio::awaitable<Result<std::shared_ptr<const StoredConfig>>> modify(
      std::function<Result<bool>(StoredConfig&)> change);
  // Writes the document (after keeping aside `unreadable`, the text it
  // replaces when that did not read); the text and document written.
  boost::asio::awaitable<Result<std::shared_ptr<const std::pair<std::string, StoredConfig>>>> save_locked(
      StoredConfig config, std::optional<std::string> unreadable);
  // Makes `parsed` the cache's text and document.
  void keep_parsed(std::shared_ptr<const std::pair<std::string, StoredConfig>> parsed);
  // The document last read or written, as `parsed_` holds it now.
  std::shared_ptr<const std::pair<std::string, StoredConfig>> last_parsed();
  // Keeps a damaged document's text aside; the meta key it is kept under.
  boost::asio::awaitable<Result<std::string>> keep_unreadable(std::string raw);
  boost::asio::awaitable<Result<tarn_domain::api::McpHostInfo>> info_of(std::string name);
  boost::asio::awaitable<Result<void>> start_stdio(const StoredServer& server,
                                                   std::shared_ptr<HostSession> session, Handler handler);
  boost::asio::awaitable<Result<void>> start_http(const StoredServer& server,
                                                  std::shared_ptr<HostSession> session, Handler handler);
  boost::asio::awaitable<Result<void>> handshake(const StoredServer& server,
                                                 std::shared_ptr<HostSession> session);
  // A form is refused instead of listed when its call or its server has
  // as many waiting as the limits allow.
  boost::asio::awaitable<std::expected<std::optional<tarn_domain::api::McpAnswerRequest>, std::string>> ask(
      tarn_domain::api::McpRequest request, std::string status, std::uint32_t turn, CancellationToken cancel);
  // Takes the task's questions out of the list; their waiters see them withdrawn.
  void withdraw_requests(const std::string& task_id);
  // The same for the forms of one server.
  void withdraw_forms(const std::string& server);

  Engine& engine_;
  // Held from load to save by every writer; never across a session start or a wait.
  util::AsyncMutex store_lock_;
  // The session map and its lock, held for one lookup, insertion or removal.
  util::AsyncMutex sessions_lock_;
  std::map<std::string, std::shared_ptr<HostSession>> sessions_;
  std::mutex status_mu_;
  std::map<std::string, std::pair<tarn_domain::api::McpHostStatus, std::optional<std::string>>> status_;
  std::mutex rings_mu_;
  std::map<std::string, std::shared_ptr<LogRing>> rings_;
  // The stored text last read or written and what it parses to: every use
  // reads the text, and parses it again only once it changed. Compared,
  // copied, parsed and written on the pool: the document grows with the
  // servers' tools.
  std::mutex parsed_mu_;
  std::shared_ptr<const std::pair<std::string, StoredConfig>> parsed_;
  // thread id -> "{server}/{tool}" allowed for the rest of the conversation.
  std::mutex allowed_mu_;
  std::map<std::string, std::set<std::string>> allowed_;
  // The questions waiting for the person, oldest first.
  std::mutex pending_mu_;
  std::vector<std::shared_ptr<Pending>> pending_;
};

}  // namespace tarn_engine::mcp_hosts
