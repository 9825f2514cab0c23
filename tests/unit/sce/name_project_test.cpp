// Naming a chat's app: the folder moves into the projects folder, the rows
// and the run follow it, and failures leave folder and rows together.
#include "tarn-engine/src/agent/tools/name_project.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace name_project_test {
namespace {

namespace api = tarn_domain::api;
namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::Engine;
using namespace tarn_engine::agent;

struct Chat {
  RunCtx ctx;
  Work work;
  std::string workspace_id;
  fs::path root;
};

class NameProject : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(projects_);
    auto e = tarn_test::run_async(
        io_, Engine::open(tmp_ / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                          std::nullopt, std::nullopt));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  // Takes several statements at once, as chat() needs for its two inserts. A failing ASSERT leaves
  // only this helper: the failure is recorded and the calling test goes on.
  void sql(const std::string& statement) {
    auto run = [](tarn_engine::storage::Connection& c, auto& statement) -> tarn_engine::Result<void> {
      TRY(c.exec_script(statement));
      return tarn_engine::ok();
    };
    auto r = tarn_test::run_async(io_, engine_->storage().read(run, statement));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Reads a single column. A failed query is recorded and gives an empty list, so callers can
  // compare the result without first checking for an error.
  std::vector<std::string> column(const std::string& query) {
    auto run = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_column<std::string>(query);
    };
    auto r = tarn_test::run_async(io_, engine_->storage().read(run, query));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<std::string>{};
  }
  Chat chat(const std::string& n) {
    Chat c;
    // The app lies one level below the chat's own folder, so a test can also see whether the
    // emptied parent is removed.
    c.root = tmp_ / "chats" / n / "app";
    fs::create_directories(c.root);
    std::ofstream(c.root / "index.html") << "<p>hi</p>\n";
    auto ws = tarn_test::run_async(io_, engine_->workspaces().open_workspace(c.root.string()));
    EXPECT_TRUE(ws) << ws.error().message;
    c.workspace_id = ws->workspace_id;
    // From here on the path is used in the form the engine reports, because the rows and the
    // volume are compared with it as exact strings.
    c.root = ws->root_path;
    api::TaskCreateRequest create{ws->workspace_id, "build", "c" + n};
    auto task = tarn_test::run_async(io_, engine_->tasks().create_task(create, json::object()));
    EXPECT_TRUE(task) << task.error().message;
    c.ctx.task_id = task->task_id;
    c.ctx.projects_dir = projects_.string();
    // The first insert takes the snapshot id from the task just created, so the row matches it.
    // The second adds a running agent run whose options hold projects_dir. Doubled braces are
    // fmt's escape for literal ones.
    sql(fmt::format(
        "INSERT INTO sandbox_workspaces (volume, task_id, epoch, snapshot_id, image, image_digest, state, "
        "created_at_ms) SELECT 'bind:{}', id, 0, snapshot_id, '', '', 'ready', 1 FROM tasks WHERE id = '{}';"
        "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
        "allow_exec, state, "
        "created_at_ms, updated_at_ms, thread_id, run_options) VALUES ('{}', 'openrouter', 'e', 'm', 1, "
        "'node', 1, "
        "'RUNNING', 1, 1, 't', '{{\"projects_dir\":\"{}\",\"workbench\":\"web\"}}')",
        c.root.string(), c.ctx.task_id, c.ctx.task_id, projects_.string()));
    auto live = tarn_test::run_async(io_, engine_->workspaces().workspace(c.workspace_id));
    EXPECT_TRUE(live) << live.error().message;
    c.work.live = *live;
    c.work.volume = "bind:" + c.root.string();
    return c;
  }
  tarn_engine::Result<std::string> name(Chat& c, const std::string& n) {
    return tarn_test::run_async(io_, name_project(*engine_, c.ctx, c.work, n));
  }

  // The order of these members matters: projects_ is built from tmp_, and destruction runs
  // backwards, so the fixture lets go of the engine before the io_context and the folder.
  tarn_test::TempDir tmp_{"tarn-name-project"};
  fs::path projects_ = tmp_ / "projects";
  boost::asio::io_context io_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(NameProject, MovesTheChatFolderAndTheRowsFollow) {
  auto a = chat("1");
  auto named = name(a, "Habit Tracker");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(
      *named,
      "Named. The project is now the folder \"Habit-Tracker\" in the user's projects folder; keep working as "
      "before.");
  // The temporary folder may be reached through a symlink, so the path is resolved before it is
  // compared as a string. canonical also throws if the folder is missing.
  const fs::path moved = fs::canonical(projects_ / "Habit-Tracker");
  EXPECT_TRUE(fs::exists(moved / "index.html"));
  EXPECT_FALSE(fs::exists(a.root));
  // The emptied chat folder goes too.
  EXPECT_FALSE(fs::exists(a.root.parent_path()));
  EXPECT_EQ(a.work.volume, "bind:" + moved.string());
  EXPECT_EQ(a.work.live->root(), moved);
  EXPECT_EQ(column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + a.ctx.task_id + "'"),
            std::vector<std::string>{"bind:" + moved.string()});
  // column() reads one column, so three are joined with "|". The 0 at the end says that the named
  // project is not hidden.
  EXPECT_EQ(column("SELECT root_path || '|' || name || '|' || hidden FROM workspaces WHERE id = '" +
                   a.workspace_id + "'"),
            std::vector<std::string>{moved.string() + "|Habit-Tracker|0"});
  // The row went in with projects_dir and workbench only. After the naming projects_dir is gone,
  // workbench is kept, and the other options are written out with their default values.
  EXPECT_EQ(
      column("SELECT run_options FROM agent_runs WHERE task_id = '" + a.ctx.task_id + "'"),
      std::vector<std::string>{"{\"packages_requested\":null,\"workbench\":\"web\",\"creative_tools\":[],"
                               "\"mcp_servers\":[],\"mcp_hosts\":[],\"research\":false,\"skills\":[],"
                               "\"connectors\":[]}"});
  const auto opened =
      column("SELECT payload FROM events WHERE payload LIKE '%workspace_opened%' ORDER BY seq");
  ASSERT_FALSE(opened.empty());
  // The last event counts, since an earlier one may still carry the path from before the move.
  EXPECT_EQ(json::parse(opened.back())["workspace"]["root_path"], moved.string());

  // A chat is named once. The second call is refused before it makes a folder.
  auto again = name(a, "Other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the project already has a name");
  EXPECT_FALSE(fs::exists(projects_ / "Other"));

  // Another chat's app of the same name; a name without letters or digits.
  auto b = chat("2");
  // The space becomes a hyphen, the exclamation mark is dropped and the letter case stays as
  // typed.
  EXPECT_EQ(*name(b, "habit tracker!"),
            "Named. The project is now the folder \"habit-tracker\" in the user's "
            "projects folder; keep working as before.");
  auto c = chat("3");
  ASSERT_TRUE(name(c, "Habit Tracker"));
  // Habit-Tracker is taken by the first chat, so the next candidate carries the suffix -2; there
  // is no -1.
  EXPECT_TRUE(fs::exists(projects_ / "Habit-Tracker-2" / "index.html"));
  auto d = chat("4");
  auto odd = name(d, "!!!");
  ASSERT_TRUE(odd);
  // Nothing of "!!!" can be used in a folder name, so the name falls back to "app".
  EXPECT_TRUE(fs::exists(projects_ / "app"));
}

TEST_F(NameProject, Refusals) {
  auto a = chat("1");
  a.ctx.projects_dir.reset();
  EXPECT_EQ(name(a, "X").error().message, "this chat cannot be named");
  a.ctx.projects_dir = projects_.string();
  // The copy keeps the workspace alive while the field is empty and lets the later checks start
  // from a complete chat.
  auto live = a.work.live;
  a.work.live.reset();
  EXPECT_EQ(name(a, "X").error().message, "this chat cannot be named");
  a.work.live = live;

  fs::create_directories(projects_ / "Full");
  // Together with "Full" itself this takes 999 names. The search stops there: Full-1000 would be
  // free but is not tried.
  for (int n = 2; n <= 999; ++n) fs::create_directories(projects_ / fmt::format("Full-{}", n));
  auto full = name(a, "Full");
  EXPECT_EQ(full.error().message, "no free folder name");

  // A reserved workspace looks to name_project like one with an apply running. It is released
  // before the first ASSERT, which could otherwise leave the test with the reservation held.
  ASSERT_TRUE(engine_->workspaces().reserve_workspace(a.workspace_id));
  auto busy = name(a, "Busy App");
  engine_->workspaces().release_workspace(a.workspace_id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "an apply is running in this project");
  EXPECT_EQ(busy.error().code, tarn_domain::protocol::ErrorCode::Busy);
  EXPECT_TRUE(fs::exists(a.root / "index.html"));
  // The flag stays false, so a refusal for being busy does not use up the chat's one naming.
  EXPECT_FALSE(a.work.named);
}

// A row update that fails after the move puts the folder back: folder and
// rows keep naming one place.
TEST_F(NameProject, AFailedRowUpdateMovesTheFolderBack) {
  auto a = chat("1");
  // The trigger makes SQLite abort every update of a workspaces row until it is dropped, and its
  // text "refused" comes back in the error checked below.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON workspaces BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = name(a, "Habit Tracker");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("refused"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(fs::exists(a.root / "index.html"));
  EXPECT_FALSE(fs::exists(projects_ / "Habit-Tracker"));
  EXPECT_EQ(column("SELECT root_path FROM workspaces WHERE id = '" + a.workspace_id + "'"),
            std::vector<std::string>{a.root.string()});
  // The trigger does not cover this table, so the old volume here shows that the two tables do not
  // end up with different paths.
  EXPECT_EQ(column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + a.ctx.task_id + "'"),
            std::vector<std::string>{"bind:" + a.root.string()});
  EXPECT_FALSE(a.work.named);
  sql("DROP TRIGGER refuse;");
  // The same chat can take the same name once updates work again, and without a suffix, so the
  // failed try left no folder behind.
  ASSERT_TRUE(name(a, "Habit Tracker"));
  EXPECT_TRUE(fs::exists(projects_ / "Habit-Tracker" / "index.html"));
}

// Two chats naming one app at once end in two folders.
TEST_F(NameProject, ConcurrentNamingsGetTwoFolders) {
  auto a = chat("1");
  auto b = chat("2");
  std::optional<tarn_engine::Result<std::string>> ra, rb;
  // Both coroutines are spawned before the context runs again, so they can interleave wherever
  // they suspend. The chats they work on are locals of this test, which waits for both answers.
  boost::asio::co_spawn(io_, name_project(*engine_, a.ctx, a.work, "Habit Tracker"),
                        [&](std::exception_ptr, tarn_engine::Result<std::string> r) { ra = std::move(r); });
  boost::asio::co_spawn(io_, name_project(*engine_, b.ctx, b.work, "Habit Tracker"),
                        [&](std::exception_ptr, tarn_engine::Result<std::string> r) { rb = std::move(r); });
  // The engine's indexers keep the context busy: run until both have answered.
  io_.restart();
  while (!(ra && rb)) io_.run_one();
  ASSERT_TRUE(ra && *ra) << (ra ? ra->error().message : "none");
  ASSERT_TRUE(rb && *rb) << (rb ? rb->error().message : "none");
  // Which chat gets the plain name is left open; the volumes must differ and both folders must
  // hold the app.
  EXPECT_NE(a.work.volume, b.work.volume);
  EXPECT_TRUE(fs::exists(projects_ / "Habit-Tracker" / "index.html"));
  EXPECT_TRUE(fs::exists(projects_ / "Habit-Tracker-2" / "index.html"));
}

}  // namespace
}  // namespace name_project_test
