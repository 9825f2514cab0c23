// ScriptedProvider: a small HTTP/1.1 server of our own on loopback that plays
// the model provider (and any other outside service) for tests. Each route
// answers with scripted replies: a status, headers and a body sent step by
// step (bytes, pauses, a stall until the client hangs up, an abrupt drop). With
// `tls`, it speaks HTTPS with a self-signed certificate made at start, which
// no client trusts. Requests are recorded for assertions.
//
// Routes and replies are set before requests arrive; the server may run on its
// own thread (the record is locked), but `wait_until` must run on the server's
// executor.
#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn_test {

struct Step {
  enum class Kind { Send, Pause, Stall, Drop, Repeat };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds pause{0};

  static Step send(std::string b) { return {Kind::Send, std::move(b), {}}; }
  static Step sleep(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
  static Step stall() { return {Kind::Stall, {}, {}}; }
  static Step drop() { return {Kind::Drop, {}, {}}; }
  // The bytes sent as a chunk again and again until the client hangs up: an
  // endless body.
  static Step repeat(std::string b) { return {Kind::Repeat, std::move(b), {}}; }
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Step> body;                     // each Send step is one chunk of a chunked body
  std::chrono::milliseconds header_delay{0};  // wait before answering at all
  bool stall_before_headers = false;          // never answer; wait for the client to hang up
  // When set, the reply waits (after any header delay) until the test sets
  // it: a slow answer whose end the test chooses.
  std::shared_ptr<std::atomic<bool>> held;
  // The connection is closed once the reply is sent, without saying so in a
  // header first: a server that ends idle connections of its own accord.
  bool close_after = false;

  // An event stream: one "data: ..." event per payload, each its own chunk.
  static Reply sse(const std::vector<std::string>& payloads);
  static Reply json(unsigned status, std::string body);
  static Reply text(unsigned status, std::string body);
};

struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // When the request had arrived whole, and when its reply's last byte went out.
  std::chrono::steady_clock::time_point arrived{};
  std::chrono::steady_clock::time_point answered{};
  // Which accepted connection carried it, counted from 1.
  std::size_t connection = 0;
};

class ScriptedProvider {
 public:
  explicit ScriptedProvider(boost::asio::any_io_executor executor, bool tls = false);
  ~ScriptedProvider();
  ScriptedProvider(const ScriptedProvider&) = delete;
  ScriptedProvider& operator=(const ScriptedProvider&) = delete;

  // "http://127.0.0.1:PORT" (https with tls).
  std::string base_url() const;
  std::uint16_t port() const;

  // Requests to `path` (the target without its query) take the replies in
  // turn; the last one repeats. Unknown paths answer 404.
  void on(const std::string& path, std::vector<Reply> replies);
  void on(const std::string& path, Reply reply) { on(path, std::vector<Reply>{std::move(reply)}); }

  std::vector<Received> requests() const;
  std::size_t count(const std::string& path) const;
  // Connections the client closed while the server was still sending or stalled.
  std::size_t hangups() const;
  // When the server finished writing the last byte of the newest reply.
  std::chrono::steady_clock::time_point last_byte_sent() const;

  // Completes once `done()` holds, re-checked after each request and hang-up.
  boost::asio::awaitable<void> wait_until(std::function<bool()> done);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarn_test
