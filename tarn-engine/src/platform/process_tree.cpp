#include "tarn-engine/src/platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "tarn-engine/src/platform/sandbox_orphans.hpp"

namespace tarn_engine::platform {

namespace {

struct Stat {
  char state = 0;
  pid_t ppid = 0;
};

// "pid (comm) state ppid ...": the name may hold spaces and parentheses, so
// the fields are read after its last ')'.
bool parse_stat(const std::string& text, Stat& out) {
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  out.state = text[close + 2];
  out.ppid = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return true;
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

void signal_all(const std::vector<pid_t>& pids, int sig) {
  for (pid_t pid : pids) ::kill(pid, sig);
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  if (root <= 1) return {};
  std::multimap<pid_t, pid_t> children;
  bool found = false;
  each_entry("/proc", [&](pid_t pid) {
    Stat st;
    if (!parse_stat(read_proc_file("/proc/" + std::to_string(pid) + "/stat"), st)) return;
    found = found || pid == root;
    children.emplace(st.ppid, pid);
  });
  if (!found) return {};
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

bool stop_tree(pid_t root) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(5);
  std::vector<pid_t> before;
  bool clean_before = false;
  for (auto pause = microseconds(200);; pause = std::min(pause * 2, microseconds(20'000))) {
    std::vector<pid_t> now = process_tree(root);
    signal_all(now, SIGSTOP);
    bool clean = std::all_of(now.begin(), now.end(), all_threads_held);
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

void continue_tree(pid_t root) { signal_all(process_tree(root), SIGCONT); }

}  // namespace tarn_engine::platform
