/*
 * Walks /proc for bwrap processes whose arguments lie under a folder and kills each with its
 * process group. Command lines are read whole and matched as text; a process that has gone reads
 * as empty, which matches nothing.
 */
#include "tarn-engine/src/platform/sandbox_orphans.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarn_engine::platform {

namespace fs = std::filesystem;

namespace {

// Whether the NUL-separated command line is bwrap's with an argument under `prefix`.
bool names(std::string_view cmdline, std::string_view prefix) {
  const std::string_view program = cmdline.substr(0, cmdline.find('\0'));
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so a bare "bwrap" is kept whole.
  const std::string_view name = program.substr(program.rfind('/') + 1);
  if (name != "bwrap") return false;
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string_view::npos) end = cmdline.size();
    if (cmdline.substr(at, end - at).starts_with(prefix)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string read_proc_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error such as ESRCH ends the loop like end of file, keeping what was read.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string process_cmdline(pid_t pid) { return read_proc_file("/proc/" + std::to_string(pid) + "/cmdline"); }

int kill_sandboxes_under(const fs::path& base) {
  // The trailing slash keeps "/tmp/e1" from matching "/tmp/e10/x".
  const std::string prefix = (base / "").string();
  // An empty base or "/" would match far too much.
  if (prefix.size() < 2) return 0;
  const pid_t self = getpid();
  const pid_t own_group = getpgrp();
  int killed = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == self) continue;
    const std::string cmdline = process_cmdline(pid);
    if (!names(cmdline, prefix)) continue;
    // The inner bwrap is its namespace's first process: its death ends all in it.
    const pid_t group = getpgid(pid);
    if (::kill(pid, SIGKILL) == 0) ++killed;
    // A failed getpgid gives -1, and kill(-1) for group 1 would signal every process it may; our
    // own group would include us.
    if (group > 1 && group != own_group) ::kill(-group, SIGKILL);
  }
  return killed;
}

}  // namespace tarn_engine::platform
