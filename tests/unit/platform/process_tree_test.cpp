// The hold of a process tree signals only the processes it listed: a listed
// pid whose process has a start time other than the listing's (another
// process took the number meanwhile) is left alone.
#include "tarn-engine/src/platform/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

using tarn_engine::platform::ListedProcess;
using tarn_engine::platform::process_tree;
using tarn_engine::platform::signal_listed;

pid_t sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(ProcessTree, SignalsOnlyTheProcessesItListed) {
  const pid_t child = sleeper();
  ASSERT_GT(child, 0);
  const std::vector<ListedProcess> listed = process_tree(child);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].pid, child);
  EXPECT_GT(listed[0].start, 0u);

  // The same pid, but a process that started later: not the one listed.
  std::vector<ListedProcess> replaced = listed;
  replaced[0].start += 1;
  EXPECT_EQ(signal_listed(replaced, SIGKILL), 0u);
  // The listed one is signalled; had the refused SIGKILL gone out, it would
  // have ended the child first.
  EXPECT_EQ(signal_listed(listed, SIGTERM), 1u);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // Reaped: nothing is left to signal.
  EXPECT_EQ(signal_listed(listed, SIGTERM), 0u);
  EXPECT_TRUE(process_tree(child).empty());
}

}  // namespace
