/*
 * Answers questions about processes by reading /proc afresh on each look, and runs shell commands
 * for their output.
 */
#include "tests/support/processes.hpp"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tarn-engine/src/platform/sandbox_orphans.hpp"

namespace tarn_test {

std::vector<int> pids_with(std::string_view needle) {
  std::vector<int> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const std::string name = e->d_name;
    // Only the all-digit entries of /proc are processes; this also keeps stoi from meeting a name
    // such as self.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (tarn_engine::platform::process_cmdline(pid).find(needle) != std::string::npos) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

bool ends_within(int pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const std::string stat = tarn_engine::platform::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself contain parentheses, as in "7 (a) b) Z", so the last one is
    // sought; the state letter stands two places after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return true;
    // Tested after the look, so even a zero limit examines the process once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string shell_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace tarn_test
