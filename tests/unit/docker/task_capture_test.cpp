// "task.capture" through the real binary: a volume edited by a plain
// `docker run` becomes a candidate (changes in read order, then deletions in
// path order; excluded and secret files unseen); the refusals.
#include "tests/unit/docker/task_sandbox_support.hpp"

namespace task_capture_test {
namespace {

using namespace tarn_test;

using TaskCapture = TaskSandboxTest;

TEST_F(TaskCapture, AnEditedVolumeBecomesACandidate) {
  put_file(ws_dir_ / "lib/util.py", "x = 1\n");
  const std::string task = running_task();
  edit(task,
       "echo changed > README.md && mkdir -p src && echo new > src/new.py && rm data/blob.bin lib/util.py && "
       "chmod 644 bin/run.sh && mkdir -p node_modules/dep && echo dep > node_modules/dep/index.js && "
       "echo TOKEN=1 > .env");
  json info = ok("task.capture", {{"task_id", task}, {"summary", "from the sandbox"}});
  EXPECT_EQ(info["skipped_paths"], json::array());
  const std::string candidate = info["candidate_id"];
  EXPECT_EQ(info["summary"], "from the sandbox");
  EXPECT_EQ(info["state"], "proposed");
  EXPECT_EQ(info["base_snapshot_id"], ok("task.get", {{"task_id", task}})["snapshot_id"]);

  auto files = rows("SELECT path, after_digest FROM candidate_files WHERE candidate_id = '" + candidate +
                    "' ORDER BY rowid");
  ASSERT_EQ(files.size(), 4u);
  // The changed and new files in the order the volume was read, then the deletions by path.
  std::set<std::string> written{files[0][0], files[1][0]};
  EXPECT_EQ(written, (std::set<std::string>{"README.md", "src/new.py"}));
  EXPECT_NE(files[0][1], "NULL");
  EXPECT_NE(files[1][1], "NULL");
  EXPECT_EQ(files[2], (std::vector<std::string>{"data/blob.bin", "NULL"}));
  EXPECT_EQ(files[3], (std::vector<std::string>{"lib/util.py", "NULL"}));

  int created = 0;
  json listed = ok("events.list", {{"after_seq", "0"}, {"limit", 1024}});
  for (const auto& e : listed["events"])
    if (e["event"]["type"] == "candidate_created" && e["event"]["candidate"]["candidate_id"] == candidate)
      ++created;
  EXPECT_EQ(created, 1);
  // Capture moves no state.
  EXPECT_EQ(ok("task.get", {{"task_id", task}})["state_version"], "3");
  json file = ok("candidate.file", {{"candidate_id", candidate}, {"path", "README.md"}});
  EXPECT_EQ(file["before"], "# project\n");
  EXPECT_EQ(file["after"], "changed\n");
}

// A name no project file may have (a backslash in it) is left out and named
// in the answer; the other changes are still handed over.
TEST_F(TaskCapture, AnUnnamableFileIsLeftOutAndTheRestHandedOver) {
  const std::string task = running_task();
  edit(task, "echo changed > README.md && printf x > \"odd\\name\"");
  json info = ok("task.capture", {{"task_id", task}, {"summary", "s"}});
  EXPECT_EQ(info["skipped_paths"], json({"odd\\name"})) << info.dump();
  EXPECT_EQ(rows("SELECT path FROM candidate_files WHERE candidate_id = '" +
                 info["candidate_id"].get<std::string>() + "'"),
            (std::vector<std::vector<std::string>>{{"README.md"}}));
}

TEST_F(TaskCapture, Refusals) {
  const std::string queued = new_task();
  const std::string unchanged = running_task();
  const std::string unrecorded = running_task();
  sql("UPDATE sandbox_workspaces SET state = 'removed' WHERE task_id = '" + unrecorded + "'");
  const std::string gone = running_task();
  auto [out, rc] = docker("volume rm tarn-ws-" + gone + "-e1");
  ASSERT_EQ(rc, 0) << out;
  struct Case {
    json body;
    std::string code, message;
  };
  std::vector<Case> cases = {
      {{{"task_id", queued}, {"summary", "s"}}, "INVALID_TRANSITION", "only a running task can be captured"},
      {{{"task_id", unrecorded}, {"summary", "s"}},
       "RESOURCE_LOST",
       "no sandbox workspace for the current attempt"},
      {{{"task_id", gone}, {"summary", "s"}},
       "RESOURCE_LOST",
       "the sandbox workspace is gone; prepare the task again"},
      {{{"task_id", unchanged}, {"summary", "s"}}, "INVALID_REQUEST", "the sandbox workspace has no changes"},
      {{{"task_id", "task_0000000000000000"}, {"summary", "s"}}, "NOT_FOUND", "unknown task"},
      {{{"task_id", queued}}, "INVALID_REQUEST", "invalid task.capture body: missing field `summary`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    json e = err("task.capture", c.body);
    EXPECT_EQ(e["code"], c.code) << e.dump();
    EXPECT_EQ(e["message"], c.message) << e.dump();
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM candidates")[0][0], "0");

  // No daemon: the connection's own failure.
  stop();
  start({}, "unix://" + (tmp_.path() / "no-docker.sock").string());
  ok("sandbox.configure", {{"local_runtime", "docker"}});
  // The restart gave the task a new attempt; put it back as it was.
  sql("UPDATE tasks SET state = 'RUNNING', attempt_epoch = 1 WHERE id = '" + unchanged + "'");
  json e = err("task.capture", {{"task_id", unchanged}, {"summary", "s"}});
  EXPECT_EQ(e["code"], "SANDBOX_UNAVAILABLE") << e.dump();
}

}  // namespace
}  // namespace task_capture_test
