// Browser builds and their playtests on an in-process engine, played by the
// real headless Chromium of tests/support/chromium_worker.hpp: snapshots,
// screenshot evidence for the model and the browser delivery gate judged on
// the receipts the browser made.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "domain/api/games.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/chromium_worker.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/unit/game_playtest/browser_game.hpp"

namespace {

using nlohmann::json;
using tarn_engine::sandbox::docker::FileEntry;
namespace pt = tarn_engine::games::playtest;
using namespace tarn_test::browser_game;

class BrowserPlaytest : public tarn_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(engine_);
    std::filesystem::create_directories(tmp_ / "ws");
    auto ws = run(engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    ws_ = ws->workspace_id;
    task_ = new_task();
  }
  std::string new_task() {
    tarn_domain::api::TaskCreateRequest create{ws_, "make a game", "c-" + std::to_string(++tasks_)};
    auto task = run(engine_->tasks().create_task(create, json::object()));
    EXPECT_TRUE(task) << task.error().message;
    return task ? task->task_id : "";
  }
  // The envelope a frame client sees.
  json call(std::string_view method, json params) {
    auto request = tarn_domain::json::from_value<tarn_domain::api::GameRequest>(params);
    if (!request) return {{"ok", false}, {"error", {{"message", "bad params"}}}};
    auto r = run(engine_->games().game_request(std::string(method), std::move(*request)));
    if (!r) return {{"ok", false}, {"error", {{"message", r.error().message}}}};
    return {{"ok", true}, {"body", {{"value", std::move(*r)}}}};
  }
  tarn_test::PlaytestWorker worker() {
    return tarn_test::PlaytestWorker([this](std::string_view m, json p) { return call(m, std::move(p)); });
  }
  tarn_engine::Result<json> snapshot(const std::vector<FileEntry>& files, const std::string& source,
                                     const std::string& root = "dist", std::string task = "") {
    return run(pt::snapshot_browser_game(*engine_, task.empty() ? task_ : task, ws_, files, source, root));
  }
  // Submits and plays one playtest; the completion's whole response.
  json playtest(const json& snap, const json& script, const std::string& command) {
    json submitted =
        call("game.submit",
             tarn_test::game_params({{"project_id", snap["project_id"]},
                                     {"base_revision", snap["revision"]},
                                     {"command_id", command}},
                                    {{"kind", "playtest"}, {"task_id", task_}, {"playtest", script}}));
    EXPECT_EQ(submitted["ok"], true) << submitted.dump();
    auto w = worker();
    w.claim_and_play();
    last_payload_ = w.payload();
    return w.complete();
  }
  std::string text(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, const std::string& q) {
      return c.query_optional<std::string>(q);
    };
    auto r = run(engine_->storage().read(select, query));
    return r && *r ? **r : "";
  }
  void sql(const std::string& statement) {
    auto exec = [](tarn_engine::storage::Connection& c, const std::string& q) { return c.execute(q); };
    auto r = run(engine_->storage().read(exec, statement));
    ASSERT_TRUE(r) << r.error().message << " in " << statement.substr(0, 200);
  }

  std::string ws_;
  std::string task_;
  int tasks_ = 0;
  json last_payload_;
};

TEST_F(BrowserPlaytest, DesktopAndNarrowReceiptsFromChromiumPassTheGate) {
  auto snap = snapshot(game_files(), SOURCES);
  ASSERT_TRUE(snap) << snap.error().message;
  // Narrow first: the persistence demand is judged on the latest playtest.
  json narrow = playtest(*snap, narrow_script((*snap)["build_id"]), "pt-narrow");
  ASSERT_EQ(narrow["body"]["value"]["state"], "SUCCEEDED") << narrow.dump().substr(0, 2000);
  json desktop = playtest(*snap, desktop_script((*snap)["build_id"]), "pt-desktop");
  ASSERT_EQ(desktop["body"]["value"]["state"], "SUCCEEDED") << desktop.dump().substr(0, 2000);
  const json receipt = last_payload_["receipt"];
  EXPECT_EQ(receipt["errors"], json::array()) << receipt.dump();
  auto evidence = run(pt::verify_browser_contract(*engine_, task_, SOURCES, true, true));
  ASSERT_TRUE(evidence) << evidence.error().message << "\n" << receipt.dump();
  EXPECT_EQ((*evidence)["receipt"]["viewport"]["width"], 1280);
}

}  // namespace
