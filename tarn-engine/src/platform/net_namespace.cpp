#include "tarn-engine/src/platform/net_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tarn_engine::platform {

namespace {

// Namespaces belong to threads: doing the work on a thread of its own keeps
// the caller's thread (and the rest of the process) in the host namespace.
int make_namespace(std::string& error) {
  if (unshare(CLONE_NEWNET) != 0) {
    error = std::string("creating a network namespace: ") + std::strerror(errno);
    return -1;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = std::string("bringing up loopback: ") + std::strerror(errno);
    return -1;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &req) == 0;
  if (up) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &req) == 0;
  }
  if (!up) error = std::string("bringing up loopback: ") + std::strerror(errno);
  close(s);
  if (!up) return -1;
  int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = std::string("opening the network namespace: ") + std::strerror(errno);
  return fd;
}

}  // namespace

std::expected<std::shared_ptr<NetNamespace>, std::string> NetNamespace::create() {
  int fd = -1;
  std::string error;
  std::thread([&] { fd = make_namespace(error); }).join();
  if (fd < 0) return std::unexpected(error);
  return std::make_shared<NetNamespace>(fd);
}

NetNamespace::~NetNamespace() { close(fd_); }

bool NetNamespace::run_inside(const std::function<void()>& fn) const {
  bool joined = false;
  std::thread([&] {
    if (setns(fd_, CLONE_NEWNET) != 0) return;
    joined = true;
    fn();
  }).join();
  return joined;
}

}  // namespace tarn_engine::platform
