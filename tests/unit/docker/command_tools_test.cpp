// The agent's "run_command" on the suite's Docker daemon, in-process on a
// real task tree and a prepared task: the answer and the files it brings back,
// the recorded time-outs and one real time-out, a cut output, a refused long
// command, a cancelled run and a daemon that goes away during the command
// (the model's edits kept in the tree and the checkpoint, the row settled at
// the next open, not run again).

#include "tarn-engine/src/agent/tools/command_tools.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/call.hpp"
#include "tarn-engine/src/agent/tools/command_runs.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/agent/tools/output_tail.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/docker/socket_relay.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_call.hpp"

namespace command_tools_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace agent = tarn_engine::agent;
using tarn_domain::protocol::ErrorCode;
using tarn_engine::Engine;
using tarn_engine::Result;
using namespace std::chrono_literals;

// The wait's error goes to `ec`, so a cancelled timer does not throw from this wait.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The engine reaches Docker through the relay, while the fixture's own docker commands use the
// real socket and its queries open the database file. Tests can therefore inspect and clean up
// even with the relay down.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(socket_ = tarn_test::test_docker_socket());
    relay_ = std::make_unique<tarn_test::SocketRelay>((tmp_ / "relay.sock").string(), socket_);
    // Both files exist before the workspace is opened, so they belong to the starting tree. The
    // ignore rule is what makes files under gen/ count as generated in the first test.
    tarn_test::write_file(root() / "README.md", "# project\n");
    tarn_test::write_file(root() / ".gitignore", "gen/\n");
    open();
    auto ws = run(engine_->workspaces().open_workspace(root().string()));
    ASSERT_TRUE(ws) << ws.error().message;
    tarn_domain::api::TaskCreateRequest req{
        .workspace_id = ws->workspace_id, .user_request = "work", .client_command_id = "c1"};
    auto task = run(engine_->tasks().create_task_with_image(req, nlohmann::json::object(), "alpine:3"));
    ASSERT_TRUE(task) << task.error().message;
    ctx_.task_id = task->task_id;
    auto prepared = run(engine_->tasks().prepare_task(ctx_.task_id), 120s);
    ASSERT_TRUE(prepared) << prepared.error().message;
    // Takes the volume, image and epoch that preparing the task recorded, so `work_` points at the
    // same sandbox as the engine. It has to follow `prepare_task`, and exactly one row is
    // expected.
    auto rows =
        query("SELECT volume, image, epoch FROM sandbox_workspaces WHERE task_id = '" + ctx_.task_id + "'");
    ASSERT_EQ(rows.size(), 1u);
    work_.volume = rows[0][0];
    work_.image = rows[0][1];
    work_.epoch = std::stoll(rows[0][2]);
    // Needs the volume and image set just above. Tree and base start out equal, so `changed_paths`
    // later lists only what a test's edits and commands changed.
    auto tree = run(agent::capture_tree(*engine_, work_));
    ASSERT_TRUE(tree) << tree.error().message;
    work_.tree = *tree;
    work_.base = *tree;
  }
  // The engine goes first, so that it is no longer working with the volume when that is removed.
  // An empty name means that SetUp stopped early and there is no known volume to remove.
  void TearDown() override {
    engine_.reset();
    if (!work_.volume.empty()) {
      const std::string cmd =
          "docker -H unix://" + socket_ + " volume rm -f " + work_.volume + " >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
  }

  // Through the relay, so a test can take the daemon away.
  void open() {
    // The old engine is let go before a new one opens the same data directory. Calling `open`
    // again is how a test plays a restart.
    engine_.reset();
    auto e = tarn_test::run_async(
        io_,
        Engine::open(tmp_ / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                     std::vector<std::string>{relay_->path()}, std::nullopt),
        120s);
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  fs::path root() const { return tmp_.path() / "ws"; }
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = 120s) {
    return tarn_test::run_async(io_, std::move(aw), limit);
  }
  // Goes through `run_tool_access`, whose result carries the operation id and the absorbed paths
  // besides the text. An unset timeout leaves the choice to the engine.
  Result<agent::ToolAccess> access(std::string command, std::optional<std::uint32_t> timeout = std::nullopt) {
    return run(agent::run_tool_access(*engine_, ctx_, work_, std::move(command), timeout, std::nullopt));
  }
  // Changes only the tree in memory. The dirty mark is needed for the next command to find the
  // file in its sandbox, and a successful call clears it.
  void model_writes(const std::string& path, const std::string& text) {
    ASSERT_TRUE(work_.tree.write(path, text));
    work_.mark_dirty(path);
  }
  // Opens a connection of its own for each call, so it sees what the engine has committed. Values
  // come back as text, whatever their column type, and a bad statement fails the test and yields
  // no rows.
  std::vector<std::vector<std::string>> query(const std::string& q) {
    std::vector<std::vector<std::string>> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_.path() / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    // The engine may be writing at the same moment; this waits up to five seconds for its lock
    // instead of giving up at once.
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, q.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        // SQLite returns a null pointer for NULL, from which a std::string must not be built.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  // The names of the containers the daemon still holds for the task's volume
  // (its helpers are named after it).
  std::vector<std::string> volume_containers() {
    // `-a` lists stopped containers too, so one that was made but never started, or has exited, is
    // still found.
    const std::string cmd = "docker -H unix://" + socket_ + " ps -a --format '{{.Names}}' 2>/dev/null";
    std::vector<std::string> out;
    // A made-up name rather than an empty list, since callers compare with an empty list and would
    // take a failed listing for success.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {"popen failed"};
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string name(line);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      if (name.starts_with(work_.volume)) out.push_back(name);
    }
    ::pclose(p);
    return out;
  }
  // Runs the command while `during` acts once its operation is RUNNING.
  Result<agent::ToolAccess> access_while(std::string command, std::function<void()> during) {
    using namespace asio::experimental::awaitable_operators;
    // Takes what it needs as parameters, which the coroutine frame keeps; captures would live in
    // the lambda object instead. It acts once at most.
    auto watch = [](CommandTest* self, std::function<void()> act) -> asio::awaitable<void> {
      // 600 tries with 50 ms pauses give the command at least 30 seconds to reach RUNNING before
      // the test is marked as failed.
      for (int i = 0; i < 600; ++i) {
        if (!self->query("SELECT id FROM operations WHERE status = 'RUNNING'").empty()) {
          act();
          co_return;
        }
        co_await pause(50ms);
      }
      ADD_FAILURE() << "the command never ran";
    };
    // The captured `watch` lives in this lambda object, not in the coroutine frame. That holds up
    // because `run` finishes the coroutine before `both` goes out of scope.
    auto both = [watch](CommandTest* self, std::string command,
                        std::function<void()> act) -> asio::awaitable<Result<agent::ToolAccess>> {
      // The 60-second limit stays well under the 120 seconds `run` allows, so a command left
      // running ends by its own time-out first.
      auto ran = agent::run_tool_access(*self->engine_, self->ctx_, self->work_, std::move(command), 60,
                                        std::nullopt);
      auto watching = watch(self, std::move(act));
      // `&&` waits for both sides, so the command carries on after `during` has acted. The watcher
      // returns void and adds nothing, which leaves the command's result as the single value.
      auto result = co_await (std::move(ran) && std::move(watching));
      co_return result;
    };
    return run(both(this, std::move(command), std::move(during)));
  }

  // Declared first and so destroyed last: the relay's socket and the engine's data both live in
  // this directory.
  tarn_test::TempDir tmp_{"tarn-commands"};
  std::string socket_;
  std::unique_ptr<tarn_test::SocketRelay> relay_;
  asio::io_context io_;
  std::shared_ptr<Engine> engine_;
  agent::RunCtx ctx_;
  agent::Work work_;
};

TEST_F(CommandTest, ACommandSeesTheModelsFilesAndItsOwnComeBack) {
  model_writes("in.txt", "from the model\n");
  agent::tools::RunArgs args;
  // One command covers three cases: reading the model's file, making a plain file, and making one
  // under the ignored gen/ directory.
  args.command = "cat in.txt && echo made > out.txt && mkdir -p gen && echo b > gen/b.js";
  auto r = run(agent::run_command(*engine_, ctx_, work_, "c1", args));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "exit code 0\nfrom the model\n");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(*work_.tree.get("out.txt"), "made\n");
  EXPECT_EQ(*work_.tree.get("gen/b.js"), "b\n");
  // Nothing is left to send: in.txt went into the sandbox before the command ran.
  EXPECT_TRUE(work_.dirty.empty());
  // The build output is the baseline's; the command's own file is a change.
  EXPECT_EQ(work_.tree.changed_paths(work_.base), (std::vector<std::string>{"in.txt", "out.txt"}));
  EXPECT_TRUE(work_.generated.contains("gen/b.js"));

  auto rows = query("SELECT id, client_command_id, timeout_ms, status, command FROM operations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][0].starts_with("op_")) << rows[0][0];
  EXPECT_TRUE(rows[0][1].starts_with("agent-op_")) << rows[0][1];
  // The prefix has 9 characters, so the whole id is 25 long.
  EXPECT_EQ(rows[0][1].size(), std::string("agent-op_").size() + 16);
  // No timeout was set in `args`, so this is the default of 120 seconds, in milliseconds.
  EXPECT_EQ(rows[0][2], "120000");
  EXPECT_EQ(rows[0][3], "SUCCEEDED");

  // Silence and a failing exit.
  auto quiet = access("true");
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_EQ(quiet->text, "exit code 0\n");
  EXPECT_TRUE(quiet->ok);
  EXPECT_FALSE(quiet->operation_id.empty());
  // Checks three things at once: stderr appears in the answer, the exit code is passed on, and a
  // deletion reaches the tree. A failing exit is still a result, with `ok` false, and not an
  // error.
  auto failing = access("echo no >&2; rm out.txt; exit 3");
  ASSERT_TRUE(failing) << failing.error().message;
  EXPECT_EQ(failing->text, "exit code 3\nno\n");
  EXPECT_FALSE(failing->ok);
  EXPECT_FALSE(work_.tree.get("out.txt"));  // a failed command's effects are taken too
}

TEST_F(CommandTest, TheFrameRunsItAndTheNextReadSeesItsFile) {
  work_.sent_tools = {"run_command", "read_file"};
  work_.turns = 1;
  const tarn_domain::api::AgentToolCallItem call{"c1", "run_command",
                                                 R"({"command": "echo hello > made.txt; echo ok"})"};
  auto r = run(tarn_test::execute_call(*engine_, ctx_, work_, call));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "exit code 0\nok\n");
  EXPECT_TRUE(r->ok);
  const tarn_domain::api::AgentToolCallItem read{"c2", "read_file", R"({"path": "made.txt"})"};
  auto got = run(tarn_test::execute_call(*engine_, ctx_, work_, read));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_NE(got->text.find("hello"), std::string::npos) << got->text;
  // Reading the file adds no change, so the command's file is the only difference from the base.
  EXPECT_EQ(work_.tree.changed_paths(work_.base), std::vector<std::string>{"made.txt"});
  auto events = query(
      "SELECT json_extract(payload, '$.summary') FROM events WHERE json_extract(payload, '$.call_id') = 'c1' "
      "ORDER BY seq");
  // One call leaves two events. Sorted by `seq`, the second carries the outcome, and its summary
  // is the status line without the output.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1][0], "exit code 0");
}

TEST_F(CommandTest, TimeOutsAsTheRowRecordsThem) {
  // Seconds are clamped to 1..600 and stored as milliseconds: 0 becomes 1000, 3600 becomes 600000,
  // and 7 passes through as 7000.
  for (auto [given, ms] : {std::pair{0u, "1000"}, std::pair{3600u, "600000"}, std::pair{7u, "7000"}}) {
    auto r = access("true", given);
    ASSERT_TRUE(r) << r.error().message;
    auto rows = query("SELECT timeout_ms FROM operations WHERE id = '" + r->operation_id + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], ms) << given;
  }
  // A real one: the status line says so whatever the exit code.
  auto slow = access("echo started; touch slow.txt; sleep 30", 1);
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_TRUE(slow->text.starts_with("timed out\n")) << slow->text;
  EXPECT_FALSE(slow->ok);
  EXPECT_TRUE(work_.tree.get("slow.txt"));
}

// Docker keeps one log file, so most of 9 MiB of short lines is gone by the
// end; the watcher's count tells the result it is not whole.
TEST_F(CommandTest, AnOutputPastTheStoredLimitShowsItsTail) {
  // 9437184 bytes is 9 MiB and an exact multiple of the 16-byte line, so `head` stops right after
  // a newline. The first echo then makes the blank line that the last check looks for.
  auto r = access("yes aaaaaaaaaaaaaaa | head -c 9437184; echo; echo the end");
  ASSERT_TRUE(r) << r.error().message;
  const std::string head = "exit code 0\n[output truncated]\n… [";
  ASSERT_TRUE(r->text.starts_with(head)) << nlohmann::json(r->text.substr(0, 120)).dump();
  // The search starts behind the fixed prefix because the number of hidden bytes varies; only the
  // end of that line is known.
  const auto line_end = r->text.find('\n', head.size());
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_TRUE(r->text.substr(0, line_end).ends_with(" earlier bytes not shown]"));
  // The status and marker lines are not counted against the limit: what follows them is exactly
  // the tail size. The extra 1 is the newline ending the marker line.
  EXPECT_EQ(r->text.size() - line_end - 1, agent::OUTPUT_TAIL_BYTES);
  EXPECT_TRUE(r->text.ends_with("aaaa\n\nthe end\n")) << r->text.substr(r->text.size() - 100);
}

TEST_F(CommandTest, ATooLongCommandIsAnsweredAndTheRunGoesOn) {
  model_writes("kept.txt", "kept\n");
  // 70,000 bytes is over the limit of 65,536. The refusal comes back as an answer with `ok` false,
  // which the model can react to, and not as an error that would end the run.
  auto r = access(std::string(70'000, ':'));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "command must be 1..=65536 bytes");
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->absorbed.empty());
  EXPECT_TRUE(r->operation_id.empty());
  // The command is refused before an operation is recorded, which is also why `operation_id` is
  // empty.
  EXPECT_TRUE(query("SELECT id FROM operations").empty());
  EXPECT_EQ(*work_.tree.get("kept.txt"), "kept\n");
  // The refused call must not lose the pending edit: kept.txt still reaches the sandbox with the
  // next command.
  auto next = access("cat kept.txt");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->text, "exit code 0\nkept\n");
}

TEST_F(CommandTest, CancellingTheRunEndsTheCallBeforeTheCapture) {
  model_writes("edit.txt", "the model's\n");
  // Cancelling waits for the RUNNING row, so this exercises a command under way and not one
  // refused at the start.
  auto r = access_while("echo x > late.txt; sleep 60", [this] { ctx_.cancel.cancel(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(r.error().message, "request was cancelled");
  // With no capture after the cancel, nothing the command wrote can show up in the tree, while the
  // model's own edit stays.
  EXPECT_FALSE(work_.tree.get("late.txt"));
  EXPECT_EQ(*work_.tree.get("edit.txt"), "the model's\n");
  auto rows = query("SELECT status, cancelled FROM operations");
  ASSERT_EQ(rows.size(), 1u);
  // There is no status of its own for a cancelled command: the row is FAILED, and the separate
  // flag tells it from a command that failed by itself.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"FAILED", "1"}));
}

// The capture's container is made while the command runs; however the call
// ends, it is gone when the call returns.
TEST_F(CommandTest, NoCaptureContainerOutlivesTheCall) {
  model_writes("a.txt", "a\n");
  // Adds one file and deletes another, so the checks below show that the capture really ran before
  // its container was looked for.
  auto done = access("echo late > late.txt; rm a.txt");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(work_.tree.get("late.txt"));
  EXPECT_FALSE(work_.tree.get("a.txt"));
  EXPECT_EQ(volume_containers(), std::vector<std::string>{});

  auto refused = access(std::string(70'000, ':'));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(volume_containers(), std::vector<std::string>{});

  // Comes last because `ctx_` is not renewed, and its cancelled token would apply to any call made
  // after this one.
  auto cancelled = access_while("sleep 60", [this] { ctx_.cancel.cancel(); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(volume_containers(), std::vector<std::string>{});
}

TEST_F(CommandTest, ADaemonLostMidCommandEndsTheCallAndTheRowIsSettledLater) {
  model_writes("edit.txt", "the model's\n");
  // Cuts only the engine's connection. The daemon and the container carry on, so the three-second
  // command can finish while the engine cannot see it.
  auto r = access_while("echo x > late.txt; sleep 3",
                        [this] { relay_->set_mode(tarn_test::SocketRelay::Mode::Down); });
  ASSERT_FALSE(r);
  // The caller must be able to tell a lost daemon from a cancel that the user asked for.
  EXPECT_NE(r.error().code, ErrorCode::Cancelled) << r.error().message;
  // The tree keeps the agent's edit and does not show the command's file;
  // the checkpoint saved before the command holds the edit too.
  EXPECT_EQ(*work_.tree.get("edit.txt"), "the model's\n");
  EXPECT_FALSE(work_.tree.get("late.txt"));
  // `json_each` gives one row for each recorded change, so this also proves that late.txt is not
  // in the checkpoint.
  EXPECT_EQ(query("SELECT json_extract(value, '$.path') FROM agent_checkpoints, json_each(changes)"),
            (std::vector<std::vector<std::string>>{{"edit.txt"}}));
  auto rows = query("SELECT id, status FROM operations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][1], "SUCCEEDED");

  // Back again: the next open settles the row from the container, once.
  relay_->set_mode(tarn_test::SocketRelay::Mode::Pass);
  // Opening again drops the engine that lost its daemon and starts a new one on the same database,
  // with the relay passing traffic once more.
  open();
  auto after = query("SELECT id, status FROM operations");
  ASSERT_EQ(after.size(), 1u);
  // Still one row with the same id: the command was settled and not started a second time.
  EXPECT_EQ(after[0][0], rows[0][0]);
  // Any of these three end states will do; a row still RUNNING after the open fails the test.
  EXPECT_TRUE(after[0][1] == "RECONCILED" || after[0][1] == "SUCCEEDED" || after[0][1] == "FAILED")
      << after[0][1];
}

}  // namespace
}  // namespace command_tools_test
