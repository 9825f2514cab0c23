// Operations on the local runtime inside one engine, where the caller's
// policy and the sandbox program can be chosen: the proxy's refusals kept by
// operation, a read-only command, a sandbox that cannot start, whose row
// is settled at once, and a twin that loses the client command id.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace dispatch_test {
namespace {

using tarn_domain::api::OperationStatus;
using tarn_engine::Engine;
using tarn_engine::permissions::EgressNetwork;
using tarn_engine::permissions::SandboxPolicy;

// Opens a whole engine on a temporary folder, with credentials in memory, and brings one task to
// the prepared state, so that a test can run operations on it directly.
class LocalDispatch : public ::testing::Test {
 protected:
  // Each step needs the one before: the runtime is chosen before the task is prepared, the task
  // needs the workspace's id, and prepare_task needs the task's. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    tarn_test::write_file(tmp_ / "ws" / "a.txt", "a\n");
    std::filesystem::create_directories(tmp_ / "home");
    // Set before the engine opens, so that what it or its commands read from HOME is the temporary
    // folder and not the user's own. The change holds for the whole process.
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    setenv("SHELL", "/usr/bin/dash", 1);
    auto opened =
        run(Engine::open(tmp_ / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                         std::vector<std::string>{(tmp_ / "none.sock").string()}, std::nullopt));
    ASSERT_TRUE(opened) << opened.error().message;
    engine_ = *opened;
    ASSERT_TRUE(run(engine_->local_sandbox().configure_sandbox(tarn_domain::api::LocalRuntime::macos)));
    auto ws = run(engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    tarn_domain::api::TaskCreateRequest r{ws->workspace_id, "work", "c1"};
    auto task = run(engine_->tasks().create_task(r, tarn_domain::json::to_value(r)));
    ASSERT_TRUE(task) << task.error().message;
    task_ = task->task_id;
    auto prepared = run(engine_->tasks().prepare_task(task_));
    ASSERT_TRUE(prepared) << prepared.error().message;
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // Drives the coroutine on io_ and hands back its result, so tests can call the engine's
    // asynchronous methods in plain sequence.
    return tarn_test::run_async(io_, std::move(work), std::chrono::seconds(60));
  }
  // Runs a command in the fixture's task under a chosen policy, or under none with nullopt. A
  // fresh client command id each time keeps two calls from being taken for repeats of one another.
  tarn_engine::Result<tarn_domain::api::OperationInfo> op(const std::string& command,
                                                          std::optional<SandboxPolicy> policy) {
    tarn_domain::api::OperationRunRequest req{task_, command, std::nullopt, tarn_engine::util::new_id("cc")};
    return run(
        engine_->operations().run_operation_with(req, std::move(policy), tarn_engine::CancellationToken()));
  }
  // Returns the single string a query selects. Tests join columns with '|' in the SQL to compare
  // several at once.
  std::string text(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::string>(query);
    };
    return run(engine_->storage().read(select, query)).value();
  }

  // Members are destroyed in reverse order, so the engine reference goes before the io_context,
  // and the folder goes last. Keep this order when adding members.
  tarn_test::TempDir tmp_{"tarn-dispatch", "/var/tmp/tarn-sandbox-tests"};
  boost::asio::io_context io_;
  std::shared_ptr<Engine> engine_;
  std::string task_;
};

TEST_F(LocalDispatch, TheProxysRefusalsAreKeptByOperation) {
  SandboxPolicy egress{.network = EgressNetwork{.hosts = {"allowed.example"}, .registries = false}};
  // Nothing leaves the machine: the refused tunnel is answered by the proxy itself.
  auto info = op("curl -s -o /dev/null https://refused.example/ ; echo code $?", egress);
  ASSERT_TRUE(info) << info.error().message;
  // The refused tunnel makes curl fail, but the echo after the semicolon sets the exit status, so
  // the operation succeeds all the same.
  EXPECT_EQ(info->status, OperationStatus::SUCCEEDED);
  EXPECT_EQ(engine_->local_sandbox().macos_refusals(info->operation_id),
            std::vector<std::string>{"refused.example:443"});
  // Without a policy the command has loopback only and no proxy to refuse anything.
  auto plain = op("echo $HTTPS_PROXY", std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message;
  // An unset variable makes echo print just its newline: one byte, and the count is held as a
  // string.
  EXPECT_EQ(plain->output_bytes, "1");
  EXPECT_TRUE(engine_->local_sandbox().macos_refusals(plain->operation_id).empty());
}

TEST_F(LocalDispatch, AReadOnlyCommandCannotWriteItsWorkspace) {
  auto info = op("echo x > b.txt", SandboxPolicy{.network = {}, .read_only = true});
  // A command that fails is still a result, with status FAILED; an error comes back when the
  // command couldn't be run, as in the next test.
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->status, OperationStatus::FAILED);
  EXPECT_FALSE(std::filesystem::exists(engine_->local_sandbox().macos_copy_dir(task_, 1) / "b.txt"));
}

TEST_F(LocalDispatch, ASandboxThatCannotStartSettlesItsRowAtOnce) {
  // Swapped after SetUp, so the task is already prepared and what fails is starting the command
  // itself.
  engine_->local_sandbox().use_bwrap("/no/such/bwrap");
  auto failed = op("true", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, tarn_engine::error::ErrorCode::SandboxUnavailable);
  EXPECT_TRUE(failed.error().message.starts_with("could not start sandbox-exec: ")) << failed.error().message;
  // No WHERE is needed, as this test makes one operation. The row's note must hold the very
  // message the caller got.
  EXPECT_EQ(text("SELECT status || '|' || locator || '|' || note FROM operations"),
            "RECONCILED|macos|" + failed.error().message);
}

// A twin that reaches the row second (the repeat check before it saw none)
// is answered from the first row, or refused when it asks for something
// else; either way nothing of it runs and its sandbox's folders go.
TEST_F(LocalDispatch, ATwinThatLosesTheClientCommandIdRunsNothing) {
  // Shared by the first request and both twins; it is what makes them count as the same command.
  const std::string cc = tarn_engine::util::new_id("cc");
  tarn_domain::api::OperationRunRequest first{task_, "echo first >> ran.txt", std::nullopt, cc};
  auto done = run(engine_->operations().run_operation(first, tarn_engine::CancellationToken()));
  ASSERT_TRUE(done) << done.error().message;
  // The twins are given the first command's own volume, so if one ran, its line would land in the
  // same ran.txt.
  const std::string volume = text("SELECT volume FROM operations");
  for (const char* command : {"echo first >> ran.txt", "echo second >> ran.txt"}) {
    SCOPED_TRACE(command);
    tarn_domain::api::OperationRunRequest twin{task_, command, std::nullopt, cc};
    // Calls dispatch_macos directly, with a new operation id, to get past run_operation and meet
    // the existing row, as a twin that lost the race would.
    auto answer = run(engine_->local_sandbox().dispatch_macos(tarn_engine::util::new_id("op"), twin, 1,
                                                              volume, 10'000, std::nullopt, {}));
    if (twin.command == first.command) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->operation_id, done->operation_id);
      EXPECT_EQ(answer->status, OperationStatus::SUCCEEDED);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, tarn_engine::error::ErrorCode::CommandConflict);
    }
  }
  // A second row would show as a count of 2 and a second status after a comma. The commands
  // append, so a twin that ran would add a line to the file as well.
  EXPECT_EQ(text("SELECT count(*) || '|' || group_concat(status) FROM operations"), "1|SUCCEEDED");
  EXPECT_EQ(tarn_test::read_file(*tarn_engine::local_sandbox::macos_workdir(volume) / "ran.txt"), "first\n");
  // Scratch folders are removed in the background; counting before this wait could still find one
  // that is about to go.
  tarn_engine::sandbox::macos::wait_scratch_removals();
  std::size_t scratch = 0;
  // Each comparison adds 0 or 1. The first command's folder is counted too, so its own must also
  // be gone.
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "data" / "macos-sandbox"))
    scratch += e.path().filename().string().starts_with("macsb-");
  EXPECT_EQ(scratch, 0u);
}

}  // namespace
}  // namespace dispatch_test
