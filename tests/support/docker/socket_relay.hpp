// SocketRelay: a Unix socket in front of the test daemon's, for a daemon
// that stops answering part-way. It passes bytes both ways until told
// otherwise: Down closes every connection and refuses new ones, Hang keeps
// them open and passes nothing, Garbage answers whatever comes with bytes
// that are no HTTP. Serves on a thread of its own.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tarn_test {

class SocketRelay {
 public:
  enum class Mode { Pass, Down, Hang, Garbage };
  SocketRelay(std::string path, std::string upstream);
  ~SocketRelay();
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  const std::string& path() const { return path_; }
  void set_mode(Mode mode);

 private:
  void serve();
  std::string path_, upstream_;
  std::atomic<Mode> mode_{Mode::Pass};
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tarn_test
