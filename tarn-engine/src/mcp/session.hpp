// One live sandbox MCP session: its container, the MCP client over the
// container's standard streams, and the pump feeding the client. The last
// holder to let go stops the pump and closes the client; removing the
// container is the dropper's (Mcp::mcp_drop_session).
#pragma once
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <optional>
#include <string>

#include "tarn-engine/src/mcp/client/client.hpp"
#include "tarn-engine/src/sandbox/docker/attach_pipe.hpp"

namespace tarn_engine::mcp {

struct McpSession {
  McpSession() = default;
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;
  ~McpSession() { stop(); }

  // Ends the pump and the client; in-flight requests fail as Closed. The
  // attach connection is closed too: a daemon still copying a flood of
  // output into it would otherwise hold up the container's removal.
  void stop() {
    if (pump) pump->emit(boost::asio::cancellation_type::terminal);
    if (pipe) pipe->close_reader();
    if (client) client->close();
    if (streams) streams->close();
  }

  std::string key;
  std::string container;
  std::shared_ptr<client::Client> client;
  std::shared_ptr<sandbox::docker::Pipe> pipe;
  std::optional<sandbox::docker::AttachStream> streams;
  // Shared with the pump's completion, so it outlives the pump's frame.
  std::shared_ptr<boost::asio::cancellation_signal> pump =
      std::make_shared<boost::asio::cancellation_signal>();
};

}  // namespace tarn_engine::mcp
