// The reading side of an attached container for a client that speaks over
// its standard streams (a language server, an MCP server): a pump copies the
// container's standard-output frames, in order, into an in-memory one-way
// pipe of at most PIPE_CAPACITY bytes, waiting while it is full, and drops
// standard error. The client reads the pipe; its end is the end of the
// container's output. Engine-thread only.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tarn-engine/src/sandbox/docker/api.hpp"

namespace tarn_engine::sandbox::docker {

inline constexpr std::size_t PIPE_CAPACITY = 1'048'576;

class Pipe {
 public:
  explicit Pipe(const boost::asio::any_io_executor& ex);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // False once the reader has gone: the writer should stop.
  boost::asio::awaitable<bool> write(std::string bytes);
  // Everything written and not yet read; none once the writer has closed
  // and all was read, or the reader has closed.
  boost::asio::awaitable<std::optional<std::string>> read();
  void close_writer();
  void close_reader();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Standard-output frames of `streams` into `pipe`, until the stream ends or
// fails or the reader goes; the pipe's writer is closed at the end.
boost::asio::awaitable<void> pump(AttachStream streams, std::shared_ptr<Pipe> pipe);

// The pump spawned on `ex`, stopped when `abort` is emitted (terminal).
void spawn_pump(const boost::asio::any_io_executor& ex, AttachStream streams, std::shared_ptr<Pipe> pipe,
                std::shared_ptr<boost::asio::cancellation_signal> abort);

}  // namespace tarn_engine::sandbox::docker
