// FrameClient: drives a real tarn-core over pipes, as the desktop application
// does: length-prefixed JSON frames on its stdin/stdout, its stderr collected.
// Blocking calls with time-outs, for tests and the example client.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_test {

using namespace std::chrono_literals;

// The 4-byte big-endian prefix and the body.
std::string frame_bytes(std::string_view body);
std::string frame_prefix(std::uint32_t n);

// Writes all of `bytes` to fd; false on failure.
bool write_all(int fd, std::string_view bytes);
// Reads frames from one descriptor. A frame that a time-out cuts is kept and
// finished by the next read, so a short time-out never costs a frame nor puts
// the reader in the middle of one.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next body; none at end of input or when no whole frame came in time.
  std::optional<std::string> next(std::chrono::milliseconds timeout);

 private:
  int fd_;
  std::string held_;  // bytes read past the last whole frame
};

// Envelopes as the client writes them.
nlohmann::json hello(std::vector<std::uint32_t> versions = {1}, std::uint32_t envelope_version = 1);
nlohmann::json request(std::string_view id, std::string_view method, nlohmann::json body,
                       std::uint32_t envelope_version = 1);
nlohmann::json cancel(std::string_view id);
nlohmann::json shutdown(std::string_view reason = "test");

class FrameClient {
 public:
  struct Options {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    std::vector<int> closed_fds;  // standard descriptors (0 to 2) the program starts without
  };
  // Starts `program` with the arguments; throws std::runtime_error when it cannot.
  FrameClient(std::string program, Options options);
  explicit FrameClient(std::vector<std::string> args);  // the built tarn-core
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  bool send_raw(std::string_view bytes);
  bool send_body(std::string_view body);
  bool send(const nlohmann::json& envelope) { return send_body(envelope.dump()); }

  std::optional<std::string> read_body(std::chrono::milliseconds timeout = 10s);
  // The next frame as JSON; none at end of output or time-out.
  std::optional<nlohmann::json> read(std::chrono::milliseconds timeout = 10s);
  // Sends hello [1] and reads the answer.
  nlohmann::json handshake(std::string_view client = "tests");
  // Sends a request and reads frames until its response comes (others are kept).
  nlohmann::json call(std::string_view id, std::string_view method, nlohmann::json body,
                      std::chrono::milliseconds timeout = 10s);

  void close_stdin();
  void close_stdout();  // the client stops reading: the core's writes fail
  // The exit code (or 128 + signal); kills the process after the time-out.
  int wait_exit(std::chrono::milliseconds timeout = 20s);
  // Everything the core wrote to standard error so far (after wait_exit: all of it).
  std::string stderr_text();
  pid_t pid() const { return pid_; }
  // The client's ends of the core's standard input and output.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }

 private:
  void drain_stderr(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::string stderr_;
  std::vector<nlohmann::json> pending_;
  std::optional<FrameReader> reader_;
  // With TARN_FRAME_LOG naming a folder, each whole body sent and received
  // is appended there, for the suite's check of every frame against the
  // protocol schema.
  std::FILE* log_ = nullptr;
  // A core's data directory (from --data-dir), whose lock a kill must have freed.
  std::filesystem::path data_dir_;
  std::size_t logged_ = 0;
  void log_frame(std::string_view direction, std::string_view body);
};

// The path of the built tarn-core.
std::string core_binary();

// The argument that starts a core in the smoke keychain profile. The core
// honours test knobs (TARN_TEST_*) only in a smoke or scripted profile; a test
// that sets one but needs no scripted provider starts the core in this one,
// which changes nothing else such a test sees (keys go to the smoke service of
// the platform store).
inline constexpr const char* KNOBS_PROFILE = "--smoke-keychain";

}  // namespace tarn_test
