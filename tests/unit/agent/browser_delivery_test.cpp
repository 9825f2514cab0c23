// The run's browser delivery check on receipts real Chromium made: a defect
// the page confirms twice on the same sources ends the run as failed, and a
// change of sources starts a new repair.
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/delivery_runtime/delivery_runtime.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tests/support/browser_game.hpp"
#include "tests/support/chromium_worker.hpp"
#include "tests/support/game_store_call.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace browser_delivery_test {
namespace {

using tarn_engine::agent::BrowserDelivery;
namespace pt = tarn_engine::games::playtest;
namespace game = tarn_test::browser_game;

class BrowserDeliveryTest : public TurnTest {
 protected:
  json call(std::string_view method, json params) {
    return tarn_test::game_store_call(io_, *engine_, method, params);
  }
  // Snapshots the tree's files and plays one script on them.
  void playtest(const std::string& task, Work& work) {
    const std::string digest = run(tarn_engine::snapshots::digest(work.tree));
    auto snap = run(pt::snapshot_browser_game(*engine_, task, ws_, game::game_files(true), digest, "dist"));
    ASSERT_TRUE(snap) << snap.error().message;
    for (const auto& s :
         {game::narrow_script((*snap)["build_id"]), game::desktop_script((*snap)["build_id"])}) {
      json submitted = call(
          "game.submit", tarn_test::game_params({{"project_id", (*snap)["project_id"]},
                                                 {"base_revision", (*snap)["revision"]},
                                                 {"command_id", "pt-" + s.dump().substr(0, 60)}},
                                                {{"kind", "playtest"}, {"task_id", task}, {"playtest", s}}));
      ASSERT_EQ(submitted["ok"], true) << submitted.dump();
      tarn_test::PlaytestWorker w([this](std::string_view m, json p) { return call(m, std::move(p)); });
      w.claim_and_play();
      ASSERT_EQ(w.complete()["body"]["value"]["state"], "SUCCEEDED");
    }
  }
};

TEST_F(BrowserDeliveryTest, AConfirmedDefectTwiceFailsAndNewSourcesRepairAgain) {
  provider_.on("/chat/completions", answer({say("done"), finish("stop", 1, 1, 0)}));
  const std::string id = start("c1", "make a browser game");
  until([&] { return !engine_->agent_runs().is_running(id); });
  sql("UPDATE tasks SET state = 'RUNNING' WHERE id = '" + id + "'");
  RunCtx ctx;
  ctx.task_id = id;
  ctx.workspace_id = ws_;
  ctx.toolchain = tarn_domain::api::Toolchain::shell;
  Work work;
  for (const auto& f : game::game_files(true)) work.base.put(f.path, f.contents, 0644);
  work.tree = work.base;
  // The conversation as the ended run stored it, so new items follow it.
  const int stored = std::stoi(text("SELECT COUNT(*) FROM conversation_items WHERE task_id = '" + id + "'"));
  for (int i = 0; i < stored; ++i) work.items.push_back(tarn_domain::api::UserItem{"make a browser game"});
  work.contract.browser = true;
  playtest(id, work);

  auto first = run(tarn_engine::agent::verify_browser_delivery(*engine_, ctx, work));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kind, BrowserDelivery::RepairStarted);
  EXPECT_EQ(work.repairs, 1u);
  // The page still fails the same way on the same sources: a confirmed defect, twice.
  auto second = run(tarn_engine::agent::verify_browser_delivery(*engine_, ctx, work));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->kind, BrowserDelivery::Failed);
  EXPECT_TRUE(second->message.starts_with(
      "Browser delivery failed: Playtest has runtime/load/network errors or truncated diagnostics."))
      << second->message;
  EXPECT_EQ(work.repairs, 1u);
  // The sources moved on: the old build no longer speaks for them, and a new repair starts.
  ASSERT_TRUE(work.tree.write("game.js", "// repaired\n"));
  auto third = run(tarn_engine::agent::verify_browser_delivery(*engine_, ctx, work));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->kind, BrowserDelivery::RepairStarted);
  EXPECT_EQ(work.repairs, 2u);
  EXPECT_NE(text("SELECT group_concat(detail, '|') FROM agent_efficiency_events WHERE task_id = '" + id +
                 "' AND kind = 'browser_repair'")
                .find("Game sources changed after their browser build."),
            std::string::npos);
}

}  // namespace
}  // namespace browser_delivery_test
}  // namespace turn_test
