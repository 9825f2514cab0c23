#include "tarn-engine/src/platform/net_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace tarn_engine::platform {

namespace {

// In a child of from_child only system calls are made: it shares the
// engine's memory, and other threads of the engine may hold its locks.
bool bring_up_loopback(int& err) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    err = errno;
    return false;
  }
  ifreq req{};
  std::memcpy(req.ifr_name, "lo", 3);
  bool up = ioctl(s, SIOCGIFFLAGS, &req) == 0;
  if (up) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &req) == 0;
  }
  if (!up) err = errno;
  close(s);
  return up;
}

// Namespaces belong to threads: doing the work on a thread of its own keeps
// the caller's thread (and the rest of the process) in the host namespace.
int make_namespace(std::string& error) {
  if (unshare(CLONE_NEWNET) != 0) {
    error = std::string("creating a network namespace: ") + std::strerror(errno);
    return -1;
  }
  int err = 0;
  if (!bring_up_loopback(err)) {
    error = std::string("bringing up loopback: ") + std::strerror(err);
    return -1;
  }
  int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = std::string("opening the network namespace: ") + std::strerror(errno);
  return fd;
}

// A listener on 127.0.0.1, port of the system's choice, in the caller's
// network namespace; -1 with `err` set when it cannot be made.
int loopback_listener(int& err) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    err = errno;
    close(fd);
    return -1;
  }
  return fd;
}

// What a child that works in other namespaces reports: how far it got (the
// step that failed, and its errno), with the descriptors it made on success.
enum Step : int { done, forking, creating, mapping, loopback, opening, joining, listening };

const char* step_text(int step) {
  switch (step) {
    case creating:
      return "creating a network namespace";
    case mapping:
      return "mapping the user into its namespace";
    case loopback:
      return "bringing up loopback";
    case opening:
      return "opening the network namespace";
    case joining:
      return "could not enter the command's network";
    case listening:
      return "listening";
    default:
      return "starting the namespace helper";
  }
}

struct Report {
  int step = forking;
  int err = 0;
};

constexpr int MAX_FDS = 2;

void send_report(int sock, Report report, const int* fds, int n) {
  iovec iov{&report, sizeof report};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
  if (n > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * n);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
  }
  while (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// What the child of from_child works from, in the frame of from_child.
template <class Body>
struct ChildCall {
  const Body* body;
  int sock, other;
};

template <class Body>
int call_in_child(void* arg) {
  const auto& c = *static_cast<const ChildCall<Body>*>(arg);
  close(c.other);
  (*c.body)(c.sock);
  _exit(0);
}

// Starts a child that runs `body(socket)`, which reports with send_report, and
// waits for it. The report, and in `fds` the descriptors passed back
// (close-on-exec), `want` of them when it succeeded; a child that ends
// without reporting reads as a failed start.
//
// The child shares the engine's memory (CLONE_VM) on a stack of its own and
// this thread waits (CLONE_VFORK) until it has ended: a fork would copy the
// page tables of the whole engine first. Every signal stays blocked in the
// child, so none of the engine's handlers runs there.
template <class Body>
Report from_child(const Body& body, int* fds, int want) {
  constexpr std::size_t STACK = 256 * 1024;
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return Report{forking, errno};
  void* stack = mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    int e = errno;
    close(sp[0]), close(sp[1]);
    return Report{forking, e};
  }
  ChildCall<Body> call{&body, sp[1], sp[0]};
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  const pid_t pid =
      clone(call_in_child<Body>, static_cast<char*>(stack) + STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &call);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  munmap(stack, STACK);
  if (pid < 0) {
    close(sp[0]), close(sp[1]);
    return Report{forking, clone_errno};
  }
  close(sp[1]);
  Report report{forking, ECHILD};
  iovec iov{&report, sizeof report};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = recvmsg(sp[0], &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  int received = 0;
  if (got == static_cast<ssize_t>(sizeof report)) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const int n = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (received < want)
          fds[received++] = fd;
        else
          close(fd);
      }
    }
  } else {
    report = Report{forking, ECHILD};
  }
  close(sp[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (report.step == done && received != want) report = Report{forking, EPROTO};
  if (report.step != done)
    for (int i = 0; i < received; ++i) close(fds[i]);
  return report;
}

std::string failure(const Report& r) { return std::string(step_text(r.step)) + ": " + std::strerror(r.err); }

bool write_proc(const char* path, const char* text, std::size_t n) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

// "ID ID 1\n": the one id a user namespace of our own may map, to itself.
struct IdMap {
  char text[48];
  std::size_t size = 0;
  explicit IdMap(unsigned id) {
    char* p = text;
    for (int i = 0; i < 2; ++i) {
      p = std::to_chars(p, text + sizeof text, id).ptr;
      *p++ = ' ';
    }
    *p++ = '1';
    *p++ = '\n';
    size = static_cast<std::size_t>(p - text);
  }
};

std::expected<std::shared_ptr<NetNamespace>, std::string> create_with_user_namespace() {
  const IdMap uid_map(geteuid()), gid_map(getegid());
  auto body = [&](int sock) {
    Report r{done, 0};
    int fds[2] = {-1, -1};
    static constexpr char DENY[] = "deny";
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      r = Report{creating, errno};
    } else if (!write_proc("/proc/self/setgroups", DENY, sizeof DENY - 1) ||
               !write_proc("/proc/self/uid_map", uid_map.text, uid_map.size) ||
               !write_proc("/proc/self/gid_map", gid_map.text, gid_map.size)) {
      r = Report{mapping, errno};
    } else if (int e = 0; !bring_up_loopback(e)) {
      r = Report{loopback, e};
    } else {
      fds[0] = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
      fds[1] = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fds[0] < 0 || fds[1] < 0) r = Report{opening, errno};
    }
    send_report(sock, r, fds, r.step == done ? 2 : 0);
  };
  int fds[2] = {-1, -1};
  const Report r = from_child(body, fds, 2);
  if (r.step != done) return std::unexpected(failure(r));
  return std::make_shared<NetNamespace>(fds[1], fds[0]);
}

}  // namespace

std::expected<std::shared_ptr<NetNamespace>, std::string> NetNamespace::create() {
  if (geteuid() != 0) return create_with_user_namespace();
  int fd = -1;
  std::string error;
  std::thread([&] { fd = make_namespace(error); }).join();
  if (fd < 0) return std::unexpected(error);
  return std::make_shared<NetNamespace>(fd);
}

NetNamespace::~NetNamespace() {
  close(fd_);
  if (user_fd_ >= 0) close(user_fd_);
}

bool NetNamespace::run_inside(const std::function<void()>& fn) const {
  bool joined = false;
  std::thread([&] {
    if (user_fd_ >= 0 || setns(fd_, CLONE_NEWNET) != 0) return;
    joined = true;
    fn();
  }).join();
  return joined;
}

std::expected<int, std::string> NetNamespace::listen_loopback() const {
  if (user_fd_ < 0) {
    int fd = -1, err = 0;
    if (!run_inside([&] { fd = loopback_listener(err); }))
      return std::unexpected(std::string(step_text(joining)));
    if (fd < 0) return std::unexpected(std::string(std::strerror(err)));
    return fd;
  }
  auto body = [this](int sock) {
    Report r{done, 0};
    int fd = -1;
    if (int e = enter(); e != 0)
      r = Report{joining, e};
    else if (int err = 0; (fd = loopback_listener(err)) < 0)
      r = Report{listening, err};
    send_report(sock, r, &fd, r.step == done ? 1 : 0);
  };
  int fd = -1;
  const Report r = from_child(body, &fd, 1);
  if (r.step != done)
    return std::unexpected(r.step == listening ? std::string(std::strerror(r.err)) : failure(r));
  return fd;
}

int NetNamespace::enter() const {
  if (user_fd_ >= 0 && setns(user_fd_, CLONE_NEWUSER) != 0) return errno;
  if (setns(fd_, CLONE_NEWNET) != 0) return errno;
  return 0;
}

}  // namespace tarn_engine::platform
