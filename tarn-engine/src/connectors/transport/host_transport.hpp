// HostTransport: a configured server's Streamable HTTP session as the byte
// stream the MCP client reads and writes (newline-delimited JSON-RPC). Each
// written message is POSTed through the BoundedClient; JSON answers and the
// messages of event-stream answers come back in arrival order. The session
// id the server gives is sent from then on, and the agreed protocol version
// once the handshake answered. Any failure ends the stream; its kind stays
// in the client's ErrorSlot. Engine-thread only.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tarn-engine/src/connectors/transport/bounded_client.hpp"

namespace tarn_engine::connectors::transport {

struct HostState;

class HostTransport {
 public:
  explicit HostTransport(BoundedClient client);
  ~HostTransport();
  HostTransport(const HostTransport&) = delete;
  HostTransport& operator=(const HostTransport&) = delete;

  // The next messages of the server, newline after each; none once ended.
  boost::asio::awaitable<std::optional<std::string>> read();
  // Sends every message of `bytes`; fails with the connector wording of the kind.
  boost::asio::awaitable<std::expected<void, std::string>> write(std::string bytes);
  // Ends the stream, stops open event streams and deletes the server's session.
  void close();
  const ErrorSlot& errors() const;

 private:
  std::shared_ptr<HostState> state_;
};

// Starts the transport over `client`.
std::shared_ptr<HostTransport> into_host_transport(BoundedClient client);

}  // namespace tarn_engine::connectors::transport
