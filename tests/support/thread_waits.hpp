// What each thread of a process is waiting in, read from /proc: lets a test
// await a state of the core's threads (a write waiting for a lock, nothing
// left running) instead of a quiet moment.
#pragma once
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tarn_test {

// The system call each thread of the process waits in, or "running".
inline std::vector<std::string> thread_waits(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "syscall");
    std::string first;
    if (in >> first) out.push_back(first);
  }
  return out;
}

// A thread asleep in (clock_)nanosleep: SQLite's wait for a busy lock.
inline bool waits_for_lock(pid_t pid) {
  const auto waits = thread_waits(pid);
  return std::any_of(waits.begin(), waits.end(),
                     [](const std::string& s) { return s == "230" || s == "35"; });
}

// Every thread parked on a futex or a poller: no job is running or waiting
// for a lock, so whatever the core was still to commit has been committed.
inline bool idle(pid_t pid) {
  static const std::set<std::string> PARKED = {"202", "232", "281", "7", "271", "23", "270", "0", "61"};
  const auto waits = thread_waits(pid);
  return !waits.empty() &&
         std::all_of(waits.begin(), waits.end(), [](const std::string& s) { return PARKED.contains(s); });
}

}  // namespace tarn_test
