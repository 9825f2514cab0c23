// Flushes, live-mode reconciliation and checkpoints on a real engine: a copy
// folder and a live project folder.
#include "tarn-engine/src/agent/turns/checkpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "domain/api/tasks.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/engine_fixture.hpp"

namespace checkpoints_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::agent::RunCtx;
using tarn_engine::agent::Work;
namespace agent = tarn_engine::agent;

// Provides a real task for checkpoints to belong to and two folders to work in. Each test builds
// its own Work and picks the mode: a "macos:" volume for a copy folder, or work.live with the
// project folder itself.
class CheckpointTest : public tarn_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The folder has to exist before it is opened as a workspace, and keep.txt gives the live
    // tests a file that was there before the agent.
    fs::create_directories(project());
    tarn_test::write_file(project() / "keep.txt", "keep\n");
    auto info = run(engine_->workspaces().open_workspace(project().string()));
    ASSERT_TRUE(info) << info.error().message;
    ws_id_ = info->workspace_id;
    tarn_domain::api::TaskCreateRequest req{
        .workspace_id = ws_id_, .user_request = "x", .client_command_id = "c1"};
    auto task = run(engine_->tasks().create_task_with_image(req, json::object(), "tarn-node"));
    ASSERT_TRUE(task) << task.error().message;
    ctx_.task_id = task->task_id;
  }
  fs::path project() const { return tmp_ / "project"; }
  // Only names the path. The set-up does not create it, so a test can check that a flush with
  // nothing to write leaves it missing.
  fs::path copy() const { return tmp_ / "copy"; }
  // Reads without a filter, which works because each test has one task and a checkpoint replaces
  // that task's row.
  json stored_changes() { return json::parse(text("SELECT changes FROM agent_checkpoints")); }

  std::string ws_id_;
  RunCtx ctx_;
};

TEST_F(CheckpointTest, CopyFolderFlushAndCheckpoint) {
  Work work;
  work.volume = "macos:" + copy().string();
  work.image = "tarn-node";
  // Both files exist only in the in-memory trees, not in the copy folder. That is why the later
  // capture does not find same.txt.
  work.base.put("gone.txt", "old", 0644);
  work.base.put("same.txt", "same", 0644);
  work.tree = work.base;
  // Nothing dirty: the folder is not even created.
  ASSERT_TRUE(run(agent::flush(*engine_, work)));
  EXPECT_FALSE(fs::exists(copy()));

  // Two paths get the same bytes on purpose: they share one digest, and the checkpoint must record
  // one blob for both.
  ASSERT_TRUE(work.tree.write("a.txt", "twin"));
  ASSERT_TRUE(work.tree.write("b/c.txt", "twin"));
  ASSERT_TRUE(work.tree.delete_("gone.txt"));
  work.tree.put("run.sh", "#!/bin/sh\n", 0755);
  // A flush goes by the dirty set and not by comparing trees, so each changed path has to be
  // marked, the deleted one too.
  for (auto p : {"a.txt", "b/c.txt", "gone.txt", "run.sh"}) work.mark_dirty(p);
  // Puts the file on disk so that the flush has something to delete.
  tarn_test::write_file(copy() / "gone.txt", "old");
  ASSERT_TRUE(run(agent::flush(*engine_, work)));
  EXPECT_TRUE(work.dirty.empty());
  EXPECT_EQ(tarn_test::read_file(copy() / "b/c.txt"), "twin");
  EXPECT_FALSE(fs::exists(copy() / "gone.txt"));
  EXPECT_EQ(fs::status(copy() / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The round trip through the folder gives the same tree back.
  auto captured = run(agent::capture_tree(*engine_, work));
  ASSERT_TRUE(captured) << captured.error().message;
  // The three are a.txt, b/c.txt and run.sh.
  EXPECT_EQ(captured->files().size(), 3u);  // same.txt was never written to the folder
  EXPECT_EQ(*captured->get("b/c.txt"), "twin");

  work.turns = 3;
  work.repairs = 1;
  ASSERT_TRUE(run(agent::checkpoint(*engine_, ctx_, work)));
  const std::string twin = tarn_engine::util::digest_hex(std::string_view("twin"));
  // The dirty set is already empty here, so the list must come from comparing the tree with its
  // base. Paths are sorted, same.txt is left out, and a deletion is a null digest with mode 0.
  // Modes are decimal: 420 is 0644 and 493 is 0755.
  EXPECT_EQ(
      stored_changes(),
      json::parse(R"([{"digest":")" + twin + R"(","mode":420,"path":"a.txt"},)" + R"({"digest":")" + twin +
                  R"(","mode":420,"path":"b/c.txt"},)" + R"({"digest":null,"mode":0,"path":"gone.txt"},)" +
                  R"({"digest":")" + tarn_engine::util::digest_hex(std::string_view("#!/bin/sh\n")) +
                  R"(","mode":493,"path":"run.sh"}])"));
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE digest = '" + twin + "'"), 1);
  // Packs two columns into one number: turn 3 and 1 repair give 3 * 10 + 1 = 31.
  EXPECT_EQ(count("SELECT turn * 10 + repairs FROM agent_checkpoints"), 31);
  // A later checkpoint replaces the row and always holds the whole difference.
  work.tree = work.base;
  // With the tree back at its base there is no difference left, so the earlier four entries must
  // go and not be added to.
  ASSERT_TRUE(run(agent::checkpoint(*engine_, ctx_, work)));
  EXPECT_EQ(text("SELECT changes FROM agent_checkpoints"), "[]");
  EXPECT_EQ(count("SELECT count(*) FROM agent_checkpoints"), 1);
}

TEST_F(CheckpointTest, BytesBackAfterTheirBlobWasCleanedUpAreStoredAgain) {
  Work work;
  work.volume = "macos:" + copy().string();
  work.base.put("a.txt", "base", 0644);
  work.tree = work.base;
  const std::string v1 = tarn_engine::util::digest_hex(std::string_view("v1"));
  ASSERT_TRUE(work.tree.write("a.txt", "v1"));
  ASSERT_TRUE(run(agent::checkpoint(*engine_, ctx_, work)));
  ASSERT_TRUE(run(agent::checkpoint(*engine_, ctx_, work)));  // the same change twice
  EXPECT_EQ(stored_changes()[0]["digest"], v1);
  // Reverted: the row no longer names the blob, so clean-up may take it.
  ASSERT_TRUE(work.tree.write("a.txt", "base"));
  ASSERT_TRUE(run(agent::checkpoint(*engine_, ctx_, work)));
  EXPECT_EQ(text("SELECT changes FROM agent_checkpoints"), "[]");
  // Plays the clean-up by hand in both places: the blob's file goes here and its row in blobs just
  // after.
  fs::remove(engine_->storage().blobs().path_of(v1));
  auto drop = [](tarn_engine::storage::Connection& c, auto& digest) -> tarn_engine::Result<void> {
    TRY(c.execute("DELETE FROM blobs WHERE digest = ?", digest));
    return tarn_engine::ok();
  };
  ASSERT_TRUE(run(engine_->storage().read(drop, v1)));
  // The same bytes again: the checkpoint names them, so they are stored again.
  ASSERT_TRUE(work.tree.write("a.txt", "v1"));
  // Remembering that v1 was stored once is not enough, because the blob has gone since. If the
  // checkpoint relied on that, its row would name bytes nobody could read back, so the row in
  // blobs and the bytes themselves are both checked.
  ASSERT_TRUE(run(agent::checkpoint(*engine_, ctx_, work)));
  EXPECT_EQ(stored_changes()[0]["digest"], v1);
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE digest = '" + v1 + "'"), 1);
  auto bytes = engine_->storage().blobs().get(v1);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "v1");
}

// A held row that does not commit names nothing stored: the next checkpoint
// of the same bytes records their blob itself, so clean-up keeps it.
TEST_F(CheckpointTest, AHeldRowThatDoesNotCommitLeavesItsBlobsToTheNextRow) {
  Work work;
  work.volume = "macos:" + copy().string();
  work.base.put("a.txt", "base", 0644);
  work.tree = work.base;
  const std::string held = tarn_engine::util::digest_hex(std::string_view("held"));
  ASSERT_TRUE(work.tree.write("a.txt", "held"));
  // Makes the insert of the checkpoint row fail inside the database, so the batch fails at its
  // commit and not earlier.
  tarn_test::sql(data(),
                 "CREATE TRIGGER no_row BEFORE INSERT ON agent_checkpoints BEGIN SELECT RAISE(ABORT, "
                 "'refused'); END");
  // Succeeds in spite of the trigger, because holding a checkpoint does not insert its row yet;
  // the refusal appears in commit_batch.
  ASSERT_TRUE(run(agent::hold_checkpoint(*engine_, ctx_, work)));
  auto refused = run(agent::commit_batch(*engine_, work));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;
  EXPECT_EQ(count("SELECT count(*) FROM agent_checkpoints"), 0);
  // The blob's row must not outlive the refused checkpoint row: both are there or neither is.
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE digest = '" + held + "'"), 0);
  tarn_test::sql(data(), "DROP TRIGGER no_row");
  // The bytes are the same as in the refused attempt, so this one must record the blob again and
  // not take it as already known.
  ASSERT_TRUE(run(agent::checkpoint(*engine_, ctx_, work)));
  EXPECT_EQ(stored_changes()[0]["digest"], held);
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE digest = '" + held + "'"), 1);
}

TEST_F(CheckpointTest, FailedFlushKeepsDirtyAndCheckpointReadsTheTree) {
  Work work;
  // A plain file in the folder's place makes the flush fail on a real file system error.
  tarn_test::write_file(tmp_ / "blocker", "a file where the copy folder should be");
  work.volume = "macos:" + (tmp_ / "blocker").string();
  ASSERT_TRUE(work.tree.write("x.txt", "x"));
  work.mark_dirty("x.txt");
  auto flushed = run(agent::flush(*engine_, work));
  ASSERT_FALSE(flushed);
  // The path stays marked after the failure, so a later flush can still write it.
  EXPECT_EQ(work.dirty.size(), 1u);
  // The checkpoint takes the contents from the tree in memory, so the work is kept even when the
  // folder could not be written.
  ASSERT_TRUE(run(agent::checkpoint(*engine_, ctx_, work)));
  EXPECT_EQ(stored_changes()[0]["path"], "x.txt");
}

TEST_F(CheckpointTest, LiveModeFlushUnchangedAndResultChanges) {
  Work work;
  auto ws = run(engine_->workspaces().workspace(ws_id_));
  ASSERT_TRUE(ws);
  work.live = *ws;
  work.volume = "bind:" + project().string();
  // Written before the capture, so the agent's tree knows the file as "v1" and can later tell that
  // it changed.
  tarn_test::write_file(project() / "user.txt", "v1");
  auto tree = run(agent::capture_tree(*engine_, work));
  ASSERT_TRUE(tree) << tree.error().message;
  work.tree = *tree;
  // The captured state becomes the baseline that result_changes measures against.
  work.base = *tree;

  // Created and deleted again before the flush: the removal of a missing file succeeds.
  ASSERT_TRUE(work.tree.write("tmp.txt", "t"));
  ASSERT_TRUE(work.tree.delete_("tmp.txt"));
  ASSERT_TRUE(work.tree.write("new/deep.txt", "n"));
  ASSERT_TRUE(work.tree.edit("keep.txt", "keep", "changed", false));
  for (auto p : {"tmp.txt", "new/deep.txt", "keep.txt"}) work.mark_dirty(p);
  ASSERT_TRUE(run(agent::live_flush(*engine_, ctx_, work)));
  EXPECT_EQ(tarn_test::read_file(project() / "new/deep.txt"), "n");
  EXPECT_EQ(tarn_test::read_file(project() / "keep.txt"), "changed\n");
  // Changed back to the baseline: no longer a change.
  ASSERT_TRUE(work.tree.edit("keep.txt", "changed", "keep", false));
  work.mark_dirty("keep.txt");
  ASSERT_TRUE(run(agent::live_flush(*engine_, ctx_, work)));
  // Of the three paths flushed, tmp.txt never reached the baseline and is gone, and keep.txt is
  // back to its old text, so only the new file counts.
  auto changes = agent::result_changes(work);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, "new/deep.txt");

  // The user edits and deletes behind the agent's back.
  EXPECT_EQ(run(agent::live_unchanged(*engine_, work, "keep.txt")), std::nullopt);
  fs::permissions(project() / "keep.txt", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(run(agent::live_unchanged(*engine_, work, "keep.txt")), std::nullopt);  // mode alone
  tarn_test::write_file(project() / "user.txt", "v2");
  auto notice = run(agent::live_unchanged(*engine_, work, "user.txt"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice,
            "not changed: user.txt was changed on disk (by the user) since you last saw it. Read it again "
            "and apply "
            "your change to its current content.");
  // Besides the notice, the tree takes over the user's version, so reading the file again gives
  // the current content.
  EXPECT_EQ(*work.tree.get("user.txt"), "v2");
  fs::remove(project() / "user.txt");
  // A deletion by the user is reported too, and the file leaves the tree with it.
  EXPECT_TRUE(run(agent::live_unchanged(*engine_, work, "user.txt")));
  EXPECT_EQ(work.tree.get("user.txt"), nullptr);
  // A path missing from both the tree and the disk counts as unchanged, so creating a new file is
  // not held up.
  EXPECT_EQ(run(agent::live_unchanged(*engine_, work, "never.txt")), std::nullopt);
}

TEST_F(CheckpointTest, LiveFlushDoesNotWriteThroughAPlantedLink) {
  Work work;
  auto ws = run(engine_->workspaces().workspace(ws_id_));
  ASSERT_TRUE(ws);
  work.live = *ws;
  fs::create_directories(tmp_ / "outside");
  // The link sits inside the project but leads to a folder beside it, so a write that followed it
  // would leave the project.
  fs::create_directory_symlink(tmp_ / "outside", project() / "linked");
  ASSERT_TRUE(work.tree.write("linked/evil.txt", "x"));
  work.mark_dirty("linked/evil.txt");
  auto flushed = run(agent::live_flush(*engine_, ctx_, work));
  // The flush reports an error instead of skipping the path quietly. Nothing appears behind the
  // link, and the path stays dirty.
  EXPECT_FALSE(flushed);
  EXPECT_FALSE(fs::exists(tmp_ / "outside" / "evil.txt"));
  EXPECT_EQ(work.dirty.size(), 1u);
}

}  // namespace
}  // namespace checkpoints_test
