// A killed engine's leftover sandboxes: a process that looks like bwrap and
// names a path under the engine's scratch folder is killed with its process
// group; one naming another folder, or under the folder but not bwrap, is
// left alone.
#include "tarn-engine/src/platform/sandbox_orphans.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace sandbox_orphans_test {
namespace {

namespace fs = std::filesystem;

// A shell named `argv0` holding a child `sleep` in its own process group,
// with `path` among its arguments.
pid_t decoy(const std::string& argv0, const fs::path& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const std::string p = path.string();
    execl("/bin/sh", argv0.c_str(), "-c", "sleep 600; true", p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

// Whether the decoy was killed (reaped), after waiting for it a while.
bool killed(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    usleep(10'000);
  }
  return false;
}

TEST(SandboxOrphans, OnlyBwrapNamingTheFolderIsKilledWithItsGroup) {
  tarn_test::TempDir tmp("tarn-orphans");
  const fs::path base = tmp / "macos-sandbox";
  const pid_t orphan = decoy("/usr/bin/bwrap", base / "workspaces" / "tarn-ws-1");
  const pid_t other = decoy("/usr/bin/bwrap", tmp / "macos-sandbox-other" / "workspaces" / "x");
  const pid_t not_bwrap = decoy("/bin/sh", base / "workspaces" / "tarn-ws-2");
  usleep(100'000);  // the shells are past exec

  EXPECT_EQ(tarn_engine::platform::kill_sandboxes_under(base), 1);
  EXPECT_TRUE(killed(orphan));
  // Its group went with it: once init has reaped the sleep, nothing is left.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i, usleep(10'000)) gone = ::kill(-orphan, 0) != 0;
  EXPECT_TRUE(gone);
  for (pid_t spared : {other, not_bwrap}) {
    EXPECT_EQ(::kill(spared, 0), 0) << spared;
    ::kill(-spared, SIGKILL);
    EXPECT_TRUE(killed(spared));
  }
}

}  // namespace
}  // namespace sandbox_orphans_test
