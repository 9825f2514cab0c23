// FakeDocker: a stand-in daemon on a Unix socket, for what a real dockerd
// cannot be made to do: answer as Windows or with an old API, say nothing,
// answer garbage, or give hostile bodies. Serves on a thread of its own.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarn_test {

class FakeDocker {
 public:
  // Holds: answers the ping and the version, and never any other request,
  // as a daemon stuck behind them would.
  enum class Mode { Answers, Silent, Garbage, Holds };
  // Fixed answers: the first whose text occurs in a request's line answers
  // it with 200 and that body (the ping excepted); a body that begins with
  // "HTTP/1.1 " is sent as the whole answer instead.
  using Answers = std::vector<std::pair<std::string, std::string>>;
  FakeDocker(std::string path, Mode mode, std::string api_version = "1.41", std::string os = "linux",
             Answers answers = {});
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  const std::string& path() const { return path_; }
  int connections() const { return connections_.load(); }
  // The request lines received so far, in order.
  std::vector<std::string> requests() const;
  // Replaces the fixed answer for `part` (or adds it last), for the requests that come after.
  void set_answer(const std::string& part, std::string body);

 private:
  void serve();
  std::string path_;
  Mode mode_;
  std::string api_version_, os_;
  mutable std::mutex answers_mu_;
  Answers answers_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex requests_mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The socket of the suite's test daemon; throws with the reason the daemon
// could not run.
std::string test_docker_socket();

// For benchmarks: the socket in TARN_DOCKER_SOCKET, else the suite's test
// daemon's; without either it prints why and ends the program with status 1.
std::string bench_docker_socket();

}  // namespace tarn_test
