// The workspace registry on a real database: the recent list, lookups, the
// apply reservation and relocation.
#include "tarn-engine/src/workspace/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/engine_fixture.hpp"

namespace registry_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarn_domain::api;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_test::EngineTest;
using tarn_test::open_engine;
using tarn_test::sql;

// Row i was last opened at time i, and rows 250 to 259 are hidden. The newest visible row is
// therefore ws_249, and 200 rows counted down from it end at 249 - 199 = 50. Hidden rows must be
// dropped before the limit is applied, or the list would come out short.
TEST_F(EngineTest, RecentListKeepsTheNewest200VisibleRows) {
  // One transaction around all 260 inserts spares a commit for each row.
  std::string inserts = "BEGIN;";
  for (int i = 0; i < 260; ++i)
    inserts +=
        "INSERT INTO workspaces (id, root_path, name, created_at_ms, last_opened_at_ms, hidden) VALUES "
        "('ws_" +
        std::to_string(i) + "', '/p/" + std::to_string(i) + "', 'p', 1, " + std::to_string(i) + ", " +
        (i >= 250 ? "1" : "0") + ");";
  inserts += "COMMIT;";
  auto run_sql = [](tarn_engine::storage::Connection& c, auto& inserts) { return c.exec_script(inserts); };
  ASSERT_TRUE(run(engine_->storage().read(run_sql, inserts)));
  auto list = run(engine_->workspaces().list_workspaces());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().workspace_id, "ws_249");
  EXPECT_EQ(list->back().workspace_id, "ws_50");
}

TEST_F(EngineTest, WorkspaceLookupsAndRelocation) {
  // The project lies two folders deep so that the move can be seen to clear away the parent it
  // leaves empty.
  const fs::path project = tmp_ / "chats/one/project";
  tarn_test::write_file(project / "f.txt", "x");
  auto info = run(engine_->workspaces().open_workspace(project.string()));
  ASSERT_TRUE(info) << info.error().message;
  const std::string id = info->workspace_id;

  auto unknown = run(engine_->workspaces().workspace("ws_missing"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().message, "unknown workspace");

  // An existing target is refused even though nothing in it clashes with the project's files, and
  // the source must stay where it was.
  tarn_test::write_file(tmp_ / "taken/keep.txt", "");
  auto onto_existing = run(engine_->workspaces().relocate_workspace(id, (tmp_ / "taken").string()));
  ASSERT_FALSE(onto_existing);
  EXPECT_EQ(onto_existing.error().message, "the new project folder already exists");
  EXPECT_TRUE(fs::exists(project / "f.txt"));

  // Cut at the NUL, the text would name the folder "cut" and move the project there.
  auto with_nul =
      run(engine_->workspaces().relocate_workspace(id, (tmp_ / "cut").string() + std::string("\0/x", 3)));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().code, ErrorCode::PathRejected);
  EXPECT_EQ(with_nul.error().message, "cannot move the chat folder: path contains NUL");
  EXPECT_FALSE(fs::exists(tmp_ / "cut"));
  EXPECT_TRUE(fs::exists(project / "f.txt"));

  // The reservation stands in for a running apply: while it is held, relocation answers Busy with
  // a retry hint instead of moving files under the apply.
  ASSERT_TRUE(engine_->workspaces().reserve_workspace(id));
  auto during_apply = run(engine_->workspaces().relocate_workspace(id, (tmp_ / "moved/p2").string()));
  ASSERT_FALSE(during_apply);
  EXPECT_EQ(during_apply.error().code, ErrorCode::Busy);
  EXPECT_EQ(during_apply.error().retry_class, RetryClass::AFTER_BACKOFF);
  EXPECT_EQ(during_apply.error().message, "an apply is running in this project");
  // Each successful reservation needs its release, or the move below would be refused as well.
  // That move uses the same target, so it also shows that the refused attempt left no folder
  // there.
  engine_->workspaces().release_workspace(id);

  // Foreign keys are off so that this row can name a task and a snapshot that were never inserted.
  // Its volume carries the project's path, which the move has to rewrite along with the
  // workspace's own row.
  sql(data(),
      "PRAGMA foreign_keys = OFF; INSERT INTO sandbox_workspaces (volume, task_id, epoch, snapshot_id, "
      "image, "
      "image_digest, state, created_at_ms) VALUES ('bind:" +
          project.string() + "', 't', 1, 's', 'i', 'd', 'ready', 1)");
  // The parent folder "moved" does not exist yet, so relocation has to create it.
  const fs::path target = tmp_ / "moved/p2";
  auto moved = run(engine_->workspaces().relocate_workspace(id, target.string()));
  ASSERT_TRUE(moved) << moved.error().message;
  // The id survives the move, while the name follows the last part of the new path.
  EXPECT_EQ(moved->workspace_id, id);
  EXPECT_EQ(moved->name, "p2");
  EXPECT_EQ(moved->root_path, target.string());
  EXPECT_FALSE(fs::exists(tmp_ / "chats/one"));  // the emptied parent went
  // Looked up again by id, the workspace must report the new root, not one remembered from before
  // the move.
  auto ws = run(engine_->workspaces().workspace(id));
  ASSERT_TRUE(ws);
  EXPECT_EQ((*ws)->root(), target);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sandbox_workspaces WHERE volume = 'bind:" + target.string() + "'"),
            1);
  // The log's newest entry tells readers where the workspace is now.
  const auto newest = text("SELECT payload FROM events ORDER BY seq DESC LIMIT 1");
  EXPECT_NE(newest.find("\"workspace_opened\""), std::string::npos) << newest;
  EXPECT_NE(newest.find(target.string()), std::string::npos) << newest;
  // The reservation ended with the move.
  EXPECT_TRUE(engine_->workspaces().reserve_workspace(id));
  engine_->workspaces().release_workspace(id);

  // A registered folder that was deleted fails when it is opened again.
  engine_.reset();
  // The folder goes while no engine is open, so the new engine finds the registered row but no
  // folder to open. The error differs from the "unknown workspace" of an id that was never
  // registered, though both carry NotFound.
  fs::remove_all(target);
  auto e = open_engine(io_, data());
  ASSERT_TRUE(e);
  engine_ = *e;
  auto gone = run(engine_->workspaces().workspace(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::NotFound);
  EXPECT_EQ(gone.error().message, "opening workspace: not found");
}

}  // namespace
}  // namespace registry_test
