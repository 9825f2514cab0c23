// Task preparation, capture and cancellation in-process, without Docker: the
// live flag across backends and local runtimes, the macOS copy, faults after
// the PREPARING commit, capture's attempt checks and the operations registry,
// and cancellation's bounded wait with runs and operations that do not let go.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "domain/api/preferences.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"
#include "tarn-engine/src/processes/processes.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace task_sandbox_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using tarn_domain::api::LocalRuntime;
using tarn_domain::api::TaskInfo;
using tarn_domain::api::TaskState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::CancellationToken;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_engine::error::EngineError;
using namespace std::chrono_literals;

// Creates missing parent folders and replaces the whole file. The mode is set after the write, so
// the umask has no say in it, and rewriting an existing 0755 file without a mode turns it into
// 0644.
void put(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// A missing file reads as an empty string, so a comparison with expected contents fails as an
// ordinary mismatch and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An aborted wait is reported through ec and not thrown by async_wait, so the coroutine simply
// returns early.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Gives each test its own engine, database and project folder under a fresh temporary directory.
// The tests drive coroutines from the test's thread through run(). Where they wait for work that
// outlives its caller, they poll with run(sleep_for(...)) and don't block the thread, so that io_
// can go on serving that work.
class TaskSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // These three files are the whole project every test starts from. The script has mode 0755 so
    // that a copy that loses the executable bit shows.
    put(root() / "README.md", "# project\n");
    put(root() / "src/main.py", "print('hi')\n");
    put(root() / "bin/run.sh", "#!/bin/sh\n", fs::perms(0755));
    // No Docker socket at all.
    auto e = tarn_test::run_async(
        io_, Engine::open(tmp_ / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                          std::vector<std::string>{(tmp_ / "none.sock").string()}, std::nullopt));
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs with a
    // null engine_.
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    auto ws = run(engine_->workspaces().open_workspace(root().string()));
    ASSERT_TRUE(ws) << ws.error().message;
    ws_ = ws->workspace_id;
  }
  // The pause hook is set through a free function and not on the engine, so it would outlast the
  // test. The tests' hooks capture locals by reference, and a later call would reach variables
  // that no longer exist.
  void TearDown() override { tarn_engine::util::set_pause_hook({}); }

  fs::path root() const { return tmp_ / "ws"; }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return tarn_test::run_async(io_, std::move(aw));
  }
  tarn_engine::tasks::Tasks& tasks() { return engine_->tasks(); }

  // The counter gives every request its own command id, such as "c1" and then "c2". On failure
  // this returns an empty id after recording the failure, because a fatal assertion can't be used
  // in a function that returns a value.
  std::string new_task() {
    tarn_domain::api::TaskCreateRequest r{ws_, "work", "c" + std::to_string(++n_)};
    auto info = run(tasks().create_task(r, tarn_domain::json::to_value(r)));
    EXPECT_TRUE(info) << info.error().message;
    return info ? info->task_id : "";
  }
  // Goes through the preferences store as a client's update would, with the same body passed both
  // parsed and raw. A failed assertion leaves only this helper; the calling test carries on.
  void backend(const std::string& name) {
    json body = {{"client_command_id", "p" + std::to_string(++n_)}, {"patch", {{"sandbox", name}}}};
    auto request = tarn_domain::json::from_value<tarn_domain::api::PreferencesUpdateRequest>(body);
    ASSERT_TRUE(request);
    ASSERT_TRUE(run(engine_->preference_store().update_preferences(*request, body)));
  }
  void runtime(LocalRuntime r) { ASSERT_TRUE(run(engine_->local_sandbox().configure_sandbox(r))); }
  // The task must exist, as the result is used without a check.
  TaskState state_of(const std::string& task) { return run(tasks().get_task(task))->info.state; }
  // Gives the volume and the digest of the task's workspace, or an empty vector when no row was
  // recorded. Tests use the empty form to show that a preparation left nothing behind.
  std::vector<std::string> workspace_row(const std::string& task) {
    auto select = [](tarn_engine::storage::Connection& c, auto& task) -> Result<std::vector<std::string>> {
      auto st = TRY(c.query("SELECT volume, image_digest FROM sandbox_workspaces WHERE task_id = ?", task));
      if (!TRY(st.step())) return std::vector<std::string>{};
      return std::vector<std::string>{st.row().text(0), st.row().text(1)};
    };
    return run(engine_->storage().read(select, task)).value();
  }
  // The query must yield a single integer. A failed read throws from value() and so fails the test
  // instead of passing as zero.
  std::int64_t count(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::int64_t>(query);
    };
    return run(engine_->storage().read(select, query)).value();
  }
  // Direct SQL beside the engine's own connections.
  void sql(const std::string& statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    // The engine may hold the database's lock at this moment; with the timeout this connection
    // waits up to five seconds for it before it reports a busy database.
    sqlite3_busy_timeout(h, 5000);
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
    sqlite3_close(h);
  }
  // Counts state events by the fields inside their JSON payload. A count of 1 shows that a
  // transition was published once, and 0 that it never happened.
  std::int64_t events_of(const std::string& task, const std::string& state) {
    return count("SELECT COUNT(*) FROM events WHERE json_extract(payload, '$.task_id') = '" + task +
                 "' AND json_extract(payload, '$.state') = '" + state + "'");
  }
  // The folder depends on the attempt as well as the task. The default is the first attempt, which
  // is the one these tests prepare.
  fs::path copy_of(const std::string& task, int epoch = 1) {
    return engine_->local_sandbox().macos_copy_dir(task, epoch);
  }
  // A RUNNING task with a macOS copy.
  std::string copied_task() {
    runtime(LocalRuntime::macos);
    const std::string task = new_task();
    auto info = run(tasks().prepare_task(task));
    EXPECT_TRUE(info) << info.error().message;
    return task;
  }

  // Members are destroyed in reverse order, so the fixture lets go of engine_ before the temporary
  // folder is removed and before io_ goes away. Keep io_ and tmp_ declared above engine_.
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-tasks"};
  std::shared_ptr<Engine> engine_;
  std::string ws_;
  int n_ = 0;
};

// Prepares one new task per combination and compares the recorded workspace with the files on
// disk. With the live flag the project folder itself is bound, whatever the runtime, so the two
// cases with the docker runtime succeed although no Docker socket exists.
TEST_F(TaskSandbox, TheLiveFlagAcrossBackendsAndRuntimes) {
  struct Case {
    bool live;
    std::string backend;
    LocalRuntime runtime;
    bool bind;
    std::string digest;
  };
  // The first two rows differ only in the live flag, which turns a copy into a bind while the
  // digest stays "macos". The last two show that "daytona" and "cloud" are recorded with the same
  // digest.
  const std::vector<Case> cases = {
      {false, "docker", LocalRuntime::macos, false, "macos"},
      {true, "docker", LocalRuntime::macos, true, "macos"},
      {true, "daytona", LocalRuntime::docker, true, "daytona"},
      {true, "cloud", LocalRuntime::docker, true, "daytona"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.live ? "live " : "copy ") + c.backend);
    backend(c.backend);
    runtime(c.runtime);
    const std::string task = new_task();
    auto info = run(tasks().prepare_task_with(task, c.live));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->state, TaskState::RUNNING);
    EXPECT_EQ(info->state_version, "3");
    // The prefix tells the two kinds of workspace apart: "bind:" is followed by the project's own
    // path, "macos:" by the path of the task's copy.
    const std::string volume = c.bind ? "bind:" + root().string() : "macos:" + copy_of(task).string();
    EXPECT_EQ(workspace_row(task), (std::vector<std::string>{volume, c.digest}));
    // Only a copy is written.
    EXPECT_EQ(fs::exists(copy_of(task)), !c.bind);
    if (!c.bind) {
      EXPECT_EQ(slurp(copy_of(task) / "src/main.py"), "print('hi')\n");
      // The mask leaves only the permission bits and the special mode bits to compare, so the
      // check shows that the copy kept 0755 exactly.
      EXPECT_EQ(fs::status(copy_of(task) / "bin/run.sh").permissions() & fs::perms::all, fs::perms(0755));
    }
  }
  // Without the live flag a cloud backend still wants the local sandbox:
  // here no Docker answers, and nothing moves.
  backend("daytona");
  // The runtime is still docker from the last case, which is why this preparation looks for a
  // socket. The refusal comes before PREPARING is committed: the task stays QUEUED with no event,
  // and could be prepared later.
  const std::string task = new_task();
  auto refused = run(tasks().prepare_task(task));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::SandboxUnavailable);
  EXPECT_EQ(refused.error().message, "no Docker socket found (tried " + (tmp_ / "none.sock").string() + ")");
  EXPECT_EQ(state_of(task), TaskState::QUEUED);
  EXPECT_EQ(events_of(task, "PREPARING"), 0);
}

TEST_F(TaskSandbox, ALeftoverCopyIsReplacedAndAMissingBlobFailsTheTask) {
  runtime(LocalRuntime::macos);
  const std::string task = new_task();
  // Puts a file where the copy will go before the task is prepared. Preparation has to clear the
  // folder and not merge into it, or the stray file would look like the task's own work.
  put(copy_of(task) / "stray.txt", "old");
  ASSERT_TRUE(run(tasks().prepare_task(task)));
  EXPECT_FALSE(fs::exists(copy_of(task) / "stray.txt"));
  EXPECT_TRUE(fs::exists(copy_of(task) / "README.md"));

  // The task is created while the blobs still exist, so their loss is met by preparation and not
  // by creation.
  const std::string broken = new_task();
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "data" / "blobs"))
    if (e.is_regular_file()) fs::remove(e.path());
  auto failed = run(tasks().prepare_task(broken));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Corruption) << failed.error().message;
  EXPECT_NE(failed.error().message.find("is missing"), std::string::npos) << failed.error().message;
  // Unlike a refusal for want of Docker, this error comes after PREPARING was committed. The task
  // can't stay there, so it ends FAILED with one event for each of the two states.
  EXPECT_EQ(state_of(broken), TaskState::FAILED);
  EXPECT_EQ(events_of(broken, "PREPARING"), 1);
  EXPECT_EQ(events_of(broken, "FAILED"), 1);
}

TEST_F(TaskSandbox, TheRecordRetriesABusyDatabaseAndOtherwiseFails) {
  runtime(LocalRuntime::macos);
  // Counts the failures still to hand out. The first two calls see 2 and 1 and report a locked
  // database, the third sees 0 and passes, which makes three calls in all.
  int busy = 2;
  int calls = 0;
  tasks().use_fault_hook([&](std::string_view step) -> Result<void> {
    // The hook is asked at several named steps; letting the others pass keeps the fault on the
    // recording of the workspace.
    if (step != "prepare.record") return tarn_engine::ok();
    ++calls;
    if (busy-- > 0)
      return std::unexpected(
          EngineError(ErrorCode::Busy, RetryClass::AFTER_BACKOFF, "database error: database is locked"));
    return tarn_engine::ok();
  });
  const std::string lands = new_task();
  auto info = run(tasks().prepare_task(lands));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->state, TaskState::RUNNING);
  EXPECT_EQ(calls, 3);

  // A failure that is not BUSY: the task goes on to FAILED with that error.
  tasks().use_fault_hook([](std::string_view step) -> Result<void> {
    if (step == "prepare.record")
      return std::unexpected(EngineError::storage("database error: disk I/O error"));
    return tarn_engine::ok();
  });
  // This error is not retried: the task moves to FAILED, the caller gets the storage error, and no
  // workspace row is left for a task that never ran.
  const std::string full = new_task();
  auto failed = run(tasks().prepare_task(full));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::StorageUnavailable);
  EXPECT_EQ(state_of(full), TaskState::FAILED);
  EXPECT_TRUE(workspace_row(full).empty());
}

TEST_F(TaskSandbox, PreparationGoesOnWhenItsCallerIsCancelledAfterPreparing) {
  runtime(LocalRuntime::macos);
  const std::string task = new_task();
  // Set by the fault hook when the record step is reached, which shows that the work went on past
  // the point where the caller left.
  bool reached = false;
  tasks().use_fault_hook([&](std::string_view step) -> Result<void> {
    if (step == "prepare.record") reached = true;
    return tarn_engine::ok();
  });
  // The caller gives up as soon as PREPARING is committed.
  bool preparing = false;
  // Only raises a flag. The hook is a plain function that can't suspend, so the racing coroutine
  // has to notice the flag by polling.
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    if (point == "task.prepare.preparing") preparing = true;
  });
  auto race = [&]() -> asio::awaitable<bool> {
    auto until_preparing = [&]() -> asio::awaitable<void> {
      while (!preparing) co_await sleep_for(1ms);
    };
    // The operator ends with the first side to succeed and cancels the other. Index 1 means the
    // flag was seen first, so prepare_task was cancelled as a caller and did not return its
    // result.
    auto raced = co_await (tasks().prepare_task(task) || until_preparing());
    co_return raced.index() == 1;
  };
  EXPECT_TRUE(run(race()));
  // Nobody awaits the preparation any more, so the test polls the state, for 500 rounds of 10 ms
  // or about five seconds at most.
  for (int i = 0; i < 500 && state_of(task) != TaskState::RUNNING; ++i) run(sleep_for(10ms));
  EXPECT_TRUE(reached);
  EXPECT_EQ(state_of(task), TaskState::RUNNING);
  EXPECT_EQ(workspace_row(task).size(), 2u);
}

TEST_F(TaskSandbox, CaptureOfACopy) {
  const std::string task = copied_task();
  const fs::path copy = copy_of(task);
  // Six changes of different kinds follow: an edit, a new file, a deletion, a change of mode
  // alone, a file under node_modules and a .env file. Only the first three may appear in the
  // candidate.
  put(copy / "README.md", "changed\n");
  put(copy / "src/new.py", "new\n");
  fs::remove(copy / "src/main.py");
  fs::permissions(copy / "bin/run.sh", fs::perms(0644));
  put(copy / "node_modules/dep/index.js", "dep\n");
  put(copy / ".env", "TOKEN=1\n");
  auto info = run(tasks().capture_task(task, "sum"));
  ASSERT_TRUE(info) << info.error().message;
  // Each row is joined with a flag that is 1 when there is no digest after the change, so
  // "src/main.py:1" is the deletion. Ordering by rowid shows the order of insertion: files that
  // were read come first, and the deleted one follows although its path sorts before src/new.py.
  auto paths = [&](const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_column<std::string>(query);
    };
    return run(engine_->storage().read(select, query)).value();
  };
  // A copy is read in path order.
  EXPECT_EQ(paths("SELECT path || ':' || (after_digest IS NULL) FROM candidate_files WHERE candidate_id = '" +
                  info->candidate_id + "' ORDER BY rowid"),
            (std::vector<std::string>{"README.md:0", "src/new.py:0", "src/main.py:1"}));
  // Capturing does not end the attempt; the task can go on working and be captured again.
  EXPECT_EQ(state_of(task), TaskState::RUNNING);

  // The copy folder went away.
  fs::remove_all(copy);
  // A missing folder must be told apart from a folder whose files were all deleted. Otherwise this
  // capture would propose removing the whole project.
  auto gone = run(tasks().capture_task(task, "sum"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::ResourceLost);
  EXPECT_EQ(gone.error().message, "the sandbox workspace is gone; prepare the task again");
}

// A prepared copy tells once what its fill wrote, exactly what a capture of
// it reads; a prepared copy written since tells nothing.
TEST_F(TaskSandbox, APreparedCopyTellsWhatACaptureReads) {
  // A large file and one with mode 0600 join the three from SetUp, which gives the five entries
  // expected below and makes the comparison cover size and mode as well as path.
  put(root() / "lib/big.bin", std::string(3'000'000, 'x'));
  put(root() / "notes/private.txt", "k\n", fs::perms(0600));
  const std::string task = copied_task();
  const std::string spec = "macos:" + copy_of(task).string();
  // Taking hands the list over and forgets it, so the second call for the same workspace finds
  // nothing.
  auto told = engine_->local_sandbox().take_filled(spec);
  ASSERT_TRUE(told);
  EXPECT_FALSE(engine_->local_sandbox().take_filled(spec));
  auto read = run(engine_->local_sandbox().capture_volume(spec, ""));
  ASSERT_TRUE(read) << read.error();
  // This has to be fatal: the loop below indexes both lists up to the length of one of them.
  // Comparing by index also requires both to be in the same order.
  ASSERT_EQ(told->size(), read->size());
  EXPECT_EQ(told->size(), 5u);
  for (std::size_t i = 0; i < read->size(); ++i) {
    EXPECT_EQ((*told)[i].path, (*read)[i].path);
    EXPECT_EQ((*told)[i].contents, (*read)[i].contents) << (*read)[i].path;
    EXPECT_EQ((*told)[i].mode, (*read)[i].mode) << (*read)[i].path;
  }

  // A write through sync_volume makes the remembered list differ from the disk, so it must be
  // dropped. Were it still handed out, a reader would take the old README.md for the current one.
  const std::string other = copied_task();
  const std::string other_spec = "macos:" + copy_of(other).string();
  ASSERT_TRUE(
      run(engine_->local_sandbox().sync_volume(other_spec, "", {{"README.md", "new\n", 0100644}}, {})));
  EXPECT_FALSE(engine_->local_sandbox().take_filled(other_spec));
}

TEST_F(TaskSandbox, CaptureRefusesARegisteredOperationAndANewAttempt) {
  const std::string task = copied_task();
  put(copy_of(task) / "README.md", "changed\n");
  {
    // The slot marks an operation of this task as running for as long as it lives. The inner block
    // ends its life, so that the captures further down aren't refused as busy.
    auto slot = engine_->operations().running().take("op_1", task, CancellationToken());
    ASSERT_TRUE(slot);
    auto busy = run(tasks().capture_task(task, "sum"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, ErrorCode::Busy);
    EXPECT_EQ(busy.error().retry_class, RetryClass::AFTER_BACKOFF);
    EXPECT_EQ(busy.error().message, "an operation is still writing to the workspace");
  }
  // The hook writes while it holds the engine's thread: the workspace's index
  // must not be inside a write transaction then, or the hook's write waits on it.
  ASSERT_TRUE(run(engine_->index().index_flush(ws_)));
  // A recovery that begins during the read, or while the contents are stored.
  for (const char* point : {"task.capture.read", "task.capture.store"}) {
    SCOPED_TRACE(point);
    // Raises the attempt from 1 to 2 in the middle of a capture, at one of the two points. The
    // contents read so far then belong to the older attempt, and the capture has to notice that
    // before it records them.
    tarn_engine::util::set_pause_hook([&, point](std::string_view at) {
      if (at == point) sql("UPDATE tasks SET attempt_epoch = attempt_epoch + 1 WHERE id = '" + task + "'");
    });
    auto stale = run(tasks().capture_task(task, "sum"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, ErrorCode::ObsoleteAttempt);
    EXPECT_EQ(stale.error().message, "the workspace belongs to an older attempt");
    // Goes back to the first attempt, so the next round starts from a state in which a capture
    // would succeed.
    sql("UPDATE tasks SET attempt_epoch = 1 WHERE id = '" + task + "'");
  }
  tarn_engine::util::set_pause_hook({});
  // Neither refused capture left a candidate, not even the one interrupted while its contents were
  // being stored. The capture after this succeeds, which shows that the refusals came from the
  // slot and the attempt and not from the copy.
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidates"), 0);
  EXPECT_TRUE(run(tasks().capture_task(task, "sum")));
}

// A background process that rewrites a file in place, one whole version per
// write, does not stop a capture; every capture reads one whole version,
// and the process goes on afterwards.
TEST_F(TaskSandbox, CaptureHoldsTheTasksBackgroundProcessesStill) {
  const std::string task = copied_task();
  const fs::path big = copy_of(task) / "big.txt";
  // Equals the 262144 in the script below; the two must change together, or the file never reaches
  // the size waited for.
  constexpr std::size_t size = 1 << 18;
  // One pwrite per version: a process is stopped only between system calls.
  const std::string program =
      "exec python3 -c 'import os\n"
      "f = os.open(\"big.txt\", os.O_WRONLY | os.O_CREAT, 0o644)\n"
      "i = 0\n"
      "while True:\n"
      "    os.pwrite(f, bytes([65 + i % 2]) * 262144, 0)\n"
      "    i += 1'";
  auto started = run(engine_->processes().process_start(task, program, std::nullopt, 1));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_FALSE(started->ended) << started->text;
  // Waits up to ten seconds for the first full version. Before that the file may be missing or
  // empty, and its digest would match neither letter.
  for (int i = 0; i < 400 && !(fs::exists(big) && fs::file_size(big) == size); ++i) run(sleep_for(25ms));
  ASSERT_EQ(fs::file_size(big), size);

  // The script writes byte 65 or 66 throughout, so a whole version is all A or all B. A read that
  // mixes two versions has a digest equal to neither.
  const std::string whole_a = tarn_engine::util::digest_hex(std::string_view(std::string(size, 'A')));
  const std::string whole_b = tarn_engine::util::digest_hex(std::string_view(std::string(size, 'B')));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto info = run(tasks().capture_task(task, "sum"));
    ASSERT_TRUE(info) << info.error().message;
    auto digest = run(engine_->storage().read(
        [](tarn_engine::storage::Connection& c, auto& id) {
          return c.query_one<std::string>(
              "SELECT after_digest FROM candidate_files WHERE candidate_id = ? AND path = 'big.txt'", id);
        },
        info->candidate_id));
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_TRUE(*digest == whole_a || *digest == whole_b) << "a torn read";
  }
  // Not left frozen: the file changes again.
  auto first = [&] {
    // One byte is enough to tell the versions apart, since each consists of a single letter.
    std::ifstream in(big, std::ios::binary);
    return static_cast<char>(in.get());
  };
  const char seen = first();
  bool changed = false;
  // The file flips between two letters, so one later look may find the same letter by chance. Only
  // looking again and again tells a running process from a frozen one.
  for (int i = 0; i < 400 && !changed; ++i) {
    run(sleep_for(25ms));
    changed = first() != seen;
  }
  EXPECT_TRUE(changed);
  // The script loops forever and has to be ended here.
  run(engine_->processes().processes_close(task));
}

// The state letter of `pid` in /proc (0 when gone).
char proc_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a parenthesis, so the
  // search is for the last one. In "42 (python3) S 1" the letter is two characters after it. An
  // unreadable file gives empty text and so no match; npos is tested first because adding 2 to it
  // would wrap round to 1.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Two holds of a task that meet (a run's capture and the task's): the second
// waits for the first to end, and the first's end does not let the processes
// run under the second.
TEST_F(TaskSandbox, HoldsOfATaskTakeTurns) {
  const std::string task = copied_task();
  // The test's own process id keeps a parallel run of the same test from matching this marker.
  const std::string marker = "hold-turns-" + std::to_string(::getpid());
  auto started = run(engine_->processes().process_start(
      task, "exec python3 -c 'import time; time.sleep(600)' " + marker, std::nullopt, 0));
  ASSERT_TRUE(started) << started.error().message;
  int pid = 0;
  for (int i = 0; i < 400 && pid == 0; ++i) {
    for (int p : tarn_test::pids_with(marker)) {
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      std::getline(comm, name);
      // The marker is part of the command's text, so a shell that starts the script can match as
      // well. The name check picks the interpreter itself, whose state is the one to watch.
      if (name == "python3") pid = p;
    }
    if (pid == 0) run(sleep_for(25ms));
  }
  ASSERT_NE(pid, 0);

  // The second hold starts while the first holds, then the first ends.
  auto holds = [&]() -> asio::awaitable<std::string> {
    auto& procs = engine_->processes();
    auto first = co_await procs.hold_processes(task);
    if (!first) co_return "first: " + first.error().message;
    // Collects one letter at each of three moments: under the first hold, under the second, and
    // after both have ended.
    std::string seen(1, proc_state(pid));
    // Stays empty until the second hold returns, which lets the loop below tell waiting from
    // finished.
    std::optional<Result<tarn_engine::processes::ProcessHold>> second;
    // Runs beside this coroutine and is not awaited by it: the second hold can't finish until the
    // first is released, so awaiting it here would wait forever.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { second.emplace(co_await procs.hold_processes(task)); },
        asio::detached);
    // Gives the second hold time to start and queue behind the first. Without the pause the first
    // could be released before the two ever meet.
    co_await sleep_for(1ms);
    co_await first->release();
    for (int i = 0; i < 400 && !second; ++i) co_await sleep_for(5ms);
    if (!second || !*second) co_return seen + " second: not held";
    seen += proc_state(pid);
    co_await (*second)->release();
    seen += proc_state(pid);
    co_return seen;
  };
  const std::string seen = run(holds());
  // Failures return a longer message in place of the three letters, so this check also prints
  // which hold went wrong.
  ASSERT_EQ(seen.size(), 3u) << seen;
  // T is the letter of a process stopped by a signal.
  EXPECT_EQ(seen[0], 'T');
  EXPECT_EQ(seen[1], 'T') << "resumed under the second hold";
  EXPECT_NE(seen[2], 'T');
  run(engine_->processes().processes_close(task));
}

// Adds runs that end late or not at all, and shortens the pause between the checks of a
// cancellation so that its full wait takes a fraction of a second.
class TaskCancelInProcess : public TaskSandbox {
 protected:
  void SetUp() override {
    // Has to come first, since tasks() reaches through the engine that it opens.
    TaskSandbox::SetUp();
    tasks().use_cancel_check_interval(1ms);
  }
  // A run of the task that stops `linger` after its token is cancelled, or
  // never when `linger` is none.
  void start_run(const std::string& task, std::optional<std::chrono::milliseconds> linger) {
    // Replaces the agent's work with a loop that watches the cancel token. The linger time is
    // captured by value because the driver is called after this function has returned.
    engine_->agent_runs().use_driver([linger](Engine&, const tarn_engine::agent::RunCtx& ctx,
                                              bool) -> asio::awaitable<Result<tarn_engine::agent::Ending>> {
      for (;;) {
        if (ctx.cancel.is_cancelled() && linger) break;
        co_await sleep_for(1ms);
      }
      // Reached only when linger has a value, as the loop above has no other way out. The run then
      // reports a verified ending, yet the tests expect the task to end CANCELLED.
      co_await sleep_for(*linger);
      co_return tarn_engine::agent::Ending::verified();
    });
    tarn_engine::agent::RunCtx ctx;
    ctx.task_id = task;
    // The context is registered before the run is spawned, so a cancellation that starts at once
    // already finds the run.
    auto registered = engine_->agent_runs().run_ctx(std::move(ctx));
    asio::co_spawn(io_, tarn_engine::agent::Runs::run_agent(engine_, std::move(registered), false),
                   asio::detached);
  }
};

TEST_F(TaskCancelInProcess, RunsAndOperationsThatNeverLetGoEndAfterTheLastCheck) {
  const std::string with_run = new_task();
  start_run(with_run, std::nullopt);
  auto started = std::chrono::steady_clock::now();
  auto info = run(tasks().cancel_task(with_run));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->state, TaskState::CANCELLED);
  // The lower bound shows that the cancellation really waited. With 1 ms between checks, 200 ms
  // stands for many looks at a run that never ends, after which the task is cancelled regardless.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  const std::string with_op = new_task();
  CancellationToken token;
  // The slot lives until the end of the test, so this operation never lets go, even though its
  // token is cancelled.
  auto slot = engine_->operations().running().take("op_1", with_op, token);
  ASSERT_TRUE(slot);
  started = std::chrono::steady_clock::now();
  auto op_info = run(tasks().cancel_task(with_op));
  ASSERT_TRUE(op_info) << op_info.error().message;
  EXPECT_EQ(op_info->state, TaskState::CANCELLED);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(events_of(with_op, "CANCELLING"), 1);
  EXPECT_EQ(events_of(with_op, "CANCELLED"), 1);
}

TEST_F(TaskCancelInProcess, AnOperationThatRegistersDuringTheWaitIsCancelled) {
  const std::string task = new_task();
  // The run lingers for 30 ms and so keeps the cancellation waiting when the operation arrives at
  // about 5 ms. Cancelling only what was registered at the start would miss the late token.
  start_run(task, 30ms);
  CancellationToken late;
  std::optional<tarn_engine::operations::OpSlot> slot;
  auto late_operation = [&]() -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    auto taken = engine_->operations().running().take("op_late", task, late);
    EXPECT_TRUE(taken);
    if (taken) slot.emplace(std::move(*taken));
    // It lets go once told to stop.
    while (!late.is_cancelled()) co_await sleep_for(1ms);
    // Giving the slot back is what tells the registry that the operation has ended.
    slot.reset();
  };
  asio::co_spawn(io_, late_operation(), asio::detached);
  auto info = run(tasks().cancel_task(task));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->state, TaskState::CANCELLED);
  EXPECT_TRUE(late.is_cancelled());
}

TEST_F(TaskCancelInProcess, TwoAtOnceAndACallerThatGivesUp) {
  const std::string task = new_task();
  start_run(task, 20ms);
  auto both = [&]() -> asio::awaitable<std::tuple<Result<TaskInfo>, Result<TaskInfo>>> {
    // Both calls overlap while the run lingers. The second must join the cancellation under way:
    // both report CANCELLED, and each state is published once.
    co_return co_await (tasks().cancel_task(task) && tasks().cancel_task(task));
  };
  auto [a, b] = run(both());
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(a->state, TaskState::CANCELLED);
  EXPECT_EQ(b->state, TaskState::CANCELLED);
  EXPECT_EQ(events_of(task, "CANCELLING"), 1);
  EXPECT_EQ(events_of(task, "CANCELLED"), 1);

  // The caller stops waiting during the wait; the task still ends CANCELLED.
  const std::string other = new_task();
  start_run(other, 20ms);
  bool cancelling = false;
  tarn_engine::util::set_pause_hook([&](std::string_view at) {
    if (at == "task.cancel.cancelling") cancelling = true;
  });
  auto give_up = [&]() -> asio::awaitable<bool> {
    auto until_cancelling = [&]() -> asio::awaitable<void> {
      while (!cancelling) co_await sleep_for(1ms);
    };
    // As soon as CANCELLING is reached the flag wins the race, and the caller's wait is cancelled
    // while the run still lingers.
    auto raced = co_await (tasks().cancel_task(other) || until_cancelling());
    co_return raced.index() == 1;
  };
  EXPECT_TRUE(run(give_up()));
  tarn_engine::util::set_pause_hook({});
  // With no caller left, the state is polled for up to about 2.5 seconds.
  for (int i = 0; i < 500 && state_of(other) != TaskState::CANCELLED; ++i) run(sleep_for(5ms));
  EXPECT_EQ(state_of(other), TaskState::CANCELLED);
}

}  // namespace
}  // namespace task_sandbox_test
