// NetNamespace: a network namespace of its own holding only the loopback
// interface, up. The sandbox puts every command and process of one task into
// the same one, so a dev server meets its tests while nothing else (the
// host's own loopback listeners included) is reachable. It lives as long as
// this object holds its descriptor.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tarn_engine::platform {

class NetNamespace {
 public:
  static std::expected<std::shared_ptr<NetNamespace>, std::string> create();
  explicit NetNamespace(int fd) : fd_(fd) {}
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Runs `fn` on a short-lived thread that joined the namespace, and waits:
  // sockets it opens and children it spawns belong to the namespace, while
  // every other thread stays where it was. False when the thread could not
  // join (then `fn` did not run).
  bool run_inside(const std::function<void()>& fn) const;
  // For a child that joins the namespace itself (setns) before it execs.
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tarn_engine::platform
