/*
 * Answers Docker API requests on a Unix socket with canned replies, all from one background
 * thread. serve() polls a stop pipe, the listener and the open connections, cuts requests out of
 * the bytes and picks a reply by mode and by the answers table. Callers may read the request log
 * or change answers meanwhile, so each has its own mutex. The two free functions at the end
 * instead locate the socket of a real daemon.
 */
#include "tests/support/docker/fake_docker.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tests/support/build_paths.hpp"

namespace tarn_test {

// A leftover socket file is unlinked first, because bind fails on a path that exists.
FakeDocker::FakeDocker(std::string path, Mode mode, std::string api_version, std::string os, Answers answers)
    : path_(std::move(path)),
      mode_(mode),
      api_version_(std::move(api_version)),
      os_(std::move(os)),
      answers_(std::move(answers)) {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe(stop_pipe_) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
  // Started last: the socket already listens, so clients can connect once the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

// The byte wakes a poll that has no timeout; the join must come before the closes, since serve()
// uses these descriptors until it returns.
FakeDocker::~FakeDocker() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::unlink(path_.c_str());
}

void FakeDocker::serve() {
  // Bytes received per connection that do not yet form a complete request head.
  std::map<int, std::string> conns;
  while (true) {
    // Rebuilt each round with fixed slots 0 and 1, so clients start at index 2 and a new one is
    // first polled next round.
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, _] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conns[c];
        ++connections_;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        conns.erase(fd);
        continue;
      }
      auto& pending = conns[fd];
      pending.append(buf, static_cast<std::size_t>(n));
      if (mode_ == Mode::Silent) continue;
      std::size_t end;
      // One read may hold several requests or a part: "GET /_ping HTTP/1.1", a blank line, then
      // "GET /ver" yields one request and leaves "GET /ver" pending.
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        const std::string request = pending.substr(0, end);
        pending.erase(0, end + 4);
        std::string answer;
        const std::string line = request.substr(0, request.find("\r\n"));
        {
          std::lock_guard lock(requests_mu_);
          requests_.push_back(line);
        }
        std::optional<std::string> found;
        {
          std::lock_guard lock(answers_mu_);
          // The first match in table order wins, so "/containers" placed before "/containers/json"
          // hides the latter.
          for (const auto& [part, body] : answers_) {
            if (line.find(part) != std::string::npos) {
              found = body;
              break;
            }
          }
        }
        const std::string* fixed = found ? &*found : nullptr;
        // The request is already logged, but its client waits on an open connection without a
        // reply.
        if (mode_ == Mode::Holds && request.find(" /_ping ") == std::string::npos &&
            request.find("/version ") == std::string::npos)
          continue;
        if (mode_ == Mode::Garbage) {
          answer = "this is not HTTP\r\n\r\n";
        } else if (request.find(" /_ping ") != std::string::npos) {
          answer = "HTTP/1.1 200 OK\r\nApi-Version: " + api_version_ + "\r\nOstype: " + os_ +
                   "\r\nContent-Length: 2\r\n\r\nOK";
        } else if (fixed != nullptr && fixed->starts_with("HTTP/1.1 ")) {
          answer = *fixed;
        } else if (fixed != nullptr) {
          answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(fixed->size()) + "\r\n\r\n" + *fixed;
        } else if (request.find("/version ") != std::string::npos) {
          const std::string body = "{\"Os\":\"" + os_ + "\",\"ApiVersion\":\"" + api_version_ + "\"}";
          answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        } else {
          answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        // A write may accept only part of the answer.
        for (std::size_t at = 0; at < answer.size();) {
          const ssize_t w = ::write(fd, answer.data() + at, answer.size() - at);
          if (w <= 0) break;
          at += static_cast<std::size_t>(w);
        }
      }
    }
  }
  for (const auto& [fd, _] : conns) ::close(fd);
}

std::vector<std::string> FakeDocker::requests() const {
  std::lock_guard lock(requests_mu_);
  return requests_;
}

// Replacing in place keeps the entry's precedence; a new part goes last.
void FakeDocker::set_answer(const std::string& part, std::string body) {
  std::lock_guard lock(answers_mu_);
  for (auto& [p, b] : answers_)
    if (p == part) {
      b = std::move(body);
      return;
    }
  answers_.emplace_back(part, std::move(body));
}

// The state file's first line is either a directory, so "/tmp/d" gives "/tmp/d/docker.sock", or
// "failed: " and a reason.
std::string test_docker_socket() {
  const std::string state = dockerd_state_file();
  std::ifstream in(state);
  std::string line;
  if (state.empty() || !in || !std::getline(in, line)) {
    throw std::runtime_error("the test Docker daemon was not started (its fixture writes " + state + ")");
  }
  if (line.starts_with("failed: "))
    throw std::runtime_error("the test Docker daemon cannot run: " + line.substr(8));
  return line + "/docker.sock";
}

// The environment variable wins; without a daemon the process exits with 1 instead of throwing.
std::string bench_docker_socket() {
  if (const char* s = std::getenv("TARN_DOCKER_SOCKET")) return s;
  try {
    return test_docker_socket();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
}

}  // namespace tarn_test
