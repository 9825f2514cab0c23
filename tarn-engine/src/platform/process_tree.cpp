#include "tarn-engine/src/platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tarn-engine/src/platform/sandbox_orphans.hpp"

namespace tarn_engine::platform {

namespace {

struct Stat {
  char state = 0;
  pid_t ppid = 0;
  std::uint64_t start = 0;
};

// "pid (comm) state ppid ... starttime ...": the name may hold spaces and
// parentheses, so the fields are read after its last ')'; the start time is
// the 20th of them.
bool parse_stat(const std::string& text, Stat& out) {
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  out.state = text[close + 2];
  const char* p = text.c_str() + close + 4;
  out.ppid = static_cast<pid_t>(std::strtol(p, nullptr, 10));
  for (int field = 4; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  out.start = std::strtoull(p, nullptr, 10);
  return true;
}

bool stat_of(pid_t pid, Stat& out) {
  return parse_stat(read_proc_file("/proc/" + std::to_string(pid) + "/stat"), out);
}

bool numeric(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

template <class F>
void each_entry(const std::string& folder, F f) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir))
    if (numeric(e->d_name)) f(static_cast<pid_t>(std::atol(e->d_name)));
  ::closedir(dir);
}

// Stopped, traced, or no longer running anything.
bool held(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// Every thread of `pid` is held (a group stop reaches the threads one by one).
bool all_threads_held(pid_t pid) {
  bool all = true, any = false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  each_entry(tasks, [&](pid_t tid) {
    Stat st;
    if (!parse_stat(read_proc_file(tasks + "/" + std::to_string(tid) + "/stat"), st)) return;
    any = true;
    all = all && held(st.state);
  });
  // A process gone meanwhile holds nothing.
  return all || !any;
}

}  // namespace

std::vector<ListedProcess> process_tree(pid_t root) {
  if (root <= 1) return {};
  std::multimap<pid_t, ListedProcess> children;
  std::optional<ListedProcess> top;
  each_entry("/proc", [&](pid_t pid) {
    Stat st;
    if (!stat_of(pid, st)) return;
    if (pid == root) top = ListedProcess{pid, st.start};
    children.emplace(st.ppid, ListedProcess{pid, st.start});
  });
  if (!top) return {};
  std::vector<ListedProcess> tree{*top};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i].pid);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  std::sort(tree.begin(), tree.end(),
            [](const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; });
  return tree;
}

std::size_t signal_listed(const std::vector<ListedProcess>& processes, int sig) {
  std::size_t signalled = 0;
  for (const ListedProcess& p : processes) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (fd < 0) continue;  // gone
    // The pidfd holds whichever process had the pid when it was opened; read
    // after that, a matching start time says it is the listed one.
    Stat st;
    if (stat_of(p.pid, st) && st.start == p.start &&
        ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0)
      ++signalled;
    ::close(fd);
  }
  return signalled;
}

bool stop_tree(pid_t root) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(5);
  std::vector<ListedProcess> before;
  bool clean_before = false;
  for (auto pause = microseconds(200);; pause = std::min(pause * 2, microseconds(20'000))) {
    std::vector<ListedProcess> now = process_tree(root);
    signal_listed(now, SIGSTOP);
    bool clean =
        std::all_of(now.begin(), now.end(), [](const ListedProcess& p) { return all_threads_held(p.pid); });
    if (clean && clean_before && now == before) return true;
    if (steady_clock::now() >= deadline) break;
    before = std::move(now);
    clean_before = clean;
    // The stops take effect as each process leaves the kernel.
    if (!clean) std::this_thread::sleep_for(pause);
  }
  continue_tree(root);
  return false;
}

void continue_tree(pid_t root) { signal_listed(process_tree(root), SIGCONT); }

}  // namespace tarn_engine::platform
