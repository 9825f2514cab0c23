// What the module's files share: a live session, the engine's side of a
// server's requests, and a question waiting for the person.
#pragma once
#include <sys/types.h>

#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/api/mcp_hosts.hpp"
#include "tarn-engine/src/connectors/transport/bounded_client.hpp"
#include "tarn-engine/src/mcp/client/client.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/runtime/wake.hpp"

namespace tarn_engine::mcp_hosts {

// One live session with a configured server: the MCP client over the
// server's transport, and for a local command its process and the reader
// copying its standard error into the server's log ring. The last holder to
// let go ends it, unless the server was removed or switched off first.
struct HostSession {
  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // Stops the reader, kills the process (reaped on the blocking pool) and
  // closes the client, so every call waiting on it ends at once. Once only.
  void end();
  // Why the person's change ended it while calls may still run on it.
  std::optional<std::string> stopped;
  bool ended = false;

  std::shared_ptr<mcp::client::Client> client;
  // The stdio process, taken out once by the end.
  std::mutex child_mu;
  std::optional<pid_t> child;
  std::shared_ptr<boost::asio::cancellation_signal> reader;
  // The turn of the call in progress, for the handler's status events.
  std::shared_ptr<std::uint32_t> turn = std::make_shared<std::uint32_t>(0);
  // Closes the transport's own resources (the HTTP client's); may be empty.
  std::function<void()> on_end;
};

// The engine's side of a configured server's requests: ping, roots (none),
// form elicitation when the session serves a run; the rest refused.
struct Handler {
  std::weak_ptr<Engine> engine;
  std::string server;
  std::optional<SessionContext> context;
  std::shared_ptr<std::uint32_t> turn;
};

// A question waiting for the person. Its answer is handed over once: the
// first answer takes it; the waiter's end or the task's close withdraws it.
struct Pending {
  explicit Pending(const boost::asio::any_io_executor& ex) : wake(ex) {}
  // Never changed once listed, so a listing may read it on the blocking pool.
  std::shared_ptr<const tarn_domain::api::McpRequest> request;
  bool taken = false;
  bool withdrawn = false;
  std::optional<tarn_domain::api::McpAnswerRequest> answer;
  runtime::Wake wake;
};

// The text shown for a configured server's transport failure.
std::string host_remote_error(connectors::transport::RemoteError e);

// Kills the process group and reaps the leader on the blocking pool.
void end_child(pid_t pid);

}  // namespace tarn_engine::mcp_hosts
