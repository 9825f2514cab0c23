// The hold of a process tree signals only the processes it listed: a listed
// pid whose process has a start time other than the listing's (another
// process took the number meanwhile) is left alone.
#include "tarn-engine/src/platform/process_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace process_tree_test {
namespace {

using tarn_engine::platform::ListedProcess;
using tarn_engine::platform::process_tree;
using tarn_engine::platform::signal_listed;
using namespace std::chrono_literals;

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

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// A process whose posix_spawn child waits before its exec (on a FIFO no one
// opens) sleeps in the kernel and never shows as stopped; it is held once the
// child is, and the hold is at once complete.
TEST(ProcessTree, AProcessWaitingOnItsSpawnedChildIsHeldWithIt) {
  tarn_test::TempDir tmp("tarn-process-tree");
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t parent = fork();
  if (parent == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 3, fifo.c_str(), O_RDONLY, 0);
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    pid_t child = 0;
    posix_spawn(&child, "/bin/true", &actions, nullptr, argv, environ);
    _exit(0);
  }
  ASSERT_GT(parent, 0);
  for (int i = 0; i < 2000 && !(state_of(parent) == 'D' && process_tree(parent).size() == 2); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(state_of(parent), 'D');
  const std::vector<ListedProcess> tree = process_tree(parent);
  ASSERT_EQ(tree.size(), 2u);
  const pid_t child = tree[0].pid == parent ? tree[1].pid : tree[0].pid;

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(tarn_engine::platform::stop_tree(parent));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(state_of(child), 'T');
  tarn_engine::platform::continue_tree(parent);
  EXPECT_NE(state_of(child), 'T');

  EXPECT_EQ(signal_listed(tree, SIGKILL), 2u);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder of this process's cgroup in a whole v2 hierarchy; empty when none.
std::string own_cgroup_folder() {
  std::string self;
  {
    std::istringstream in(read_all("/proc/self/cgroup"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("0::")) self = line.substr(3);
  }
  std::istringstream in(read_all("/proc/self/mountinfo"));
  for (std::string line; !self.empty() && std::getline(in, line);) {
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (root == "/") return point + (self == "/" ? "" : self);
  }
  return {};
}

// Where the tree has a cgroup v2 of its own that the engine may write, the
// freezer holds it, a process waiting on its spawned child included: frozen
// rather than stopped, and thawed by the continue.
TEST(ProcessTree, ATreeInACgroupOfItsOwnIsFrozen) {
  const std::string base = own_cgroup_folder();
  if (base.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy here";
  const std::string dir = base + "/tarn-tree-" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0755) != 0) GTEST_SKIP() << "no cgroup of our own can be made here";
  tarn_test::TempDir tmp("tarn-process-tree");
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string procs = dir + "/cgroup.procs";
  const pid_t parent = fork();
  if (parent == 0) {
    const int fd = open(procs.c_str(), O_WRONLY);
    if (fd < 0 || write(fd, "0", 1) != 1) _exit(3);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 3, fifo.c_str(), O_RDONLY, 0);
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    pid_t child = 0;
    posix_spawn(&child, "/bin/true", &actions, nullptr, argv, environ);
    _exit(0);
  }
  ASSERT_GT(parent, 0);
  auto waiting = [&] { return state_of(parent) == 'D' && process_tree(parent).size() == 2; };
  tarn_test::wait_until([&] { return waiting() || state_of(parent) == 'Z'; });
  if (!waiting()) {
    waitpid(parent, nullptr, 0);
    rmdir(dir.c_str());
    GTEST_SKIP() << "no process can join a cgroup here";
  }
  const std::vector<ListedProcess> tree = process_tree(parent);
  ASSERT_EQ(tree.size(), 2u);

  EXPECT_TRUE(tarn_engine::platform::stop_tree(parent));
  EXPECT_NE(read_all(dir + "/cgroup.events").find("frozen 1"), std::string::npos);
  for (const ListedProcess& p : tree) EXPECT_NE(state_of(p.pid), 'T') << "stopped, not frozen";
  tarn_engine::platform::continue_tree(parent);
  EXPECT_EQ(read_all(dir + "/cgroup.freeze"), "0\n");

  EXPECT_EQ(signal_listed(tree, SIGKILL), 2u);
  ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
  // The orphaned child is reaped by whoever adopts it; the cgroup goes once it is empty.
  tarn_test::wait_until([&] { return read_all(procs).empty(); });
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

}  // namespace
}  // namespace process_tree_test
