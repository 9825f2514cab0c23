// "task.capture" through the real binary on workspaces that are large only in
// what a capture must not hold: the engine's memory stays bounded while a
// file past the capture limit is refused, and excluded folders larger than
// the limit are passed over; a cancel and a clean-up then leave nothing of
// the task in the daemon.
#include <fstream>

#include "tests/unit/docker/task_sandbox_support.hpp"

namespace task_capture_limit_test {
namespace {

using namespace tarn_test;

class TaskCaptureLimit : public TaskSandboxTest {
 protected:
  // The engine's peak resident size since the last `reset_peak`, in bytes.
  std::uint64_t engine_peak() {
    std::ifstream status("/proc/" + std::to_string(core_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
  }
  void reset_peak() { std::ofstream("/proc/" + std::to_string(core_->pid()) + "/clear_refs") << "5"; }
  // What the daemon still holds of the task: its labelled containers and
  // volumes, and helpers named after its workspace.
  std::string left_of(const std::string& task) {
    std::string out;
    for (const std::string& listing :
         {"ps -aq --filter label=tarn.task=" + task, "ps -aq --filter name=tarn-ws-" + task,
          "volume ls -q --filter label=tarn.task=" + task})
      out += docker(listing).first;
    return out;
  }
};

TEST_F(TaskCaptureLimit, MemoryStaysBoundedAndExcludedFoldersAreNotCounted) {
  constexpr std::uint64_t MB = 1'000'000;
  struct Case {
    std::string name, script;
    bool captures;
  };
  const std::vector<Case> cases = {
      {"a sparse file past the limit", "truncate -s 900M big.bin && echo changed > README.md", false},
      {"excluded folders past the limit",
       "mkdir -p node_modules/dep .git && truncate -s 700M node_modules/dep/big.bin && "
       "truncate -s 500M .git/pack && echo changed > README.md",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = running_task();
    edit(task, c.script);
    reset_peak();
    json r = call("task.capture", {{"task_id", task}, {"summary", "s"}});
    if (c.captures) {
      ASSERT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(rows("SELECT path FROM candidate_files WHERE candidate_id = '" +
                     r["body"]["candidate_id"].get<std::string>() + "'"),
                (std::vector<std::vector<std::string>>{{"README.md"}}));
    } else {
      ASSERT_EQ(r["ok"], false) << r.dump();
      // In the candidate's words, as when the whole file was read first.
      EXPECT_EQ(r["error"]["code"], "LIMIT_EXCEEDED") << r.dump();
      EXPECT_EQ(r["error"]["message"], "candidate content is too large") << r.dump();
    }
    EXPECT_LT(engine_peak(), 300 * MB);
    EXPECT_EQ(docker("ps -aq --filter name=tarn-ws-" + task).first, "");
  }
}

TEST_F(TaskCaptureLimit, ACancelAndACleanUpLeaveNothingOfTheTask) {
  const std::string task = running_task();
  edit(task, "truncate -s 900M big.bin && echo changed > README.md");
  EXPECT_EQ(call("task.capture", {{"task_id", task}, {"summary", "s"}})["ok"], false);
  EXPECT_EQ(ok("task.cancel", {{"task_id", task}})["state"], "CANCELLED");
  ok("sandbox.cleanup", json::object());
  EXPECT_EQ(left_of(task), "");
}

}  // namespace
}  // namespace task_capture_limit_test
