// "task.prepare" through the real binary on the suite's Docker daemon: the
// volume, its record, labels and files; the refusals; a new attempt's name,
// a leftover volume, the cloud backend; a failed pull; and kill -9 at the
// steps after the PREPARING commit.
#include "tests/support/docker/socket_relay.hpp"
#include "tests/support/wait.hpp"
#include "tests/unit/docker/task_sandbox_support.hpp"

namespace task_prepare_test {
namespace {

using namespace tarn_test;

// Each helper puts its argument into shell or SQL text as it is, so image names and task ids must
// hold no quotes.
class TaskPrepare : public TaskSandboxTest {
 protected:
  // The command line tool ends its answer with a newline. Cutting there leaves the bare id, in the
  // form the image_digest column is compared with.
  std::string image_id(const std::string& image) {
    auto [id, rc] = docker("image inspect -f '{{.Id}}' " + image);
    EXPECT_EQ(rc, 0) << id;
    return id.substr(0, id.find('\n'));
  }
  // The snapshot's files as the volume should hold them.
  std::map<std::string, std::pair<unsigned, std::string>> snapshot_files(const std::string& task) {
    std::map<std::string, std::pair<unsigned, std::string>> out;
    // The mode arrives as decimal text. "33261" would be 0100755 in octal, and the mask leaves
    // 0755, the same nine bits that volume_files() keeps, so the two maps can be compared
    // directly.
    for (auto& r : rows("SELECT f.path, f.file_mode, f.blob_digest FROM snapshot_files f JOIN tasks t ON "
                        "t.snapshot_id = f.snapshot_id WHERE t.id = '" +
                        task + "'"))
      out[r[0]] = {static_cast<unsigned>(std::stoul(r[1])) & 0777u, r[2]};
    return out;
  }
  // The tests pick columns by index, so their order here matters: 0 is the volume, 1 the epoch, 3
  // the image digest. Ordering by epoch puts the newest attempt last. Numbers come back as text.
  std::vector<std::vector<std::string>> workspaces_of(const std::string& task) {
    return rows("SELECT volume, epoch, image, image_digest, state FROM sandbox_workspaces WHERE task_id = '" +
                task + "' ORDER BY epoch");
  }
};

TEST_F(TaskPrepare, AQueuedTaskGetsAFilledLabelledVolume) {
  const std::string task = new_task();
  json info = ok("task.prepare", {{"task_id", task}});
  EXPECT_EQ(info["state"], "RUNNING") << info.dump();
  // A task starts at version 1, and the steps to PREPARING and RUNNING add one each. The counters
  // travel as JSON strings, so a bare 3 would not match.
  EXPECT_EQ(info["state_version"], "3");
  EXPECT_EQ(info["attempt_epoch"], "1");
  // The answer to the preparation must equal a later look-up field by field, so it shows the
  // stored task and not a state on the way.
  EXPECT_EQ(ok("task.get", {{"task_id", task}}), info);
  EXPECT_EQ(states_of(task), (std::vector<std::string>{"QUEUED", "PREPARING", "RUNNING"}));

  const std::string volume = "tarn-ws-" + task + "-e1";
  EXPECT_EQ(
      workspaces_of(task),
      (std::vector<std::vector<std::string>>{{volume, "1", "alpine:3", image_id("alpine:3"), "ready"}}));
  auto [labels_text, rc] = docker("volume inspect -f '{{json .Labels}}' " + volume);
  // The text may be an error message, on which json::parse would throw, so a failed inspect ends
  // the test here.
  ASSERT_EQ(rc, 0) << labels_text;
  json labels = json::parse(labels_text);
  EXPECT_EQ(labels["tarn.kind"], "workspace");
  EXPECT_EQ(labels["tarn.task"], task);
  EXPECT_EQ(labels["tarn.epoch"], "1");
  EXPECT_TRUE(labels.contains("tarn.owner")) << labels.dump();

  auto expected = snapshot_files(task);
  // The four files are those SetUp() writes. The count is checked because two empty maps would
  // also compare equal below.
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected["bin/run.sh"].first, 0755u);
  EXPECT_EQ(volume_files(volume), expected);
}

TEST_F(TaskPrepare, RefusalsChangeNothing) {
  const std::string running = new_task();
  ok("task.prepare", {{"task_id", running}});
  std::map<std::string, std::string> by_state;
  // These states are written into the rows past the core, so the tasks keep state_version 1 and
  // have no event for the change. The running task got there by a real preparation and stands at
  // 3.
  for (const char* state : {"PREPARING", "FAILED", "CANCELLED"}) {
    by_state[state] = new_task();
    sql("UPDATE tasks SET state = '" + std::string(state) + "' WHERE id = '" + by_state[state] + "'");
  }
  by_state["RUNNING"] = running;
  const std::string wrong = "only a queued or recovering task can be prepared";
  struct Case {
    json body;
    std::string code, message;
  };
  // The two empty bodies are spelled out because a plain {} would make a JSON null, which is
  // neither an object nor an array.
  std::vector<Case> cases = {
      {{{"task_id", running}}, "INVALID_TRANSITION", wrong},
      {{{"task_id", by_state["PREPARING"]}}, "INVALID_TRANSITION", wrong},
      {{{"task_id", by_state["FAILED"]}}, "INVALID_TRANSITION", wrong},
      {{{"task_id", by_state["CANCELLED"]}}, "INVALID_TRANSITION", wrong},
      {{{"task_id", "task_0000000000000000"}}, "NOT_FOUND", "unknown task"},
      {json::object(), "INVALID_REQUEST", "invalid task.prepare body: missing field `task_id`"},
      {json::array(), "INVALID_REQUEST", "invalid task.prepare body: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    json e = err("task.prepare", c.body);
    EXPECT_EQ(e["code"], c.code) << e.dump();
    EXPECT_EQ(e["message"], c.message) << e.dump();
  }
  // Both state and version are compared after all the refusals: a refusal that wrote the same
  // state again would still show in the version.
  for (auto& [state, id] : by_state) {
    SCOPED_TRACE(state);
    json got = ok("task.get", {{"task_id", id}});
    EXPECT_EQ(got["state"], state);
    EXPECT_EQ(got["state_version"], state == "RUNNING" ? "3" : "1");
  }
  EXPECT_EQ(states_of(running), (std::vector<std::string>{"QUEUED", "PREPARING", "RUNNING"}));
  // The count covers every task, and the one record is that of the task prepared at the top.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sandbox_workspaces")[0][0], "1");

  // Without a daemon the automatic choice is the macOS runtime: a copy folder.
  const std::string copied = new_task();
  // Both tasks are made before the restart and stay QUEUED across it. The second is kept aside for
  // the refusal at the end.
  const std::string queued = new_task();
  stop();
  // Nothing listens at this path inside the test's own folder, so the core finds no daemon, while
  // docker() still reaches the suite's one.
  start({}, "unix://" + (tmp_.path() / "no-docker.sock").string());
  EXPECT_EQ(ok("task.prepare", {{"task_id", copied}})["state"], "RUNNING");
  const fs::path copy = data() / "macos-sandbox" / "workspaces" / ("tarn-ws-" + copied + "-e1");
  // For a copy folder the volume column holds "macos:" and the folder's path, and a fixed word
  // stands in place of an image id.
  EXPECT_EQ(rows("SELECT volume, image_digest FROM sandbox_workspaces WHERE task_id = '" + copied + "'"),
            (std::vector<std::vector<std::string>>{{"macos:" + copy.string(), "macos"}}));
  EXPECT_TRUE(fs::is_regular_file(copy / "bin" / "run.sh"));
  EXPECT_EQ(fs::status(copy / "bin" / "run.sh").permissions() & fs::perms::all, fs::perms(0755));

  // With Docker chosen and no daemon, nothing moves: no event, still QUEUED.
  ok("sandbox.configure", {{"local_runtime", "docker"}});
  // This refusal comes before the PREPARING commit, so the task can be prepared later. A failed
  // pull comes after it and ends the task in FAILED.
  json e = err("task.prepare", {{"task_id", queued}});
  EXPECT_EQ(e["code"], "SANDBOX_UNAVAILABLE") << e.dump();
  EXPECT_EQ(ok("task.get", {{"task_id", queued}})["state"], "QUEUED");
  EXPECT_EQ(states_of(queued), (std::vector<std::string>{"QUEUED"}));
}

TEST_F(TaskPrepare, NewAttemptsLeftoversAndTheCloudBackend) {
  // A leftover volume of the same name is replaced, not reused.
  const std::string task = new_task();
  const std::string first = "tarn-ws-" + task + "-e1";
  // Naming a volume that does not exist makes docker create it, so the name the first attempt will
  // want is already taken, with a stray file inside.
  auto [made, rc] = docker("run --rm -v " + first + ":/w alpine:3 sh -c 'echo old > /w/stray.txt'");
  ASSERT_EQ(rc, 0) << made;
  ok("task.prepare", {{"task_id", task}});
  EXPECT_EQ(volume_files(first).count("stray.txt"), 0u);

  // A restart gives the running task a new attempt; its workspace is "-e2".
  stop();
  start();
  // The epoch is already 2 before the second preparation: opening the database moved it on, and
  // the preparation only uses it.
  json recovering = ok("task.get", {{"task_id", task}});
  EXPECT_EQ(recovering["state"], "RECOVERING");
  EXPECT_EQ(recovering["attempt_epoch"], "2");
  json again = ok("task.prepare", {{"task_id", task}});
  EXPECT_EQ(again["state"], "RUNNING");
  const std::string second = "tarn-ws-" + task + "-e2";
  auto all = workspaces_of(task);
  // The first attempt's record stays beside the new one, so the new one is at index 1.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1][0], second);
  EXPECT_EQ(all[1][1], "2");
  // The label's key holds a dot, which a template would read as a path of fields, so it has to go
  // through index.
  auto [epoch, erc] = docker("volume inspect -f '{{index .Labels \"tarn.epoch\"}}' " + second);
  EXPECT_EQ(epoch, "2\n");

  // "task.prepare" never uses the cloud sandbox: still a volume.
  ok("preferences.update", {{"client_command_id", "p1"}, {"patch", {{"sandbox", "cloud"}}}});
  const std::string cloudy = new_task();
  ok("task.prepare", {{"task_id", cloudy}});
  auto row = workspaces_of(cloudy);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "tarn-ws-" + cloudy + "-e1");
  EXPECT_EQ(row[0][3], image_id("alpine:3"));
}

// Past a couple of thousand files the blobs are read in slices at once: the
// volume still holds every file with its own bytes, and with blobs missing
// from two slices the failure names the one a reading in path order meets
// first, before any Docker work.
TEST_F(TaskPrepare, ALargeProjectIsFilledWholeAndAMissingBlobNamesTheFirst) {
  constexpr int MANY = 2'403;
  // The files must be written before new_task(), whose snapshot is to hold them. Each one's text
  // names its own number, so bytes that ended up under another path would show.
  for (int i = 0; i < MANY; ++i)
    put_file(ws_dir_ / "many" / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
  const std::string task = new_task();
  ok("task.prepare", {{"task_id", task}});
  const fs::path out = tmp_.path() / "large";
  fs::create_directories(out);
  // The process id keeps the container's name apart from that of another run on the same daemon.
  const std::string holder = "tarn-test-large-" + std::to_string(::getpid());
  ASSERT_EQ(docker("create --name " + holder + " -v tarn-ws-" + task + "-e1:/w alpine:3 true").second, 0);
  // The exit status is that of tar, the last command in the pipe. The count of files below is what
  // shows a copy that came short.
  auto [copied, rc] = docker("cp " + holder + ":/w - | tar -x -C " + out.string());
  // The holder goes before the status is checked, since a container left behind would keep
  // TearDown() from removing the volume.
  docker("rm -f " + holder);
  ASSERT_EQ(rc, 0) << copied;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out / "w")) files += e.is_regular_file() ? 1 : 0;
  // 2,403 files made here and the four of SetUp() give 2,407.
  EXPECT_EQ(files, MANY + 4u);
  for (int i : {0, 1, 600, 601, 1200, 1201, 1802, 2402}) {
    std::ifstream in(out / "w" / "many" / ("f" + std::to_string(i) + ".txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file " + std::to_string(i) + "\n") << i;
  }

  const std::string broken = new_task();
  auto entries = rows(
      "SELECT f.path, f.blob_digest FROM snapshot_files f JOIN tasks t ON t.snapshot_id = "
      "f.snapshot_id WHERE t.id = '" +
      broken + "' ORDER BY f.path");
  ASSERT_EQ(entries.size(), MANY + 4u);
  // Of 2,407 entries these are numbers 1,203 and 2,406. The first is one of the "many" files,
  // whose text is unique, so the two digests differ and the message can name only one of them.
  const std::string first = entries[entries.size() / 2][1], later = entries.back()[1];
  // A blob lies in a folder named by the first two characters of its digest. Blobs are removed
  // only now, after the first task's volume has been filled from the same store.
  for (const auto& digest : {first, later}) fs::remove(data() / "blobs" / digest.substr(0, 2) / digest);
  json e = err("task.prepare", {{"task_id", broken}});
  EXPECT_EQ(e["code"], "CORRUPTION") << e.dump();
  EXPECT_EQ(e["message"], "blob " + first + " is missing") << e.dump();
  EXPECT_EQ(states_of(broken), (std::vector<std::string>{"QUEUED", "PREPARING", "FAILED"}));
  EXPECT_NE(docker("volume inspect tarn-ws-" + broken + "-e1").second, 0);
}

TEST_F(TaskPrepare, AFailedPullFailsTheTaskWithThePullStep) {
  // The daemon's registry is a closed loopback port: nothing can be pulled.
  const std::string task = new_task();
  // The image is taken from the row when the task is prepared, so the change needs no restart.
  sql("UPDATE tasks SET image = 'tarn-test/absent:1' WHERE id = '" + task + "'");
  json e = err("task.prepare", {{"task_id", task}});
  EXPECT_EQ(e["code"], "SANDBOX_UNAVAILABLE") << e.dump();
  EXPECT_EQ(e["retry_class"], "USER_ACTION");
  // Only the start is compared, as the rest is the reason the pull gave.
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("pulling tarn-test/absent:1: ")) << e.dump();
  EXPECT_EQ(ok("task.get", {{"task_id", task}})["state"], "FAILED");
  EXPECT_EQ(states_of(task), (std::vector<std::string>{"QUEUED", "PREPARING", "FAILED"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sandbox_workspaces")[0][0], "0");
}

TEST_F(TaskPrepare, ADaemonCutGarbledOrHeldAfterPreparing) {
  // The relay is gone before TearDown() runs, so the core must still exit with 0 without it. The
  // volumes are cleaned up through docker(), which goes to the daemon directly.
  SocketRelay relay((tmp_.path() / "relay.sock").string(), socket_);
  const std::string ready = new_task(), cut = new_task(), garbled = new_task(), held = new_task();
  stop();
  start({}, "unix://" + relay.path());
  ok("sandbox.configure", {{"local_runtime", "docker"}});
  // The engine's connection is made and kept.
  ASSERT_EQ(ok("task.prepare", {{"task_id", ready}})["state"], "RUNNING");

  for (auto [task, mode] :
       {std::pair{cut, SocketRelay::Mode::Down}, std::pair{garbled, SocketRelay::Mode::Garbage}}) {
    SCOPED_TRACE(task);
    relay.set_mode(mode);
    json e = err("task.prepare", {{"task_id", task}});
    EXPECT_EQ(e["code"], "SANDBOX_UNAVAILABLE") << e.dump();
    // The image's look-up fails as itself: nothing is pulled on its account.
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("inspecting image: ")) << e.dump();
    EXPECT_EQ(states_of(task), (std::vector<std::string>{"QUEUED", "PREPARING", "FAILED"}));
  }

  // A "cancel" control while the daemon holds the request: the wait on the
  // daemon is stopped, and the request answers with what it kept, the task
  // as it stands in PREPARING, which the next open settles.
  relay.set_mode(SocketRelay::Mode::Hang);
  // Sent without waiting, because no answer comes until the cancel. The id "held" is what the
  // cancel names and what the loop below looks for.
  ASSERT_TRUE(core_->send(request("held", "task.prepare", {{"task_id", held}})));
  // The state is read from the database file, so the polling sends the core no frames of its own.
  auto state = [&] { return rows("SELECT state FROM tasks WHERE id = '" + held + "'")[0][0]; };
  tarn_test::wait_until([&] { return state() == "PREPARING"; });
  ASSERT_EQ(state(), "PREPARING");
  ASSERT_TRUE(core_->send(cancel("held")));
  std::optional<json> answer;
  // Frames without this request id may come first and are passed over. The 30 seconds apply to
  // each frame, not to the whole loop.
  while (!answer) {
    auto frame = core_->read(30s);
    ASSERT_TRUE(frame) << "no answer while the daemon holds the request";
    if ((*frame)["request_id"] == "held") answer = *frame;
  }
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_EQ((*answer)["body"]["state"], "PREPARING") << answer->dump();
  // With the daemon answering again, the task must still stand in PREPARING and have no workspace
  // record: the stopped preparation is not carried on.
  relay.set_mode(SocketRelay::Mode::Pass);
  EXPECT_EQ(state(), "PREPARING") << core_->stderr_text();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sandbox_workspaces WHERE task_id = '" + held + "'")[0][0], "0");
}

// The parameter is the name of the pause point. Each value runs on a fresh fixture, with its own
// data folder and core.
class TaskPrepareKilled : public TaskPrepare, public ::testing::WithParamInterface<const char*> {};

TEST_P(TaskPrepareKilled, AtAStepAfterPreparingRecoversToANewAttempt) {
  const std::string task = new_task();
  stop();
  start({{"TARN_TEST_PAUSE_AT", GetParam()}});
  // The core stops at the point and is killed there, so this request never gets an answer and must
  // not be waited for.
  ASSERT_TRUE(core_->send(request("k1", "task.prepare", {{"task_id", task}})));
  kill_when_paused();
  // Started without the variable, or the second preparation would pause at the same point.
  start();
  json got = ok("task.get", {{"task_id", task}});
  EXPECT_EQ(got["state"], "RECOVERING") << got.dump();
  EXPECT_EQ(got["attempt_epoch"], "2");
  // None of the three points leaves a record, the last included, so the only row at the end is
  // that of epoch 2.
  EXPECT_EQ(workspaces_of(task).size(), 0u);
  json again = ok("task.prepare", {{"task_id", task}});
  EXPECT_EQ(again["state"], "RUNNING");
  auto row = workspaces_of(task);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "tarn-ws-" + task + "-e2");
}

// A failure is reported by index: /0 is the point right after the commit, /1 the filling and /2
// the record.
INSTANTIATE_TEST_SUITE_P(Steps, TaskPrepareKilled,
                         ::testing::Values("task.prepare.preparing", "task.prepare.fill",
                                           "task.prepare.record"));

}  // namespace
}  // namespace task_prepare_test
