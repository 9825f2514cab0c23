// SocketRelay: a Unix socket in front of the test daemon's, for what the
// daemon cannot be made to do mid-way through a request: hold every byte
// (a daemon that stops answering), cut every connection, or answer garbage.
// One thread of its own; the mode may change at any moment.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tarn_test {

class SocketRelay {
 public:
  // Hold still accepts and connects new clients but leaves their bytes unread. Cut closes the open
  // pairs and each new client. Garble waits until a client sends something, answers with junk and
  // closes that pair.
  enum class Mode { Pass, Hold, Cut, Garble };

  SocketRelay(std::string path, std::string upstream)
      : path_(std::move(path)), upstream_(std::move(upstream)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = address(path_);
    ::unlink(path_.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) return;
    if (::pipe(wake_) != 0) return;
    // Started last, since the thread uses the listening socket and the pipe from its first round.
    thread_ = std::thread([this] { serve(); });
  }
  ~SocketRelay() {
    // Set before the poke, so the woken loop sees it. The join has to precede the closes below, as
    // the thread still polls those descriptors until it ends.
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) close_pair(p);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
  }
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  const std::string& path() const { return path_; }
  void set(Mode m) {
    mode_ = m;
    poke();
  }

 private:
  struct Pair {
    int client = -1, daemon = -1;
  };
  static sockaddr_un address(const std::string& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  void poke() {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  static void close_pair(Pair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.daemon >= 0) ::close(p.daemon);
    p.client = p.daemon = -1;
  }
  // Copies what is waiting on `from` to `to`; false when either side ended.
  static bool pump(int from, int to) {
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    // A write may take fewer bytes than offered, so it is repeated until the whole chunk is out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }
  void serve() {
    while (!stop_) {
      // Read once per round, so that the list given to poll and the handling after it follow the
      // same mode.
      const Mode mode = mode_;
      if (mode == Mode::Cut)
        for (auto& p : pairs_) close_pair(p);
      // Closed pairs are dropped here and not inside the loop below, where removing one would
      // shift the others away from their poll entries.
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
      std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (mode != Mode::Hold)
        for (auto& p : pairs_) {
          fds.push_back({p.client, POLLIN, 0});
          fds.push_back({p.daemon, POLLIN, 0});
        }
      if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
      if (fds[1].revents) {
        char c[64];
        (void)!::read(wake_[0], c, sizeof c);
      }
      if (fds[0].revents & POLLIN) {
        Pair p;
        p.client = ::accept(listen_, nullptr, nullptr);
        // Reads the mode afresh, so a Cut set while poll was waiting already applies to this
        // client.
        if (mode_ == Mode::Cut) {
          ::close(p.client);
        } else {
          p.daemon = ::socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un a = address(upstream_);
          if (::connect(p.daemon, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close_pair(p);
          if (p.client >= 0) pairs_.push_back(p);
        }
      }
      if (mode == Mode::Hold) continue;
      // Pair i sits at entries 2 + 2i and 3 + 2i. A pair accepted in this round has no entries
      // yet: with one older pair there are 4, and the new one would need 4 and 5, so it waits for
      // the next round.
      for (std::size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
        Pair& p = pairs_[i];
        const bool from_client = fds[2 + 2 * i].revents != 0;
        const bool from_daemon = fds[2 + 2 * i + 1].revents != 0;
        if (mode == Mode::Garble && from_client) {
          char buf[65536];
          (void)!::read(p.client, buf, sizeof buf);
          const char* junk = "\x01\x02garbage, not HTTP at all\r\n\r\n\xff";
          (void)!::write(p.client, junk, std::strlen(junk));
          close_pair(p);
          continue;
        }
        if ((from_client && !pump(p.client, p.daemon)) || (from_daemon && !pump(p.daemon, p.client)))
          close_pair(p);
      }
    }
  }

  std::string path_, upstream_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<Mode> mode_{Mode::Pass};
  std::atomic<bool> stop_{false};
  // Belongs to the serving thread until the join. Other threads reach the relay through the two
  // atomics and the pipe.
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace tarn_test
