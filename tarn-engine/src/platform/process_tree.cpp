#include "tarn-engine/src/platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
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

// How the threads of a process stand: those not held either sleep in the
// kernel (`waiting`, which a vfork parent's calling thread does) or may run.
struct Threads {
  std::size_t waiting = 0;
  bool running = false;
};

Threads threads_of(pid_t pid) {
  Threads out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // A process gone meanwhile shows no threads: it holds nothing.
  each_entry(tasks, [&](pid_t tid) {
    Stat st;
    if (!parse_stat(read_proc_file(tasks + "/" + std::to_string(tid) + "/stat"), st) || held(st.state))
      return;
    if (st.state == 'D' || st.state == 'S')
      ++out.waiting;
    else
      out.running = true;
  });
  return out;
}

// `child` still runs in `parent`'s memory: a vfork child that has neither
// exec'd nor exited (or a CLONE_VM one, which a stop reaches as any other).
bool shares_memory(pid_t parent, pid_t child) {
  return ::syscall(SYS_kcmp, parent, child, KCMP_VM, 0, 0) == 0;
}

// Nothing of `tree` can run. A thread that called vfork sleeps in the kernel
// until its child execs or exits, so a stop never shows on it; while that
// child is held it cannot go on either, and counts as held. Each held child
// sharing the parent's memory releases one such waiting thread, from the
// leaves up (a vfork child may itself wait on one).
bool tree_held(const std::vector<ListedProcess>& tree) {
  struct Entry {
    pid_t pid = 0;
    pid_t ppid = 0;
    Threads threads;
    bool held = true;
  };
  std::vector<Entry> entries;
  entries.reserve(tree.size());
  for (const ListedProcess& p : tree) {
    Stat st;
    if (!stat_of(p.pid, st)) continue;  // gone
    Entry e{.pid = p.pid, .ppid = st.ppid, .threads = threads_of(p.pid)};
    e.held = !e.threads.running && e.threads.waiting == 0;
    entries.push_back(e);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (Entry& e : entries) {
      if (e.held || e.threads.running) continue;
      std::size_t released = 0;
      for (const Entry& c : entries)
        if (c.ppid == e.pid && c.held && shares_memory(e.pid, c.pid)) ++released;
      if (released >= e.threads.waiting) e.held = changed = true;
    }
  }
  return std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.held; });
}

// --- the cgroup v2 freezer

// The path of the unified (v2) hierarchy in a /proc/<pid>/cgroup text; empty
// when there is none.
std::string unified_path(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, 3, "0::") == 0) return text.substr(at + 3, end - at - 3);
    at = end + 1;
  }
  return {};
}

// Where the v2 hierarchy is mounted whole (its root at the mount point); empty
// when it is not. A mount point with escaped characters is not used.
std::string cgroup2_mount() {
  const std::string text = read_proc_file("/proc/self/mountinfo");
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    // "id parent major:minor root mount-point ..."
    std::vector<std::string> fields;
    for (std::size_t f = 0; f < dash && fields.size() < 5;) {
      const std::size_t space = std::min(line.find(' ', f), dash);
      fields.push_back(line.substr(f, space - f));
      f = space + 1;
    }
    if (fields.size() == 5 && fields[3] == "/" && fields[4].find('\\') == std::string::npos) return fields[4];
  }
  return {};
}

std::string cgroup_path(pid_t pid) {
  return unified_path(read_proc_file("/proc/" + std::to_string(pid) + "/cgroup"));
}

// The folder of `root`'s own cgroup, one that neither is nor holds the
// engine's (freezing it would freeze the engine); empty when there is none.
std::string own_cgroup(pid_t root) {
  const std::string mount = cgroup2_mount();
  if (mount.empty()) return {};
  const std::string path = cgroup_path(root);
  const std::string self = unified_path(read_proc_file("/proc/self/cgroup"));
  if (!path.starts_with('/') || path == "/" || self.empty()) return {};
  if (self == path || self.starts_with(path + "/")) return {};
  return mount + path;
}

// `root`'s own cgroup when the freezer may hold the tree: all of `tree` in
// it and nothing else, no cgroups below it, and its freeze file ours to write.
std::string freezable_cgroup(pid_t root, const std::vector<ListedProcess>& tree) {
  std::string dir = own_cgroup(root);
  if (dir.empty() || read_proc_file(dir + "/cgroup.stat").find("nr_descendants 0\n") == std::string::npos)
    return {};
  const std::string path = cgroup_path(root);
  for (const ListedProcess& p : tree)
    if (const std::string in = cgroup_path(p.pid); !in.empty() && in != path) return {};
  const std::string procs = read_proc_file(dir + "/cgroup.procs");
  for (const char* p = procs.c_str(); *p != '\0';) {
    char* end = nullptr;
    const auto pid = static_cast<pid_t>(std::strtol(p, &end, 10));
    if (end == p) break;
    const bool listed =
        std::any_of(tree.begin(), tree.end(), [pid](const ListedProcess& l) { return l.pid == pid; });
    if (!listed) return {};
    p = end;
    while (*p == '\n') ++p;
  }
  if (procs.empty() || ::access((dir + "/cgroup.freeze").c_str(), W_OK) != 0) return {};
  return dir;
}

bool write_freeze(const std::string& dir, char value) {
  const int fd = ::open((dir + "/cgroup.freeze").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool written = ::write(fd, &value, 1) == 1;
  ::close(fd);
  return written;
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
  // The freezer stops every task of the cgroup at once, vfork waiters and
  // all; the kernel says when the last one is frozen.
  if (const std::string cgroup = freezable_cgroup(root, process_tree(root));
      !cgroup.empty() && write_freeze(cgroup, '1')) {
    for (auto pause = microseconds(200);; pause = std::min(pause * 2, microseconds(20'000))) {
      if (read_proc_file(cgroup + "/cgroup.events").find("frozen 1") != std::string::npos) return true;
      if (steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pause);
    }
    write_freeze(cgroup, '0');
    return false;
  }
  std::vector<ListedProcess> before;
  bool clean_before = false;
  for (auto pause = microseconds(200);; pause = std::min(pause * 2, microseconds(20'000))) {
    std::vector<ListedProcess> now = process_tree(root);
    signal_listed(now, SIGSTOP);
    const bool clean = tree_held(now);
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

void continue_tree(pid_t root) {
  // A tree the freezer held is thawed; one held by signals is continued.
  if (const std::string cgroup = own_cgroup(root);
      !cgroup.empty() && read_proc_file(cgroup + "/cgroup.freeze").starts_with('1')) {
    write_freeze(cgroup, '0');
    return;
  }
  signal_listed(process_tree(root), SIGCONT);
}

}  // namespace tarn_engine::platform
