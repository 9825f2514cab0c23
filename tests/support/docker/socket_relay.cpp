/*
 * Relays bytes between clients of a listening Unix socket and an upstream socket, in one of four
 * modes that can change while it runs. A single thread owns the list of connections and runs a
 * poll loop, so the list needs no lock. Other threads reach it through the atomic mode and a wake
 * pipe: set_mode stores the mode and writes a byte, and the destructor writes a different byte
 * that ends the loop. Each round applies a changed mode, rebuilds the poll set, accepts at most
 * one client and then moves what is ready.
 */
#include "tests/support/docker/socket_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tarn_test {

namespace {

int unix_socket(const std::string& path, bool listen_on) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind fails when the path already exists, so a socket file left by an earlier run is removed
  // first.
  if (listen_on) {
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false return; without it SIGPIPE could
    // end the whole test program.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Pair {
  int client = -1;
  int upstream = -1;  // -1 for a connection that is not passed on
  // A side that has ended its writing is half-closed onward, not dropped:
  // an attach stream whose input is closed still sends its output.
  bool client_done = false, upstream_done = false;
  void close_both() {
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
    // The -1 marks the pair as dead: later events of the same round no longer match it, and the
    // next round erases it.
    client = upstream = -1;
  }
};

}  // namespace

SocketRelay::SocketRelay(std::string path, std::string upstream)
    : path_(std::move(path)), upstream_(std::move(upstream)) {
  listen_fd_ = unix_socket(path_, true);
  if (listen_fd_ < 0) throw std::runtime_error("relay: cannot listen on " + path_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: no pipe");
  thread_ = std::thread([this] { serve(); });
}

SocketRelay::~SocketRelay() {
  (void)::write(wake_[1], "q", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void SocketRelay::set_mode(Mode mode) {
  // The mode is stored before the byte is written, so the thread that the byte wakes already finds
  // the new mode.
  mode_.store(mode);
  (void)::write(wake_[1], "m", 1);
}

void SocketRelay::serve() {
  std::vector<Pair> pairs;
  Mode seen = Mode::Pass;
  char buf[65536];
  while (true) {
    const Mode mode = mode_.load();
    if (mode != seen) {
      if (mode == Mode::Down || mode == Mode::Garbage)
        for (auto& p : pairs) p.close_both();
      seen = mode;
    }
    // This must come before the poll set is built, so that no closed descriptor gets into it.
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // While hanging, the pairs stay out of the poll set altogether: their bytes wait in the
    // kernel's buffers, and a hang-up cannot wake the loop again and again.
    if (mode != Mode::Hang) {
      for (const auto& p : pairs) {
        // A side at end of input stays readable for good, so polling it further would make the
        // loop spin.
        if (!p.client_done) fds.push_back({p.client, POLLIN, 0});
        if (p.upstream >= 0 && !p.upstream_done) fds.push_back({p.upstream, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents) {
      char c = 0;
      // One byte is taken per round; bytes left over keep the pipe readable, so a "q" behind
      // several "m" is still reached.
      if (::read(wake_[0], &c, 1) == 1 && c == 'q') break;
    }
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The mode as set now: a client that connected after a change may
      // be met before this thread has seen the change's wake-up.
      const Mode now = mode_.load();
      if (client >= 0) {
        if (now == Mode::Down) {
          ::close(client);
        } else if (now == Mode::Pass || now == Mode::Hang) {
          // A held connection reaches the daemon too, so what it holds goes
          // through once the relay passes again.
          const int up = unix_socket(upstream_, false);
          if (up < 0)
            ::close(client);
          else
            pairs.push_back({client, up});
        } else {
          pairs.push_back({client, -1});
        }
      }
    }
    // Entries 0 and 1 are the listener and the wake pipe. A client accepted in this round has no
    // entry yet and is first polled in the next.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      for (auto& p : pairs) {
        if (p.client < 0) continue;
        const bool from_client = fds[i].fd == p.client;
        if (!from_client && fds[i].fd != p.upstream) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        // End of input from the client sets client_done and shuts down writing to the upstream,
        // while the upstream's output still flows back. The pair closes once both sides have
        // ended.
        if (n == 0 && p.upstream >= 0 && mode_.load() == Mode::Pass) {
          (from_client ? p.client_done : p.upstream_done) = true;
          ::shutdown(from_client ? p.upstream : p.client, SHUT_WR);
          if (p.client_done && p.upstream_done) p.close_both();
          break;
        }
        if (n <= 0) {
          p.close_both();
          break;
        }
        if (mode_.load() == Mode::Garbage) {
          static const char junk[] = "\x16\x03\x01 this is not an HTTP answer \xff\xfe\r\n\r\n";
          (void)write_all(p.client, junk, sizeof(junk) - 1);
          p.close_both();
          break;
        }
        if (!write_all(from_client ? p.upstream : p.client, buf, static_cast<std::size_t>(n))) p.close_both();
        break;
      }
    }
  }
  for (auto& p : pairs) p.close_both();
}

}  // namespace tarn_test
