// The Docker Engine API over the daemon's Unix socket: requests through the
// engine's HTTP client (HTTP/1.1 on the socket), the multiplexed log and attach
// streams, and the hijacked attach connection that carries a container's
// standard input and output. Main-thread only, like the rest of the engine.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/util/percent.hpp"

namespace tarn_engine::sandbox::docker {

// Every answer must come within this long of its request; streams (attach,
// logs, pulls, builds, archives) are bounded only up to their answer's headers.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{120};
// The newest API the sandbox asks for; a daemon speaking an older one is
// addressed in its own version, down to the floor.
inline constexpr std::string_view NEWEST_API = "1.53";
inline constexpr std::string_view OLDEST_API = "1.41";
// The largest whole answer `call` takes; streams have limits of their own.
inline constexpr std::size_t ANSWER_LIMIT = 64u << 20;

// A failed call: the answer's status (0 when none came) and the cause.
struct ApiError {
  std::uint16_t status = 0;
  std::string text;
  // The caller's deadline passed before the answer came.
  bool deadline = false;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

// One frame of a multiplexed stream: 0 stdin, 1 stdout, 2 stderr.
struct Frame {
  std::uint8_t stream = 1;
  std::string bytes;
};

// Splits the daemon's multiplexed stream into frames as its bytes arrive.
class FrameReader {
 public:
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next whole frame, if one has arrived.
  std::optional<Frame> next();
  // Bytes of a frame that has begun but not ended.
  bool partial() const { return pending_.size() > pos_; }

 private:
  std::string pending_;
  std::size_t pos_ = 0;
};

// A hijacked attach connection: the container's output as frames, and its
// standard input. Copies share the one connection.
class AttachStream {
 public:
  struct Impl;
  AttachStream() = default;
  explicit AttachStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next output frame; none at the end of the stream.
  boost::asio::awaitable<std::expected<std::optional<Frame>, std::string>> next();
  boost::asio::awaitable<std::expected<void, std::string>> write(std::string bytes);
  // Ends the input side (the program sees end of file); output goes on.
  void close_input();
  // Ends both sides; a read or write in progress ends with a failure.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

class Api {
 public:
  static std::expected<Api, std::string> create(boost::asio::any_io_executor executor,
                                                std::string socket_path);

  // The version requests are addressed in ("1.41"); NEWEST_API until set.
  void use_version(std::string version) { version_ = std::move(version); }
  const std::string& version() const { return version_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // One request under the API version and its whole answer; an answer of 400
  // or more fails with the daemon's message. `deadline` replaces the request
  // time-out.
  boost::asio::awaitable<ApiResult<Answer>> call(std::string method, std::string target,
                                                 std::string body = {}, std::string content_type = {},
                                                 std::optional<http::Clock::time_point> deadline = {}) const;
  // The same for a target outside the versioned API (the ping).
  boost::asio::awaitable<ApiResult<http::Response>> send_raw(
      std::string method, std::string target, std::optional<http::Clock::time_point> deadline) const;
  // A request whose answer body is read as a stream; only the headers are
  // awaited (within the request time-out).
  boost::asio::awaitable<ApiResult<http::Response>> stream(std::string method, std::string target,
                                                           std::string body = {},
                                                           std::string content_type = {}) const;
  // Attaches to a container over a connection of its own, which the daemon
  // then hands to the container's streams. A TTY container's stream is `raw`:
  // not multiplexed, each read comes back as one stdout frame as it arrived.
  boost::asio::awaitable<ApiResult<AttachStream>> attach(std::string target, bool raw = false) const;

 private:
  Api(boost::asio::any_io_executor executor, http::Client client, std::string socket)
      : executor_(std::move(executor)), client_(std::move(client)), socket_(std::move(socket)) {}

  boost::asio::awaitable<ApiResult<http::Response>> open(
      std::string method, std::string url, std::string body, std::string content_type,
      std::optional<http::Clock::time_point> deadline) const;

  boost::asio::any_io_executor executor_;
  http::Client client_;
  std::string socket_;
  std::string version_{NEWEST_API};
};

// A name as one percent-encoded path segment or query value.
inline std::string encode(std::string_view text) { return util::percent_encode(text); }
// The message of a failed answer's body: its JSON "message", else the text.
std::string answer_message(std::string_view body);
// The cause's description as the steps report it.
std::string describe(const ApiError& e);

}  // namespace tarn_engine::sandbox::docker
