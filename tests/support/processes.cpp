#include "tests/support/processes.hpp"

#include <dirent.h>

#include <string>

#include "tarn-engine/src/platform/sandbox_orphans.hpp"

namespace tarn_test {

std::vector<int> pids_with(std::string_view needle) {
  std::vector<int> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (tarn_engine::platform::process_cmdline(pid).find(needle) != std::string::npos) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

}  // namespace tarn_test
