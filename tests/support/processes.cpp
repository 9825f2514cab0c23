#include "tests/support/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarn_test {

std::vector<int> pids_with(std::string_view needle) {
  std::vector<int> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process gone mid-read gives ESRCH, not an exception.
    int fd = open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      cmdline.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  closedir(proc);
  return out;
}

}  // namespace tarn_test
