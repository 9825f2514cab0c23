// NetNamespace: a network namespace of its own holding only the loopback
// interface, up. The sandbox puts every command and process of one task into
// the same one, so a dev server meets its tests while nothing else (the
// host's own loopback listeners included) is reachable. It lives as long as
// this object holds its descriptors.
//
// Root makes it directly. Any other user may make and enter a network
// namespace only from a user namespace of its own, so for them it sits in a
// user namespace that maps the engine's user and group to themselves; that
// namespace is joined first. Nothing runs to keep either alive.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tarn_engine::platform {

class NetNamespace {
 public:
  static std::expected<std::shared_ptr<NetNamespace>, std::string> create();
  // Takes both descriptors; `user_fd` is -1 for a namespace of the host's user namespace.
  explicit NetNamespace(int fd, int user_fd = -1) : fd_(fd), user_fd_(user_fd) {}
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Runs `fn` on a short-lived thread that joined the namespace, and waits:
  // sockets it opens and children it spawns belong to the namespace, while
  // every other thread stays where it was. False when the thread could not
  // join (then `fn` did not run), as for one in a user namespace of its own:
  // a thread of a process with others cannot join one.
  bool run_inside(const std::function<void()>& fn) const;
  // A TCP listener on 127.0.0.1 inside, on a port the system chooses,
  // non-blocking and close-on-exec; made by a child process when a user
  // namespace must be joined for it.
  std::expected<int, std::string> listen_loopback() const;
  // For a child that joins the namespace itself before it execs: the user
  // namespace (when any) and then the network namespace. Only system calls,
  // so it may run between fork and exec; 0 or the errno.
  int enter() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  int user_fd_;
};

}  // namespace tarn_engine::platform
