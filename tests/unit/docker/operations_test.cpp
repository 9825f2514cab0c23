// Operations on the test daemon, in-process: outcomes, repeats, time-outs,
// cancels, the one slot per task, large output, and what happens when the
// daemon stops answering or the container goes away mid-run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "tests/unit/docker/operation_fixture.hpp"

namespace operations_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_test::SocketRelay;

// Runs commands through the engine and checks the answer against the stored row, the recorded
// events and the daemon itself. run_op blocks the test body while it drives io_, so anything that
// must happen mid-run is given to when_running beforehand; its watcher shares io_ with the
// operation and acts once the row reads RUNNING. Tests of lost results then repair the cause,
// reopen the engine and check how the start-up pass settled the row.
class Operations : public tarn_test::OperationTest {
 protected:
  // Runs `then` once the task's operation row reads RUNNING, alongside the run.
  void when_running(const std::string& task, std::function<void()> then) {
    // Parameters, not captures: the coroutine outlives this call.
    auto watcher = [](Operations* self, std::string task,
                      std::function<void()> then) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      // 600 polls of 50 ms give at least 30 s. After that the watcher ends quietly without calling
      // `then`, and the test fails on its own expectations.
      for (int i = 0; i < 600; ++i) {
        auto select = [](tarn_engine::storage::Connection& c, auto& task) {
          return c.query_one<std::int64_t>(
              "SELECT COUNT(*) FROM operations WHERE task_id = ? AND status = 'RUNNING'", task);
        };
        auto s = co_await self->engine_->storage().read(select, task);
        // A failed read counts as "not yet" and is tried again at the next poll.
        if (s && *s > 0) {
          // Runs inside a coroutine on io_, so a callback that has to await something spawns its
          // own coroutine instead of calling run().
          then();
          co_return;
        }
        t.expires_after(50ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    // Nothing polls until io_ is driven, which the following run_op does.
    asio::co_spawn(io_, watcher(this, task, std::move(then)), asio::detached);
  }
};

TEST_F(Operations, ExitCodesOutputAndTheFinishedEvent) {
  const std::string task = ready_task();
  auto ok = run_op(request(task, "echo hello; echo there >&2"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, OperationStatus::SUCCEEDED);
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->attempt_epoch, "1");
  EXPECT_FALSE(ok->timed_out || ok->cancelled || ok->output_truncated);
  const std::string out = output_of(ok->operation_id);
  // stdout and stderr are separate streams, so their relative order is not fixed.
  EXPECT_TRUE(out == "hello\nthere\n" || out == "there\nhello\n") << out;
  // Six bytes for each of the two lines, newline included.
  EXPECT_EQ(ok->output_bytes, "12");
  EXPECT_TRUE(ok->operation_id.starts_with("op_"));

  auto failed = run_op(request(task, "exit 3"));
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->status, OperationStatus::FAILED);
  EXPECT_EQ(failed->exit_code, 3);
  // A non-zero exit is an ordinary result: run_op returns a value, not an error, and there is
  // nothing to note.
  EXPECT_EQ(failed->note, std::nullopt);

  const auto finished = events("operation_finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]["operation_id"], ok->operation_id);
  EXPECT_EQ(finished[0]["status"], "SUCCEEDED");
  EXPECT_EQ(finished[1]["task_id"], task);
  EXPECT_EQ(finished[1]["status"], "FAILED");
  // Containers are removed once their result is recorded.
  EXPECT_EQ(inspect("tarn-" + ok->operation_id)["status"], 404);
  EXPECT_EQ(text("SELECT input_digest FROM operations WHERE id = '" + ok->operation_id + "'").size(), 64u);
}

TEST_F(Operations, RepeatsAnswerTheFirstRecordAndRunNothing) {
  const std::string task = ready_task();
  auto first_r = request(task, "echo once", 5'000);
  auto first = run_op(first_r);
  ASSERT_TRUE(first) << first.error().message;

  auto again = run_op(first_r);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto other_timeout = first_r;
  // The time-out is not part of what makes a request the same: 9 ms instead of 5000 still gets the
  // first record back. A different command under the same id is a conflict.
  other_timeout.timeout_ms = 9;
  EXPECT_EQ(*run_op(other_timeout), *first);
  auto other_command = first_r;
  other_command.command = "echo twice";
  auto conflict = run_op(other_command);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, ErrorCode::CommandConflict);
  EXPECT_EQ(conflict.error().message, "client_command_id was already used with a different request");
  // Four calls, one row and one event: neither the repeats nor the conflict left a trace.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_EQ(events("operation_finished").size(), 1u);
}

TEST_F(Operations, TimeOutsStopTheCommand) {
  const std::string task = ready_task();
  const auto began = std::chrono::steady_clock::now();
  auto slow = run_op(request(task, "sleep 60", 1'500));
  ASSERT_TRUE(slow) << slow.error().message;
  // Far below the command's 60 s, so it was stopped and not waited out, with room for a slow
  // daemon.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(slow->status, OperationStatus::FAILED);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->cancelled);
  EXPECT_EQ(count("SELECT timeout_ms FROM operations"), 1'500);

  // Stored time-outs: 0, none and too large.
  for (auto [asked, stored] : std::vector<std::pair<std::optional<std::uint32_t>, std::int64_t>>{
           {0, 1}, {std::nullopt, 600'000}, {5'000'000, 1'800'000}}) {
    // 0 is raised to 1 ms, no value becomes 600000 (ten minutes) and 5000000 is cut to 1800000
    // (thirty minutes). The status is not checked, since even "true" may overrun 1 ms.
    auto r = run_op(request(task, "true", asked));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(count("SELECT timeout_ms FROM operations WHERE id = '" + r->operation_id + "'"), stored);
  }
}

TEST_F(Operations, CancelsReachTheContainerWithinAPoll) {
  const std::string task = ready_task();
  tarn_engine::CancellationToken caller;
  // The callback holds a copy of the token. Cancelling the copy has to stop the run, so copies
  // must share their state.
  when_running(task, [caller] { caller.cancel(); });
  const auto began = std::chrono::steady_clock::now();
  auto r = run_op(request(task, "sleep 60"), caller);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(r->status, OperationStatus::FAILED);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);

  // A task cancel reaches its running operation through the registry.
  when_running(task, [this, task] { EXPECT_EQ(ops().running().cancel_task(task), 1u); });
  // The first run's row is FAILED by now, so the watcher waits for this run's row.
  auto by_task = run_op(request(task, "sleep 60"));
  ASSERT_TRUE(by_task) << by_task.error().message;
  EXPECT_TRUE(by_task->cancelled);
  // The registry entry has to be gone once the run has ended.
  EXPECT_FALSE(ops().running().task_running(task));
}

TEST_F(Operations, OneOperationPerTaskAndTasksSideBySide) {
  const std::string a = ready_task(), b = ready_task();
  // The outer optional tells whether the coroutine got that far, the Result inside it how the run
  // ended.
  std::optional<tarn_engine::Result<OperationInfo>> second, other;
  when_running(a, [&] {
    // Takes parameters instead of captures, because the coroutine outlives the lambda object. The
    // two pointers stay valid: the test body is held in run_op until the cancel, which is the
    // coroutine's last step.
    auto busy = [](auto* self, std::string a, std::string b,
                   std::optional<tarn_engine::Result<OperationInfo>>* second,
                   std::optional<tarn_engine::Result<OperationInfo>>* other) -> asio::awaitable<void> {
      *second = co_await self->ops().run_operation(self->request(a, "true"), {});
      *other = co_await self->ops().run_operation(self->request(b, "echo b"), {});
      // Has to come last: it ends the first run, after which the test reads both results.
      self->ops().running().cancel_task(a);
    };
    asio::co_spawn(io_, busy(this, a, b, &second, &other), asio::detached);
  });
  auto first = run_op(request(a, "sleep 60"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->cancelled);
  ASSERT_TRUE(second && other);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().code, ErrorCode::Busy);
  EXPECT_EQ(second->error().retry_class, RetryClass::AFTER_BACKOFF);
  EXPECT_EQ(second->error().message, "another operation is running in this task");
  ASSERT_TRUE(*other) << (*other).error().message;
  EXPECT_EQ((*other)->status, OperationStatus::SUCCEEDED);
  // The refused request left no row; the one counted is the cancelled sleep.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE task_id = '" + a + "'"), 1);
  // The slot is free again.
  EXPECT_TRUE(run_op(request(a, "true")));
}

TEST_F(Operations, LargeOutputIsTruncatedToWhatIsStored) {
  const std::string task = ready_task();
  // The lines are 16 bytes long, so 20971520 bytes (20 MiB) end exactly on a line break. The two
  // echoes then add an empty line and "end", which mark the tail.
  auto r = run_op(request(task, "yes 0123456789abcde | head -c 20971520; echo; echo end"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, OperationStatus::SUCCEEDED);
  // The daemon's log keeps less than was written; what is stored is its tail,
  // counted as stored.
  EXPECT_TRUE(r->output_truncated) << r->output_bytes << " " << r->note.value_or("(no note)");
  const std::uint64_t stored = std::stoull(r->output_bytes);
  EXPECT_GT(stored, 0u);
  // At most 8 MiB is stored.
  EXPECT_LE(stored, 8'388'608u);
  // Offsets count stored bytes, not written ones. Starting 8 before the end gives "de", two line
  // breaks and "end" with its own, and the limit of 100 reaches past the end.
  auto tail = run(ops().operation_output(r->operation_id, std::to_string(stored - 8), 100));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->total_bytes, r->output_bytes);
  EXPECT_TRUE(tail->text.ends_with("\nend\n")) << tail->text;
  EXPECT_TRUE(tail->eof);
}

TEST_F(Operations, DockerLostMidRunIsSettledAtTheNextStart) {
  const std::string task = ready_task();
  // Only the engine's connection drops; the container keeps running on the daemon.
  when_running(task, [this] { relay_->set_mode(SocketRelay::Mode::Down); });
  const auto began = std::chrono::steady_clock::now();
  auto r = run_op(request(task, "sleep 30; echo late"));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::SandboxUnavailable);
  EXPECT_EQ(r.error().retry_class, RetryClass::USER_ACTION);
  // The lower bound shows that the engine does not give up at the first failed call. The upper one
  // lies below the command's 30 s, so the run ended because of the lost connection, and the
  // container is still running at the reopen.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);
  const std::string id = text("SELECT id FROM operations");
  // Not FAILED: with the daemon out of reach, the command may still finish.
  EXPECT_EQ(text("SELECT status FROM operations"), "UNKNOWN_OUTCOME");
  EXPECT_EQ(text("SELECT note FROM operations"), "runtime error while running: " + r.error().message);

  // The daemon is back at the next start: the container is still running, so
  // it is stopped and its result collected.
  relay_->set_mode(SocketRelay::Mode::Pass);
  // Taken before the reopen, so a container created by the start-up pass would be counted.
  const std::int64_t since = tarn_engine::util::now_ms();
  reopen();
  auto info = run(ops().get_operation(id));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, OperationStatus::FAILED);
  EXPECT_TRUE(info->cancelled);
  EXPECT_EQ(info->note, "stopped during recovery");
  const auto summary = events("operations_reconciled");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["reconciled"], nlohmann::json::array({id}));
  EXPECT_EQ(containers_created_since(since), 0);
}

TEST_F(Operations, AContainerRemovedFromOutsideIsBlocked) {
  const std::string task = ready_task();
  when_running(task, [this, task] {
    auto remove = [](auto* self, std::string task) -> asio::awaitable<void> {
      auto select = [](tarn_engine::storage::Connection& c, auto& task) {
        return c.query_one<std::string>("SELECT locator FROM operations WHERE task_id = ?", task);
      };
      auto locator = co_await self->engine_->storage().read(select, task);
      // Goes over the direct connection, so the engine has to find out by itself. For a Docker
      // operation the locator names the container.
      if (locator) (void)co_await self->direct_->remove_container(*locator);
    };
    asio::co_spawn(io_, remove(this, task), asio::detached);
  });
  auto r = run_op(request(task, "sleep 60"));
  ASSERT_FALSE(r);
  // Here the daemon answers and the container is known to be gone, so the row is settled as
  // BLOCKED with a finished event, unlike the open UNKNOWN_OUTCOME of a lost connection.
  EXPECT_EQ(r.error().code, ErrorCode::ResourceLost);
  EXPECT_EQ(r.error().message,
            "the operation's container disappeared before its result was recorded; it was not re-run");
  EXPECT_EQ(text("SELECT status FROM operations"), "BLOCKED");
  EXPECT_EQ(text("SELECT note FROM operations"), "container disappeared before its result was recorded");
  EXPECT_EQ(events("operation_finished").back()["status"], "BLOCKED");
}

TEST_F(Operations, GarbageFromTheDaemonIsARuntimeError) {
  const std::string task = ready_task();
  when_running(task, [this] { relay_->set_mode(SocketRelay::Mode::Garbage); });
  auto r = run_op(request(task, "sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::SandboxUnavailable);
  // An answer that cannot be read says nothing about the container, so the outcome stays open as
  // it does with no answer.
  EXPECT_EQ(text("SELECT status FROM operations"), "UNKNOWN_OUTCOME");
  EXPECT_TRUE(text("SELECT note FROM operations").starts_with("runtime error while running: "))
      << r.error().message;
  relay_->set_mode(SocketRelay::Mode::Pass);
  reopen();
  // FAILED depends on the sleep still running at the reopen, when it is stopped; a container that
  // had finished would have its real result collected.
  EXPECT_EQ(text("SELECT status FROM operations"), "FAILED");
}

}  // namespace

namespace {

// The data directory on a small file system of its own, filled up while a
// command runs: its result cannot be stored, the row stays RUNNING with its
// container, and the next start (with room again) collects it.
class OperationsOnAFullDisk : public Operations {
 protected:
  // The mount has to come before the base SetUp, which opens the engine in this directory; mounted
  // later, it would hide the engine's files. The relay socket and the workspace stay outside the
  // small disk.
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "data");
    const std::string mount = fmt::format("mount -t tmpfs -o size=48m tmpfs '{}'", (tmp_ / "data").string());
    // On failure this returns before the base SetUp, so there is no engine and the base TearDown
    // finds nothing to do.
    ASSERT_EQ(std::system(mount.c_str()), 0) << "the test needs to mount a tmpfs";
    mounted_ = true;
    Operations::SetUp();
  }
  void TearDown() override {
    // Closes the engine first, because a file system with open files cannot be unmounted.
    Operations::TearDown();
    if (mounted_) (void)std::system(fmt::format("umount '{}'", (tmp_ / "data").string()).c_str());
  }
  // Set once the mount has succeeded, so teardown does not unmount something that was never
  // mounted.
  bool mounted_ = false;
};

TEST_F(OperationsOnAFullDisk, TheRowWaitsWithItsContainerForTheNextStart) {
  const std::string task = ready_task();
  const auto filler = tmp_ / "data" / "filler";
  // dd has no count and stops when the disk is full. It blocks io_ meanwhile, so the engine does
  // nothing until the space is gone.
  when_running(task, [filler] {
    // Everything the disk has left.
    (void)std::system(fmt::format("dd if=/dev/zero of='{}' bs=1M 2>/dev/null", filler.string()).c_str());
  });
  // The sleep leaves time to fill the disk before there is output. Each line is 63 letters and a
  // newline, so 2097152 bytes are 32768 whole lines.
  auto r = run_op(request(task, "sleep 1; yes " + std::string(63, 'a') + " | head -c 2097152"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::IoError) << r.error().message;
  const std::string id = text("SELECT id FROM operations");
  EXPECT_EQ(text("SELECT status FROM operations"), "RUNNING");
  const std::string locator = text("SELECT locator FROM operations");
  // The command has ended but its container is kept, since it holds the one copy of the result.
  EXPECT_EQ(inspect(locator)["State"]["Running"], false);

  // Space has to be free before the reopen, or the result could not be stored this time either.
  std::filesystem::remove(filler);
  reopen();
  auto info = run(ops().get_operation(id));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, OperationStatus::SUCCEEDED);
  EXPECT_EQ(info->note, "result collected during recovery");
  // Every byte the command wrote is there, so nothing was lost by collecting late.
  EXPECT_EQ(info->output_bytes, "2097152");
  EXPECT_EQ(inspect(locator)["status"], 404);
}

}  // namespace

namespace {

// The start-up pass over rows left in every open state, first with the
// daemon unreachable, then with it back.
TEST_F(Operations, StartUpSettlesEveryOpenRowAndNeverRunsOne) {
  EXPECT_TRUE(events("operations_reconciled").empty());  // nothing open: no event
  // Writes rows straight into the database, past the engine. row_n_ gives each a later creation
  // time, so the order in the summaries is known; an empty locator is stored as NULL.
  auto row = [this](const std::string& id, const std::string& status, const std::string& locator) {
    tarn_test::sql(
        tmp_ / "data",
        fmt::format("INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, "
                    "input_digest, timeout_ms, status, locator, created_at_ms, updated_at_ms) VALUES "
                    "('{0}', 'task_x', 1, 'cc_{0}', 'vol', 'true', 'd', 1000, '{1}', {2}, {3}, 0)",
                    id, status, locator.empty() ? "NULL" : "'" + locator + "'", row_n_++));
  };
  row("op_planned", "PLANNED", "");
  row("op_dispatching", "DISPATCHING", "");
  row("op_macos", "RUNNING", "macos");
  row("op_gone", "RUNNING", "no-such-container");
  row("op_cloud", "RUNNING", "daytona:s1/c1");
  row("op_unknown", "UNKNOWN_OUTCOME", "");
  // Already final, so neither pass may touch it.
  row("op_done", "SUCCEEDED", "");

  relay_->set_mode(SocketRelay::Mode::Down);
  reopen();
  auto status = [this](const std::string& id) {
    // In SQL, joining text with NULL gives NULL, so a missing note is read as empty text.
    return text("SELECT status || ' / ' || COALESCE(note, '') FROM operations WHERE id = '" + id + "'");
  };
  // These three are settled without asking Docker: one was never dispatched, and the locators of
  // the other two point to other runtimes.
  EXPECT_EQ(status("op_planned"), "RECONCILED / never dispatched; not re-run");
  EXPECT_EQ(status("op_macos"),
            "RECONCILED / the app stopped while the command ran in the macOS sandbox; it was not re-run");
  EXPECT_EQ(status("op_cloud"),
            "RECONCILED / the app stopped while the command ran in Daytona; it was not re-run");
  // Each of these may have a container, so with no daemon to ask they stay open for a later start.
  for (const char* id : {"op_dispatching", "op_gone", "op_unknown"})
    EXPECT_TRUE(status(id).starts_with("UNKNOWN_OUTCOME / runtime unavailable during recovery: "))
        << status(id);
  EXPECT_EQ(status("op_done"), "SUCCEEDED / ");
  auto summary = events("operations_reconciled");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["reconciled"], (nlohmann::json{"op_planned", "op_macos", "op_cloud"}));
  EXPECT_EQ(summary[0]["unknown"], (nlohmann::json{"op_dispatching", "op_gone", "op_unknown"}));
  EXPECT_EQ(summary[0]["blocked"], nlohmann::json::array());
  EXPECT_TRUE(events("operation_finished").empty());

  relay_->set_mode(SocketRelay::Mode::Pass);
  const std::int64_t since = tarn_engine::util::now_ms();
  reopen();
  // The daemon can now be asked and has no container for it. op_gone differs in having a locator:
  // its container was recorded, so its absence means a lost result and not a command that never
  // started.
  EXPECT_EQ(status("op_dispatching"), "RECONCILED / never started; not re-run");
  EXPECT_EQ(status("op_gone"), "BLOCKED / container disappeared before its result was recorded");
  EXPECT_EQ(status("op_unknown"), "RECONCILED / never started; not re-run");
  summary = events("operations_reconciled");
  // The first summary is kept, so index 1 is this pass. It lists just the rows that were still
  // open.
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[1]["reconciled"], (nlohmann::json{"op_dispatching", "op_unknown"}));
  // Written with json::array because braces around a single value may give either the value or a
  // list, depending on the compiler.
  EXPECT_EQ(summary[1]["blocked"], nlohmann::json::array({"op_gone"}));
  // As many events as rows settled in this pass; the first pass added none.
  EXPECT_EQ(events("operation_finished").size(), 3u);
  EXPECT_EQ(containers_created_since(since), 0);
}

}  // namespace
}  // namespace operations_test
