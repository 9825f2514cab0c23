#include "tarn-engine/src/runtime/child_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarn_engine::runtime {

namespace {

// How long the groups have between SIGTERM and SIGKILL, as for a dropped run.
constexpr std::int64_t GRACE_MS = 2000;
constexpr long LOOK_EVERY_NS = 20'000'000;
// More groups than the engine ever runs at once; any beyond are not guarded.
constexpr std::size_t MOST_GROUPS = 16384;

// A message is one group: positive when enrolled, negated when released.
using Message = std::int32_t;

struct Guard {
  std::mutex mu;
  int fd = -1;  // the engine's end; its number stays the same across restarts
  pid_t pid = -1;
  int pidfd = -1;
};

Guard& guard() {
  static auto* g = new Guard;  // never destroyed: children may be released during exit
  return *g;
}

std::int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The guard's whole life, in a fork of the engine that never execs: only
// system calls, no allocation, no lock (another thread may have held one at
// the fork).
[[noreturn]] void guard_main(int sock) {
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &act, nullptr);
  // What ends the engine (a terminal's ^C, a kill of its name or group) must
  // not end the guard before it has done its work.
  act.sa_handler = SIG_IGN;
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) ::sigaction(s, &act, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "tarn-guard");
  // Nothing of the engine's stays open here: not the protocol's pipes, and
  // above all not the engine's end of this socket, whose close is the signal.
  if (sock > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(sock - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(sock + 1), ~0u, 0u);

  pid_t groups[MOST_GROUPS];
  std::size_t n = 0;
  for (;;) {
    Message m = 0;
    const ssize_t got = ::recv(sock, &m, sizeof m, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every holder of the engine's end is gone
    if (got != sizeof m || m == 0) continue;
    if (m > 0) {
      if (n < MOST_GROUPS) groups[n++] = m;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (groups[i] == -m) {
        groups[i] = groups[--n];
        break;
      }
  }

  for (std::size_t i = 0; i < n; ++i) {
    ::kill(-groups[i], SIGTERM);
    ::kill(-groups[i], SIGCONT);  // a held (stopped) process takes the signal too
  }
  const std::int64_t deadline = now_ms() + GRACE_MS;
  for (;;) {
    std::size_t left = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (::kill(-groups[i], 0) == 0) groups[left++] = groups[i];
    n = left;
    if (n == 0 || now_ms() >= deadline) break;
    timespec pause{0, LOOK_EVERY_NS};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  for (std::size_t i = 0; i < n; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

bool ended(const Guard& g) {
  if (g.pidfd < 0) return false;
  pollfd p{.fd = g.pidfd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

// Under g.mu.
void ensure_running(Guard& g) {
  if (g.pid > 0 && !ended(g)) return;
  if (g.pid > 0) {
    (void)::waitpid(g.pid, nullptr, WNOHANG);
    ::close(g.pidfd);
    g.pid = -1;
    g.pidfd = -1;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
  // No handler of the engine's may run in the fork before it put back the defaults.
  sigset_t all, was;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &was);
  const pid_t pid = ::fork();
  if (pid == 0) guard_main(sv[1]);
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return;
  }
  if (g.fd < 0) {
    g.fd = sv[0];
  } else {
    // A child being forked may already hold the number: keep it.
    ::dup3(sv[0], g.fd, O_CLOEXEC);
    ::close(sv[0]);
  }
  g.pid = pid;
  g.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void send_message(int fd, Message m) {
  while (::send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

void start_child_guard() {
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  ensure_running(g);
}

int child_guard_fd() {
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  ensure_running(g);
  return g.fd;
}

void enroll_own_group(int guard_fd) {
  if (guard_fd >= 0) send_message(guard_fd, static_cast<Message>(::getpid()));
}

void release_group(pid_t group) {
  if (group <= 0) return;
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  if (g.fd >= 0) send_message(g.fd, -static_cast<Message>(group));
}

}  // namespace tarn_engine::runtime
