// Peer: the request bookkeeping of one JSON-RPC 2.0 connection, whatever
// frames its messages: ids for our requests, the requests waiting for their
// answers until a deadline or their caller's cancellation, a writer that
// sends our messages in order, and an end that fails every waiter with why.
// The protocol on top reads and unframes the other side's messages itself
// and hands each answer in by id, so its own checks stay its own.
// Engine-thread only.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/runtime/wake.hpp"

namespace tarn_engine::jsonrpc {

using Clock = std::chrono::steady_clock;

// Bytes to the other side, or why they could not be written.
using WriteFn = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string)>;

struct Options {
  // A message's text to the bytes that carry it on the wire.
  std::string (*frame)(std::string text) = nullptr;
  // Why the connection ended when the reading just stopped, and when the
  // loop was aborted.
  std::string gone;
  std::string aborted;
  // Bytes of ours that may wait to be written (0: no bound); past it the
  // connection ends with `overflow`, as the other side reads none of them.
  std::size_t queue_limit = 0;
  std::string overflow;
  // With it, a failed write ends the connection with it and the writer's
  // reason; without it, the writer only stops.
  std::optional<std::string> write_failed;
  // What tells the other side that a request was given up on; without it,
  // the other side is not told.
  nlohmann::json (*cancel_notice)(std::int64_t id) = nullptr;
};

// An answer to one of our requests: the whole message and its bytes.
struct Answer {
  nlohmann::json message;
  std::size_t bytes = 0;
};

// No answer: the deadline came first, or why none can come.
struct NoAnswer {
  bool timed_out = false;
  std::string why;
  // The caller's token was cancelled first.
  bool cancelled = false;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(const boost::asio::any_io_executor& ex, WriteFn writer, Options options);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs `reading`, which returns why it stopped, with the writer beside it;
  // its end, however it comes, ends the connection.
  void run(boost::asio::awaitable<std::string> reading);
  // Aborts a loop still running.
  void abort();
  // Every waiter learns it, and why, at once; later requests are told too.
  void end(std::string why);
  bool ended() const { return ended_; }
  bool loop_done() const { return loop_done_; }
  const std::string& why() const { return why_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  void send(const nlohmann::json& message);
  // Without params when they are null.
  void notify(std::string method, nlohmann::json params);
  void respond(const nlohmann::json& id, nlohmann::json result);
  void respond_error(const nlohmann::json& id, int code, std::string message);

  // The last id our requests used; none was sent above it.
  std::int64_t last_id() const { return next_id_; }
  // The answer to our request `id`; false when no one waits for it (it came
  // late, after its caller gave up).
  bool deliver(std::int64_t id, nlohmann::json message, std::size_t bytes);
  // Fails every request waiting, the connection left open.
  void fail_waiting(std::string_view why);

  // Sends one request (params left out when null) and waits for its answer
  // until `deadline`. Given up on, by the deadline, the caller's cancellation
  // (which throws) or `cancel` (NoAnswer::cancelled), it is forgotten and a
  // late answer dropped. `cancel` stops the wait where it is, without racing
  // it against another coroutine, whose start and end each cost a hand-off.
  static boost::asio::awaitable<std::expected<Answer, NoAnswer>> exchange(
      std::shared_ptr<Peer> peer, std::string method, nlohmann::json params, Clock::time_point deadline,
      const CancellationToken* cancel = nullptr);

 private:
  struct Pending;
  static boost::asio::awaitable<void> loop(std::shared_ptr<Peer> self,
                                           boost::asio::awaitable<std::string> reading);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<Peer> self);

  boost::asio::any_io_executor executor_;
  WriteFn writer_;
  Options options_;
  bool ended_ = false;
  bool loop_done_ = false;
  std::string why_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;  // the bytes in `out_`
  runtime::Wake wake_writer_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  // Shared with the loop's completion, so it outlives the loop's frame.
  std::shared_ptr<boost::asio::cancellation_signal> abort_ =
      std::make_shared<boost::asio::cancellation_signal>();
};

}  // namespace tarn_engine::jsonrpc
