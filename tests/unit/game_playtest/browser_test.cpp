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

  // A playtest job row of the head revision, newer than every other.
  void insert_job(const std::string& id, const std::string& state, std::int64_t width, const json& result,
                  const std::string& project, std::int64_t revision) {
    const json request = {{"kind", "playtest"},
                          {"task_id", task_},
                          {"playtest", {{"viewport", {{"width", width}, {"height", 600}}}}}};
    auto insert = [](tarn_engine::storage::Connection& c, const std::string& id, const std::string& project,
                     const std::string& state, std::int64_t revision, const std::string& request,
                     const std::optional<std::string>& result) {
      return c.execute(
          "INSERT INTO game_jobs(id,project_id,owner,kind,state,base_revision,request_digest,request,result,"
          "command_id,created_at_ms,updated_at_ms) VALUES(?,?,'local','playtest',?,?,'',?,?,?,1,1)",
          id, project, state, revision, request, result, id);
    };
    std::optional<std::string> stored;
    if (!result.is_null()) stored = result.dump();
    auto r = run(engine_->storage().read(insert, id, project, state, revision, request.dump(), stored));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Plays the narrow and then the desktop script; the snapshot.
  json played_both() {
    auto snap = snapshot(game_files(), SOURCES);
    EXPECT_TRUE(snap) << snap.error().message;
    if (!snap) return {};
    json narrow = playtest(*snap, narrow_script((*snap)["build_id"]), "pt-narrow");
    EXPECT_EQ(narrow["body"]["value"]["state"], "SUCCEEDED") << narrow.dump().substr(0, 2000);
    narrow_ = last_payload_;
    json desktop = playtest(*snap, desktop_script((*snap)["build_id"]), "pt-desktop");
    EXPECT_EQ(desktop["body"]["value"]["state"], "SUCCEEDED") << desktop.dump().substr(0, 2000);
    desktop_ = last_payload_;
    return *snap;
  }

  json narrow_, desktop_;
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

// Receipt lists with one change each: the actions' types in order.
json with_types(json payload, const std::vector<std::string>& types) {
  json actions = json::array();
  for (std::size_t i = 0; i < types.size(); ++i) {
    json detail = json::object();
    if (types[i] == "assert_text") detail["passed"] = true;
    actions.push_back({{"index", i}, {"type", types[i]}, {"detail", detail}});
  }
  payload["receipt"]["actions"] = actions;
  return payload;
}

TEST_F(BrowserPlaytest, TheGateJudgesTheLatestReceiptOfEachLayout) {
  const json snap = played_both();
  ASSERT_TRUE(snap.is_object());
  const std::string project = snap["project_id"];
  const std::int64_t head = snap["revision"];
  const std::string LATEST_FAILED_PREFIX =
      "Latest browser check is FAILED; no older passing receipt can supersede it. ";
  const std::string MULTITOUCH =
      "Requested multitouch gameplay needs narrow-device simultaneous touch input, a visible-result "
      "assertion "
      "and release. Mouse/keyboard evidence cannot substitute.";
  json no_errors_key = desktop_;
  no_errors_key["receipt"].erase("errors");
  json truncated_false = desktop_;
  truncated_false["receipt"]["truncated"] = false;
  json no_reload = desktop_;
  {
    auto& a = no_reload["receipt"]["actions"];
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i]["type"] == "reload") a.erase(i);
  }
  json no_release = narrow_;
  {
    auto& a = no_release["receipt"]["actions"];
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i]["type"] == "touch" && a[i]["detail"]["phase"] == "up") a.erase(i);
  }
  json other_build = narrow_;
  other_build["receipt"]["build_sha256"] = std::string(64, '0');
  const json typed_only =
      with_types(desktop_, {"screenshot", "text", "observe", "assert_text", "screenshot"});
  struct Row {
    std::string state;
    std::int64_t width;
    json result;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // inserted after the played jobs, oldest first
    bool persistence;
    bool multitouch;
    std::string error;  // empty: passes; a trailing "*" makes it a prefix
    std::string sources = SOURCES;
  };
  const std::vector<Case> cases = {
      {"the played pair", {}, true, true, ""},
      {"sources changed",
       {},
       false,
       false,
       "Game sources changed after their browser build. Snapshot and playtest again.",
       std::string(64, 'b')},
      {"a newer failure hides the pass",
       {{"FAILED", 1280, {{"message", "page crashed"}}}},
       false,
       false,
       LATEST_FAILED_PREFIX + R"({"message":"page crashed"})"},
      {"a newer queued check",
       {{"QUEUED", 1280, nullptr}},
       false,
       false,
       "Latest browser check is QUEUED; no older passing receipt can supersede it. "},
      {"width 720 is desktop: multitouch read from the narrow one",
       {{"SUCCEEDED", 720,
         [&] {
           json p = desktop_;
           p["receipt"]["viewport"]["width"] = 720;
           return p;
         }()}},
       false,
       true,
       ""},
      {"width 719 is narrow: multitouch read from it",
       {{"SUCCEEDED", 719,
         [&] {
           json p = desktop_;
           p["receipt"]["viewport"]["width"] = 719;
           return p;
         }()}},
       false,
       true,
       MULTITOUCH},
      {"typed text only",
       {{"SUCCEEDED", 1280, typed_only}},
       false,
       false,
       "Playtest must include real keyboard or pointer gameplay input."},
      {"persistence without a reload",
       {{"SUCCEEDED", 1280, no_reload}},
       true,
       false,
       "Saved data must be entered via UI, reloaded and asserted after reload in the same isolated session."},
      {"no reload needed without persistence", {{"SUCCEEDED", 1280, no_reload}}, false, false, ""},
      {"no errors key",
       {{"SUCCEEDED", 1280, no_errors_key}},
       false,
       false,
       "Playtest has runtime/load/network errors or truncated diagnostics. Repair and replay before game "
       "handoff. Diagnostics: null"},
      {"truncated false passes", {{"SUCCEEDED", 1280, truncated_false}}, false, false, ""},
      {"multitouch without release", {{"SUCCEEDED", 390, no_release}}, false, true, MULTITOUCH},
      {"other layout still queued",
       {{"QUEUED", 390, nullptr}, {"SUCCEEDED", 1280, desktop_}},
       false,
       false,
       "Invalid layout receipt"},
      {"other layout on another build",
       {{"SUCCEEDED", 390, other_build}, {"SUCCEEDED", 1280, desktop_}},
       false,
       false,
       "Other layout has no completed receipt for this exact build."},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& r : c.rows) {
      ids.push_back("job_case_" + std::to_string(++n));
      insert_job(ids.back(), r.state, r.width, r.result, project, head);
    }
    auto got = run(pt::verify_browser_contract(*engine_, task_, c.sources, c.persistence, c.multitouch));
    if (c.error.empty())
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    else if (got)
      ADD_FAILURE() << c.name << " passed";
    else
      EXPECT_EQ(got.error().message, c.error) << c.name;
    for (const auto& id : ids) sql("DELETE FROM game_jobs WHERE id='" + id + "'");
  }
  // A newer build raises the head: the pair of the previous build no longer counts.
  auto files = game_files();
  files[0].contents += "<!-- v2 -->";
  auto next = snapshot(files, SOURCES);
  ASSERT_TRUE(next) << next.error().message;
  auto stale = run(pt::verify_browser_contract(*engine_, task_, SOURCES, false, false));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Run game_playtest on this build before claiming game QA.");
}

TEST(BrowserDeliveryRules, CaseTable) {
  const auto receipt = [](std::vector<json> actions, int shots = 2) {
    json a = json::array();
    for (std::size_t i = 0; i < actions.size(); ++i) {
      actions[i]["index"] = i;
      a.push_back(actions[i]);
    }
    return json{{"actions", a},
                {"screenshots", std::vector<json>(static_cast<std::size_t>(shots), json::object())},
                {"errors", json::array()}};
  };
  const json S = {{"type", "screenshot"}};
  const json K = {{"type", "key"}};
  const json O = {{"type", "observe"}};
  const json R = {{"type", "reload"}};
  const json PASS = {{"type", "assert_text"}, {"detail", {{"passed", true}}}};
  const json FAIL = {{"type", "assert_text"}, {"detail", {{"passed", false}}}};
  const auto down = [](int fingers) {
    json points = json::array();
    for (int i = 1; i <= fingers; ++i) points.push_back({{"id", i}, {"x", 1}, {"y", 1}});
    return json{{"type", "touch"}, {"detail", {{"phase", "down"}, {"points", points}}}};
  };
  const json UP = {{"type", "touch"}, {"detail", {{"phase", "up"}, {"points", json::array()}}}};
  const std::string ORDER = "Capture a screenshot before real input and another after it.";
  const std::string AFTER = "Assert a visible result after actual user input.";
  const std::string SAVED =
      "Saved data must be entered via UI, reloaded and asserted after reload in the same isolated session.";
  const std::string MT =
      "Requested multitouch gameplay needs narrow-device simultaneous touch input, a visible-result "
      "assertion "
      "and release. Mouse/keyboard evidence cannot substitute.";
  struct Case {
    const char* name;
    json receipt;
    bool persistence;
    std::string error;
  };
  const std::vector<Case> delivery = {
      {"shot, input, assertion, shot, observe", receipt({S, K, PASS, S, O}), false, ""},
      {"input before the first shot", receipt({K, S, PASS, S, O}), false, ORDER},
      {"assertion only before input", receipt({S, PASS, K, S, O}), false, AFTER},
      {"a failed assertion after a passing one", receipt({S, K, PASS, FAIL, S, O}), false,
       "Browser assertion failed; repair actual user flow."},
      {"one screenshot", receipt({S, K, PASS, O}, 1), false,
       "Browser delivery needs observation, visible-result assertions and at least two screenshots "
       "before/after real input."},
      {"no observe", receipt({S, K, PASS, S}), false,
       "Browser delivery needs observation, visible-result assertions and at least two screenshots "
       "before/after real input."},
      {"no actions", json{{"screenshots", json::array()}}, false, "Missing browser actions"},
      {"input, reload, assertion", receipt({S, K, R, PASS, S, O}), true, ""},
      {"reload first", receipt({S, R, K, PASS, S, O}), true, SAVED},
      {"no assertion after the reload", receipt({S, K, PASS, R, S, O}), true, SAVED},
      {"no reload without persistence", receipt({S, K, PASS, S, O}), false, ""},
  };
  for (const auto& c : delivery) {
    auto r = pt::validate_delivery_receipt(c.receipt, c.persistence);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("passed") : r.error().message, c.error) << c.name;
  }
  const std::vector<Case> touch = {
      {"two fingers, assertion, release", receipt({down(2), PASS, UP}), false, ""},
      {"release before the assertion", receipt({down(2), UP, PASS}), false, ""},
      {"one finger is skipped", receipt({down(1), down(2), PASS, UP}), false, ""},
      {"follow-ups before the two-finger touch do not count", receipt({down(1), PASS, UP, down(2)}), false,
       MT},
      {"no release", receipt({down(2), PASS}), false, MT},
      {"one finger only", receipt({down(1), PASS, UP}), false, MT},
      {"no actions", json::object(), false, "Missing touch evidence"},
  };
  for (const auto& c : touch) {
    auto r = pt::validate_multitouch_receipt(c.receipt);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("passed") : r.error().message, c.error) << c.name;
  }
}

}  // namespace
