// The cloud sandbox run in-process, against the fake Daytona service whose
// toolbox really runs the commands: the operation row it finishes, what comes
// back into the project and what does not, the wait's time-out and
// cancellation, the output cap, the network setting, and the faults of a
// partial listing, a file too large to copy back and hostile listings; two
// runs of one project at once.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "domain/api/credentials.hpp"
#include "domain/api/preferences.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"
#include "tarn-engine/src/storage/sqlite.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/web/daytona_service.hpp"

namespace daytona_run_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The operation row as the run left it.
struct Row {
  std::string status, locator, note, blob;
  std::optional<std::int64_t> exit_code;
  std::int64_t timed_out = -1, cancelled = -1, truncated = -1, bytes = -1, oom = -1;
};

class DaytonaRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-dt-run-certs");
    ASSERT_TRUE(tarn_test::make_loopback_certs(certs_->path()));
    tarn_engine::http::trust_test_ca((certs_->path() / "ca.pem").string());
  }
  void SetUp() override {
    service_ = std::make_unique<tarn_test::DaytonaService>(certs_->path(), tmp_.path());
    ::setenv("DAYTONA_API_URL", service_->url().c_str(), 1);
    auto e = tarn_test::open_engine(io_, tmp_ / "data");
    ::unsetenv("DAYTONA_API_URL");
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    const json patch{{"client_command_id", "b"}, {"patch", {{"sandbox", "daytona"}}}};
    auto request = tarn_domain::json::from_value<tarn_domain::api::PreferencesUpdateRequest>(patch);
    ASSERT_TRUE(run(engine_->preference_store().update_preferences(*request, patch)));
    ASSERT_TRUE(run(engine_->credentials().set_credential("daytona", tarn_test::DaytonaService::KEY)));
    put(project() / "app.py", "print('app')\n");
    put(project() / "gone.txt", "to delete\n");
    auto ws = run(engine_->workspaces().open_workspace(project().string()));
    ASSERT_TRUE(ws) << ws.error().message;
    workspace_ = ws->workspace_id;
    tarn_test::sql(
        data(),
        "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
        "attempt_epoch, execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) VALUES "
        "('t1', '" +
            workspace_ + "', 's', 'r', 'RUNNING', 1, 1, 'agent', 'i', 0, 0, 0)");
  }
  void TearDown() override { engine_.reset(); }

  fs::path data() const { return tmp_ / "data"; }
  fs::path project() const { return tmp_ / "project"; }
  template <class T>
  T run(asio::awaitable<T> aw) {
    io_.restart();
    return tarn_test::run_async(io_, std::move(aw), std::chrono::seconds(60));
  }
  void packages(int allowed) {
    tarn_test::sql(data(),
                   "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, "
                   "toolchain, allow_exec, state, created_at_ms, updated_at_ms, packages) VALUES ('t1', "
                   "'p', 'e', 'm', 0, 'node', 1, 'RUNNING', 0, 0, " +
                       std::to_string(allowed) + ")");
  }
  void insert_op(const std::string& op) {
    tarn_test::sql(data(),
                   "INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, "
                   "input_digest, timeout_ms, status, note, created_at_ms, updated_at_ms) VALUES ('" +
                       op + "', 't1', 1, 'cc-" + op +
                       "', 'bind:x', 'c', 'd', 0, 'DISPATCHING', 'earlier', 0, 0)");
  }
  tarn_engine::tasks::TaskRow task_row() const {
    tarn_engine::tasks::TaskRow task;
    task.info.task_id = "t1";
    task.info.workspace_id = workspace_;
    return task;
  }
  tarn_engine::Result<void> daytona_run(const std::string& op, const std::string& command,
                                        std::uint32_t timeout_ms, tarn_engine::CancellationToken token = {}) {
    insert_op(op);
    return run(engine_->cloud().daytona_run(op, command, task_row(), "bind:x", timeout_ms, token));
  }
  Row row(const std::string& op) {
    auto c =
        tarn_engine::storage::Connection::open(data() / "tarn.db", tarn_engine::storage::OpenMode::ReadOnly);
    EXPECT_TRUE(c);
    auto st = c->query(
        "SELECT status, COALESCE(locator, ''), COALESCE(note, ''), COALESCE(output_blob, ''), exit_code, "
        "timed_out, cancelled, output_truncated, COALESCE(output_bytes, -1), oom_killed FROM operations "
        "WHERE id = ?",
        op);
    EXPECT_TRUE(st);
    auto has = st->step();
    EXPECT_TRUE(has && *has);
    const auto& r = st->row();
    Row out{.status = r.text(0), .locator = r.text(1), .note = r.text(2), .blob = r.text(3)};
    if (!r.is_null(4)) out.exit_code = r.get<std::int64_t>(4);
    out.timed_out = r.get<std::int64_t>(5);
    out.cancelled = r.get<std::int64_t>(6);
    out.truncated = r.get<std::int64_t>(7);
    out.bytes = r.get<std::int64_t>(8);
    out.oom = r.get<std::int64_t>(9);
    return out;
  }
  std::string output(const Row& r) {
    auto bytes = engine_->storage().blobs().get(r.blob);
    EXPECT_TRUE(bytes);
    return std::string(bytes->begin(), bytes->end());
  }
  std::size_t polls(const std::string& op) {
    std::size_t n = 0;
    for (const auto& r : service_->requests())
      if (r["path"].get<std::string>().find("/process/session/tarn-" + op + "/command/") !=
              std::string::npos &&
          !r["path"].get<std::string>().ends_with("/logs"))
        ++n;
    return n;
  }

  static inline tarn_test::TempDir* certs_ = nullptr;
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-dt-run"};
  std::unique_ptr<tarn_test::DaytonaService> service_;
  std::shared_ptr<tarn_engine::Engine> engine_;
  std::string workspace_;
};

TEST_F(DaytonaRun, ACommandsChangesComeBackButNotItsSecrets) {
  ASSERT_TRUE(daytona_run("op1",
                          "cat app.py; mkdir -p sub && echo made > sub/made.txt; "
                          "rm gone.txt; echo KEY=1 > .env; echo done",
                          60'000));
  const Row r = row("op1");
  EXPECT_EQ(r.status, "SUCCEEDED");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.locator, "daytona:sb-1/tarn-op1");
  // No note of the run's own: the earlier one stays.
  EXPECT_EQ(r.note, "earlier");
  EXPECT_EQ(r.oom, 0);
  EXPECT_TRUE(output(r).starts_with("print('app')\n")) << output(r);
  EXPECT_TRUE(output(r).ends_with("done\n")) << output(r);
  EXPECT_TRUE(fs::exists(project() / "sub/made.txt"));
  EXPECT_FALSE(fs::exists(project() / "gone.txt"));
  EXPECT_FALSE(fs::exists(project() / ".env"));
  // The session's script starts in the project folder; the session is closed.
  const auto exec = service_->requests("/toolbox/sb-1/process/session/tarn-op1/exec");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_TRUE(exec[0]["body"]["command"].get<std::string>().starts_with(
      "cd '" + service_->command("home sb-1") + "/workspace' || exit 1\ncat app.py;"));
  EXPECT_EQ(service_->requests("/toolbox/sb-1/process/session/tarn-op1").back()["method"], "DELETE");
  // No agent run row: the network is blocked.
  EXPECT_EQ(service_->requests("/sandbox/sb-1/network-settings")[0]["body"],
            (json{{"networkBlockAll", true}}));

  // The next run sends only what changed; a non-zero exit fails the run.
  packages(1);
  put(project() / "app.py", "print('v2')\n");
  ASSERT_TRUE(daytona_run("op2", "cat app.py; exit 2", 60'000));
  const Row two = row("op2");
  EXPECT_EQ(two.status, "FAILED");
  EXPECT_EQ(two.exit_code, 2);
  EXPECT_EQ(output(two), "print('v2')\n");
  EXPECT_EQ(service_->requests("/sandbox/sb-1/network-settings")[1]["body"],
            (json{{"networkBlockAll", false}}));
}

TEST_F(DaytonaRun, TimeOutCancellationAndTheExitReadAfterIt) {
  service_->command("hold");
  ASSERT_TRUE(daytona_run("op1", "echo held", 0));
  const Row timed = row("op1");
  EXPECT_EQ(timed.status, "FAILED");
  EXPECT_EQ(timed.exit_code, std::nullopt);
  EXPECT_EQ(timed.timed_out, 1);
  EXPECT_EQ(polls("op1"), 1u);

  // Cancelled before the wait: one read, then the run ends as cancelled,
  // closes the session and still copies back.
  tarn_engine::CancellationToken early;
  early.cancel();
  ASSERT_TRUE(daytona_run("op2", "echo x > early.txt", 60'000, early));
  const Row cancelled = row("op2");
  EXPECT_EQ(cancelled.status, "FAILED");
  EXPECT_EQ(cancelled.cancelled, 1);
  EXPECT_EQ(cancelled.timed_out, 0);
  EXPECT_EQ(cancelled.exit_code, std::nullopt);
  EXPECT_EQ(polls("op2"), 1u);
  service_->command("join");

  // Cancelled during the wait: the sleep ends, one more read, no third.
  tarn_engine::CancellationToken mid;
  std::thread canceller([&] {
    service_->command("wait /process/session/tarn-op3/command/");
    asio::post(io_, [&] { mid.cancel(); });
  });
  ASSERT_TRUE(daytona_run("op3", "true", 600'000, mid));
  canceller.join();
  EXPECT_EQ(row("op3").cancelled, 1);
  EXPECT_LE(polls("op3"), 2u);

  // The read after a cancellation finds the exit code: it is kept, and the
  // run is not cancelled.
  service_->command("release");
  service_->command("exit_code 0");
  ASSERT_TRUE(daytona_run("op4", "true", 60'000, early));
  const Row kept = row("op4");
  EXPECT_EQ(kept.status, "SUCCEEDED");
  EXPECT_EQ(kept.exit_code, 0);
  EXPECT_EQ(kept.cancelled, 0);
  // An exit code past 64 bits is no exit code: the wait runs to its time-out.
  service_->command("exit_code 1180591620717411303424");
  ASSERT_TRUE(daytona_run("op5", "true", 0));
  EXPECT_EQ(row("op5").timed_out, 1);
  EXPECT_EQ(row("op5").exit_code, std::nullopt);
}

TEST_F(DaytonaRun, OutputIsCutToItsLast8MiB) {
  ASSERT_TRUE(daytona_run("op1", "head -c 8388608 /dev/zero | tr '\\0' a", 60'000));
  const Row whole = row("op1");
  EXPECT_EQ(whole.bytes, 8388608);
  EXPECT_EQ(whole.truncated, 0);
  ASSERT_TRUE(daytona_run("op2", "printf b; head -c 8388607 /dev/zero | tr '\\0' a; printf c", 60'000));
  const Row cut = row("op2");
  EXPECT_EQ(cut.bytes, 8388608);
  EXPECT_EQ(cut.truncated, 1);
  const std::string out = output(cut);
  EXPECT_EQ(out.front(), 'a');
  EXPECT_EQ(out.back(), 'c');
  // 100 MB of output: only its last 8 MiB are kept.
  ASSERT_TRUE(daytona_run("op4", "head -c 104857600 /dev/zero | tr '\\0' x; printf end", 60'000));
  const Row flood = row("op4");
  EXPECT_EQ(flood.bytes, 8388608);
  EXPECT_EQ(flood.truncated, 1);
  EXPECT_TRUE(output(flood).ends_with("xend"));
  // The output as JSON with no "output" member is empty.
  service_->command("fail /logs 200 {\"other\": 1}");
  ASSERT_TRUE(daytona_run("op3", "echo lost", 60'000));
  EXPECT_EQ(row("op3").bytes, 0);
}

TEST_F(DaytonaRun, CopyBackFaultsFailTheRunAndNameWhatWasLeft) {
  put(project() / "other.txt", "still there\n");
  // A listing that misses other.txt (and ends non-zero): nothing is deleted
  // here, the changed file still comes back.
  service_->command("partial other.txt");
  ASSERT_TRUE(daytona_run("op1", "echo n > new.txt", 60'000));
  const Row partial = row("op1");
  EXPECT_EQ(partial.status, "FAILED");
  EXPECT_EQ(partial.exit_code, 0);
  EXPECT_EQ(
      partial.note,
      "files could not be copied back: Daytona: copying back: the listing was incomplete (exit 1), so these "
      "were not deleted here: other.txt");
  EXPECT_TRUE(fs::exists(project() / "other.txt"));
  EXPECT_TRUE(fs::exists(project() / "new.txt"));
  service_->command("partial");

  // A changed file over 10 MiB is named; the small one beside it comes back.
  ASSERT_TRUE(daytona_run("op2", "head -c 11534336 /dev/zero > big.bin; echo s > small.txt", 60'000));
  const Row big = row("op2");
  EXPECT_EQ(big.status, "FAILED");
  EXPECT_EQ(big.note, "files could not be copied back: Daytona: copying back: larger than 10 MB: big.bin");
  EXPECT_FALSE(fs::exists(project() / "big.bin"));
  EXPECT_TRUE(fs::exists(project() / "small.txt"));

  // A download that fails: the exit code stays, the run fails with the note.
  service_->command("fail files/download 500 broken");
  ASSERT_TRUE(daytona_run("op3", "echo x > third.txt", 60'000));
  const Row failed = row("op3");
  EXPECT_EQ(failed.status, "FAILED");
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_EQ(failed.note, "files could not be copied back: Daytona: downloading files: HTTP 500: broken");
  service_->command("fail");

  // Listing lines naming paths outside the project, links and a NUL: nothing
  // is written or deleted outside it.
  const std::string hex(64, 'a');
  service_->command("listing_extra " + json(hex + "  ./../escape\n" + hex + "  /etc/passwd\n" + hex +
                                            "  ./a" + std::string(1, '\0') + "b\n")
                                           .dump());
  ASSERT_TRUE(daytona_run("op4", "ln -s /etc/passwd link; ln -s .. up; echo ok > fine.txt", 60'000));
  EXPECT_EQ(row("op4").status, "SUCCEEDED") << row("op4").note;
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
  EXPECT_FALSE(fs::is_symlink(project() / "link"));
  EXPECT_FALSE(fs::exists(project() / "up"));
  EXPECT_TRUE(fs::exists(project() / "fine.txt"));
}

TEST_F(DaytonaRun, FailuresBeforeTheCommandLeaveTheRowForTheRunner) {
  service_->command("fail process/execute 500 down");
  auto failed = daytona_run("op1", "echo never", 60'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, tarn_domain::protocol::ErrorCode::SandboxUnavailable);
  EXPECT_EQ(failed.error().message, "Daytona: running a command: HTTP 500: down");
  EXPECT_EQ(row("op1").status, "DISPATCHING");
  service_->command("fail");
  service_->command("fail /tarn-op2/exec 500 no");
  auto start = daytona_run("op2", "echo never", 60'000);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "Daytona: starting the command: HTTP 500: no");
  EXPECT_EQ(row("op2").status, "DISPATCHING");
}

// What would go up past the archive limit is refused before anything is
// packed or sent, and the command never starts. The files are sparse: no
// disk is spent on them.
TEST_F(DaytonaRun, SyncUpKeepsToTheArchiveLimit) {
  for (int i = 0; i < 29; ++i) {
    const fs::path big = project() / "big" / ("part" + std::to_string(i) + ".bin");
    fs::create_directories(big.parent_path());
    std::ofstream(big, std::ios::binary) << "x";
    fs::resize_file(big, 9u << 20);
  }
  auto ran = daytona_run("op1", "echo ran", 60'000);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "Daytona: packing files: the files to send are larger than 256 MB");
  EXPECT_TRUE(service_->requests("/toolbox/sb-1/files/upload-v2").empty());
  EXPECT_TRUE(service_->requests("/toolbox/sb-1/process/session/tarn-op1/exec").empty());
}

// Two runs of one project at once take turns with its sandbox: the second's
// sync does not delete what the first one's command has just written there,
// and both come back.
TEST_F(DaytonaRun, TwoRunsOfOneProjectTakeTurns) {
  using namespace asio::experimental::awaitable_operators;
  insert_op("opa");
  insert_op("opb");
  const fs::path home = fs::path(service_->command("home sb-1")) / "workspace";
  // Polls `seen` every 10 ms for at most `limit`.
  const auto until = [](std::function<bool()> seen,
                        std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!seen() && std::chrono::steady_clock::now() < end) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return seen();
  };
  auto first = engine_->cloud().daytona_run(
      "opa", "echo a > a.txt; i=0; while [ ! -e go ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done",
      task_row(), "bind:x", 60'000, {});
  auto second = [&]() -> asio::awaitable<tarn_engine::Result<void>> {
    const bool written = co_await until([&] { return fs::exists(home / "a.txt"); }, std::chrono::seconds(30));
    EXPECT_TRUE(written);
    co_return co_await engine_->cloud().daytona_run("opb", "echo b > b.txt", task_row(), "bind:x", 60'000,
                                                    {});
  };
  auto release = [&]() -> asio::awaitable<bool> {
    co_await until([&] { return fs::exists(home / "a.txt"); }, std::chrono::seconds(30));
    // The second run waits its turn behind the first, which holds the sandbox
    // until "go"; without turns its sync would delete a.txt there at once.
    co_await until([&] { return engine_->cloud().sandbox_runs_of(workspace_) == 2; },
                   std::chrono::seconds(30));
    std::ofstream(home / "go") << "";
    co_return true;
  };
  auto [a, b, released] = run(std::move(first) && second() && release());
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_TRUE(released);
  EXPECT_EQ(row("opa").status, "SUCCEEDED");
  EXPECT_EQ(row("opb").status, "SUCCEEDED");
  EXPECT_TRUE(fs::exists(project() / "a.txt"));
  EXPECT_TRUE(fs::exists(project() / "b.txt"));
}

}  // namespace
}  // namespace daytona_run_test
