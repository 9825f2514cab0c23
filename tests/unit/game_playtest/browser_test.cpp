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
#include "domain/json/writer.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/browser_game.hpp"
#include "tests/support/chromium_worker.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/game_store_call.hpp"

namespace browser_test {
namespace {

using nlohmann::json;
using tarn_engine::sandbox::docker::FileEntry;
namespace pt = tarn_engine::games::playtest;
using namespace tarn_test::browser_game;

// Takes browser builds from files to a delivery verdict: a snapshot stores the files as a build, a
// submitted job asks for a playtest of it, a Chromium worker claims, plays and completes the job,
// and the gate judges the stored receipt. The fixture gives each test its own workspace and task,
// which the helpers use by default. Each playtest overwrites the last payload and PNGs, so a test
// must copy what it needs before the next one. Job states and receipts that were not played are
// written to the job table with SQL. The last test judges hand-made receipts without an engine.
class BrowserPlaytest : public tarn_test::EngineTest {
 protected:
  // The order matters: the base class provides the engine, the folder must exist before it is
  // opened as a workspace, and the task is created from the workspace id. A fatal failure here
  // keeps the test body from running.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(engine_);
    std::filesystem::create_directories(tmp_ / "ws");
    auto ws = run(engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    ws_ = ws->workspace_id;
    task_ = new_task();
  }
  // The counter makes the third value of each request different, c-1, then c-2, so that a second
  // call asks for a second task. The function returns a value, so it cannot use a fatal assertion;
  // on failure it records the error and returns an empty string.
  std::string new_task() {
    tarn_domain::api::TaskCreateRequest create{ws_, "make a game", "c-" + std::to_string(++tasks_)};
    auto task = run(engine_->tasks().create_task(create, json::object()));
    EXPECT_TRUE(task) << task.error().message;
    return task ? task->task_id : "";
  }
  // The envelope a frame client sees.
  json call(std::string_view method, json params) {
    return tarn_test::game_store_call(io_, *engine_, method, params);
  }
  // The worker's callback holds a pointer to this fixture, so a worker must not outlive the test
  // that made it.
  tarn_test::PlaytestWorker worker() {
    return tarn_test::PlaytestWorker([this](std::string_view m, json p) { return call(m, std::move(p)); });
  }
  // An empty task stands for the fixture's own. The result is handed back unchecked, so that tests
  // of refused builds can look at the error.
  tarn_engine::Result<json> snapshot(const std::vector<FileEntry>& files, const std::string& source,
                                     const std::string& root = "dist", std::string task = "") {
    return run(pt::snapshot_browser_game(*engine_, task.empty() ? task_ : task, ws_, files, source, root));
  }
  // Submits and plays one playtest; the completion's whole response.
  json playtest(const json& snap, const json& script, const std::string& command) {
    // The job is tied to the snapshot's project and revision, so the snapshot must still be the
    // one the test means to play. Each playtest in a test needs its own command id; one test also
    // uses it to find the job again.
    json submitted =
        call("game.submit",
             tarn_test::game_params({{"project_id", snap["project_id"]},
                                     {"base_revision", snap["revision"]},
                                     {"command_id", command}},
                                    {{"kind", "playtest"}, {"task_id", task_}, {"playtest", script}}));
    EXPECT_EQ(submitted["ok"], true) << submitted.dump();
    auto w = worker();
    // Playing comes first, because the payload and the shots are taken from what was played. Both
    // are copied before the job is completed, as the worker is gone when this function returns.
    w.claim_and_play();
    last_payload_ = w.payload();
    last_pngs_.clear();
    for (const auto& shot : w.played().shots) last_pngs_.push_back(shot.png);
    return w.complete();
  }
  // Returns the single text value of a query. A failed query and a query without a row both give
  // an empty string, so a check on the result should expect something that is not empty.
  std::string text(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, const std::string& q) {
      return c.query_optional<std::string>(q);
    };
    auto r = run(engine_->storage().read(select, query));
    return r && *r ? **r : "";
  }
  // A failing statement ends only this helper, not the calling test, although the test is still
  // marked as failed. The statement is cut to 200 characters in the message.
  void sql(const std::string& statement) {
    auto exec = [](tarn_engine::storage::Connection& c, const std::string& q) { return c.execute(q); };
    auto r = run(engine_->storage().read(exec, statement));
    ASSERT_TRUE(r) << r.error().message << " in " << statement.substr(0, 200);
  }

  // A playtest job row of the head revision, newer than every other.
  void insert_job(const std::string& id, const std::string& state, std::int64_t width, const json& result,
                  const std::string& project, std::int64_t revision) {
    // The width is stored in the request as well as in any receipt. A queued job has no receipt
    // yet, so the request is the only place its layout can be read from.
    const json request = {{"kind", "playtest"},
                          {"task_id", task_},
                          {"playtest", {{"viewport", {{"width", width}, {"height", 600}}}}}};
    auto insert = [](tarn_engine::storage::Connection& c, const std::string& id, const std::string& project,
                     const std::string& state, std::int64_t revision, const std::string& request,
                     const std::optional<std::string>& result) {
      // The id is bound twice, first as the row's id and last as its command id, which keeps both
      // distinct from row to row. Both time columns are 1, so rows inserted here cannot be put in
      // order by time.
      return c.execute(
          "INSERT INTO game_jobs(id,project_id,owner,kind,state,base_revision,request_digest,request,result,"
          "command_id,created_at_ms,updated_at_ms) VALUES(?,?,'local','playtest',?,?,'',?,?,?,1,1)",
          id, project, state, revision, request, result, id);
    };
    // A null result is stored as SQL NULL. Dumping it would store the four letters "null" instead,
    // which is a result rather than the lack of one.
    std::optional<std::string> stored;
    if (!result.is_null()) stored = result.dump();
    auto r = run(engine_->storage().read(insert, id, project, state, revision, request.dump(), stored));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Plays the narrow and then the desktop script; the snapshot.
  json played_both() {
    // Playing the desktop script last makes its receipt the latest. Each payload is saved right
    // after its run, because the second run replaces the shared copy. If the snapshot fails, the
    // returned value is null rather than an object, and callers must check for that.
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

  // The PNG the last worker uploaded for its k-th screenshot.
  std::string last_worker_png(std::size_t k) const { return last_pngs_.at(k); }

  // Payloads of the narrow and desktop runs, filled only by the helper that plays both; in other
  // tests they stay null.
  json narrow_, desktop_;
  // Screenshots of the last playtest in the order taken; asking for one beyond the end throws.
  std::vector<std::string> last_pngs_;
  std::string ws_;
  std::string task_;
  int tasks_ = 0;
  // What the last worker had to upload, with the receipt and the screenshot records in it.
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
  // The two flags demand proof of persistence and of multitouch. The desktop receipt, being the
  // latest, must show the reload, while the touch evidence comes from the narrow one; neither
  // receipt has to meet both demands.
  auto evidence = run(pt::verify_browser_contract(*engine_, task_, SOURCES, true, true));
  ASSERT_TRUE(evidence) << evidence.error().message << "\n" << receipt.dump();
  // The evidence handed back is the latest receipt, the 1280 wide desktop one, not the narrow one
  // played before it.
  EXPECT_EQ((*evidence)["receipt"]["viewport"]["width"], 1280);
}

// Receipt lists with one change each: the actions' types in order.
json with_types(json payload, const std::vector<std::string>& types) {
  // Replaces only the action list; viewport, build digest and screenshots stay as played. Each
  // action gets its position as index and an empty detail, except that a text assertion is marked
  // as passed, so a case can fail only through the kinds of action and their order.
  json actions = json::array();
  for (std::size_t i = 0; i < types.size(); ++i) {
    json detail = json::object();
    if (types[i] == "assert_text") detail["passed"] = true;
    actions.push_back({{"index", i}, {"type", types[i]}, {"detail", detail}});
  }
  payload["receipt"]["actions"] = actions;
  return payload;
}

// The played pair stays in the database throughout. Each case puts its own rows on top, asks the
// gate and deletes them again, so the next case starts from the same pair.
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
  // An absent error list is not taken as an empty one: the gate refuses the receipt and prints its
  // diagnostics as null. An explicit truncated value of false, in the next copy, is accepted.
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
  // Screenshots, observation and a passing assertion are all there and in a valid order. What is
  // left to refuse is the input itself, since typed text does not count as keyboard or pointer
  // play.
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
    // Digest of the sources the gate is asked about. It differs from the snapshot's only in the
    // case where the sources have changed.
    std::string sources = SOURCES;
  };
  // The rows probe how the gate picks its receipts. A newer failed or queued job counts as the
  // latest, whatever passed before it. The layouts part at 720: at 720 the row is desktop, so
  // touch is read from the played narrow receipt and passes; at 719 the row is itself the narrow
  // receipt, has only the desktop script's actions, and fails the multitouch demand.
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
           // The width is changed in the receipt as well as in the row's request, so the two agree
           // on the layout.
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
  // Counts on across all cases, so no job id is used twice.
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // Rows go in as listed, which makes the last one the latest. In the two cases about the other
    // layout, the narrow row comes first so that the gate starts from the desktop one.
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
    // Without this, a failed or queued row would remain the latest job and decide the cases after
    // it.
    for (const auto& id : ids) sql("DELETE FROM game_jobs WHERE id='" + id + "'");
  }
  // A newer build raises the head: the pair of the previous build no longer counts.
  auto files = game_files();
  // The sources digest stays the same, so the changed page alone makes the new build. The old
  // receipts still say they succeeded, but they speak for the earlier revision.
  files[0].contents += "<!-- v2 -->";
  auto next = snapshot(files, SOURCES);
  ASSERT_TRUE(next) << next.error().message;
  auto stale = run(pt::verify_browser_contract(*engine_, task_, SOURCES, false, false));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Run game_playtest on this build before claiming game QA.");
}

// A page that throws, floods its console and reaches for another host: the
// receipt carries what happened and the gate refuses the handoff.
TEST_F(BrowserPlaytest, AHostilePagesErrorsReachTheReceiptAndTheGate) {
  // The flag asks for the misbehaving version of the page. Its job still ends as SUCCEEDED,
  // because that state only says the script was played; the page's errors are for the gate to
  // judge.
  auto snap = snapshot(game_files(true), SOURCES);
  ASSERT_TRUE(snap) << snap.error().message;
  json done = playtest(*snap, desktop_script((*snap)["build_id"]), "pt-hostile");
  ASSERT_EQ(done["body"]["value"]["state"], "SUCCEEDED") << done.dump().substr(0, 1500);
  const json receipt = last_payload_["receipt"];
  const std::string errors = receipt["errors"].dump();
  EXPECT_NE(errors.find("boom at start"), std::string::npos) << errors;
  EXPECT_NE(errors.find("flood 0"), std::string::npos) << errors;
  EXPECT_NE(errors.find("10.12.34.56"), std::string::npos) << errors;
  EXPECT_EQ(receipt["truncated"], true) << "two hundred console errors are more than a receipt keeps";
  // Puts jobs, assets and revisions into one string to compare before and after. In SQLite,
  // joining text to NULL gives NULL, and group_concat skips NULLs, so without COALESCE a job that
  // has no result would drop out of the comparison.
  const auto dump = [&] {
    return text("SELECT group_concat(id||state||COALESCE(result,''),'|') FROM game_jobs") +
           text("SELECT group_concat(path||digest,'|') FROM game_assets") +
           text("SELECT group_concat(project_id||revision,'|') FROM game_revisions");
  };
  const std::string before = dump();
  auto gate = run(pt::verify_browser_contract(*engine_, task_, SOURCES, false, false));
  ASSERT_FALSE(gate);
  EXPECT_EQ(
      gate.error().message,
      "Playtest has runtime/load/network errors or truncated diagnostics. Repair and replay before game "
      "handoff. Diagnostics: " +
          tarn_domain::json::write_value(receipt["errors"]));
  // A refusal must leave these three tables as they were.
  EXPECT_EQ(dump(), before);
}

TEST_F(BrowserPlaytest, SnapshotsCheckFilesAndReuseOnlyWhatMatches) {
  const std::string SIZE = "Build exceeds 2 MB/file, 100 MB total or has duplicate paths.";
  // 2097152 is 2 x 1024 x 1024, the largest size accepted for one file.
  const std::string MB2(2097152, 'x');
  // The loop adds f1 to f49 to the index page, which makes 50 files. The page's short text is then
  // replaced by a full 2 MiB, and 50 times 2 MiB is 104857600 bytes.
  std::vector<FileEntry> fifty = {{"index.html", "<p>", 0644}};
  for (int i = 1; i < 50; ++i) fifty.push_back({"f" + std::to_string(i) + ".bin", MB2, 0644});
  fifty[0].contents = MB2;  // 50 files of 2 MiB: exactly 100 MiB
  std::vector<FileEntry> fifty_one = fifty;
  // One byte in one more file is enough to pass the total, while each file is still within its own
  // limit.
  fifty_one.push_back({"last.bin", "y", 0644});
  std::vector<FileEntry> thousand_one;
  // None of these files is an index page, yet the expected message is the one for an invalid
  // snapshot: the count is checked before the search for index.html.
  for (int i = 0; i < 1001; ++i) thousand_one.push_back({"f" + std::to_string(i) + ".js", "x", 0644});
  struct Case {
    const char* name;
    std::vector<FileEntry> files;
    std::string source = SOURCES;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no files", {}, SOURCES, "Invalid browser build snapshot."},
      {"1001 files", thousand_one, SOURCES, "Invalid browser build snapshot."},
      {"a digest of 63",
       {{"index.html", "x", 0644}},
       std::string(63, 'a'),
       "Invalid browser build snapshot."},
      {"an empty index.html", {{"index.html", "", 0644}}, SOURCES, SIZE},
      {"a file one byte over 2 MiB",
       {{"index.html", "x", 0644}, {"big.bin", MB2 + "x", 0644}},
       SOURCES,
       SIZE},
      {"a 51st file past 100 MiB", fifty_one, SOURCES, SIZE},
      {"a path twice with equal bytes",
       {{"index.html", "x", 0644}, {"index.html", "x", 0644}},
       SOURCES,
       SIZE},
      {"index.html only in a subfolder",
       {{"site/index.html", "x", 0644}},
       SOURCES,
       "Build directory needs index.html at its root."},
      {"a hidden folder",
       {{"index.html", "x", 0644}, {".git/HEAD.json", "{}", 0644}},
       SOURCES,
       "Build contains unsupported, hidden or unsafe files."},
      {"a program",
       {{"index.html", "x", 0644}, {"setup.exe", "MZ", 0644}},
       SOURCES,
       "Build contains unsupported, hidden or unsafe files."},
  };
  for (const auto& c : cases) {
    auto r = snapshot(c.files, c.source);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The refused builds above must not leave a revision behind, so the numbering below starts at 1.
  EXPECT_EQ(text("SELECT COUNT(*) FROM game_revisions"), "0");

  auto one_byte = snapshot({{"index.html", "x", 0644}}, SOURCES, "one");
  ASSERT_TRUE(one_byte) << one_byte.error().message;
  EXPECT_EQ((*one_byte)["revision"], 1);
  auto big = snapshot(fifty, SOURCES, "big");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ((*big)["revision"], 2);
  // The per-file limit includes its end: 2097152 bytes pass here, and one byte more is refused in
  // the table above.
  auto exact = snapshot({{"index.html", "x", 0644}, {"big.bin", MB2, 0644}}, SOURCES, "big");
  ASSERT_TRUE(exact) << exact.error().message;

  // Unchanged sources, root and files: the head's build, and no row written.
  auto first = snapshot(game_files(), SOURCES);
  ASSERT_TRUE(first) << first.error().message;
  // Counts revisions, builds, assets and blobs in one string, such as 4/4/7/5 in form, so that one
  // comparison covers all four tables.
  const std::string rows_before = text(
      "SELECT (SELECT COUNT(*) FROM game_revisions)||'/'||(SELECT COUNT(*) FROM game_builds)||'/'||"
      "(SELECT COUNT(*) FROM game_assets)||'/'||(SELECT COUNT(*) FROM blobs)");
  auto again = snapshot(game_files(), SOURCES);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["reused"], true);
  EXPECT_EQ((*again)["build_id"], (*first)["build_id"]);
  EXPECT_EQ((*again)["revision"], (*first)["revision"]);
  // The key appears only on a reused build; a new one leaves it out rather than setting it to
  // false.
  EXPECT_FALSE(first->contains("reused"));
  EXPECT_EQ(
      text("SELECT (SELECT COUNT(*) FROM game_revisions)||'/'||(SELECT COUNT(*) FROM game_builds)||'/'||"
           "(SELECT COUNT(*) FROM game_assets)||'/'||(SELECT COUNT(*) FROM blobs)"),
      rows_before);
  // Any one of the four changed writes a new revision.
  auto files = game_files();
  files[1].contents += " ";
  struct Change {
    const char* name;
    std::vector<FileEntry> files;
    std::string source;
    std::string root;
  };
  // Each snapshot is compared with the head left by the one before, so each row changes one thing
  // more: first a byte, then the root with those same files, then the sources with that same root.
  // Starting again from the first build would not test the single change.
  const std::vector<Change> changes = {
      {"one byte", files, SOURCES, "dist"},
      {"another root", files, SOURCES, "out"},
      {"other sources", files, std::string(64, 'c'), "out"},
  };
  std::int64_t head = (*first)["revision"];
  for (const auto& c : changes) {
    auto r = snapshot(c.files, c.source, c.root);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // Raising the expected number at each step shows that each change adds exactly one revision.
    EXPECT_EQ((*r)["revision"], ++head) << c.name;
    EXPECT_FALSE(r->contains("reused")) << c.name;
    EXPECT_NE((*r)["build_id"], (*first)["build_id"]) << c.name;
  }
  // The same files under another task: a task's own project.
  auto other = snapshot(game_files(), SOURCES, "dist", new_task());
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE((*other)["project_id"], (*first)["project_id"]);
  EXPECT_EQ((*other)["revision"], 1);
  const std::string stored =
      text("SELECT manifest FROM game_builds WHERE id='" + (*first)["build_id"].get<std::string>() + "'");
  const json manifest = json::parse(stored);
  // The manifest keeps the three files in path order here, so entry 2 is the sprite, and its
  // digest must match the picture's own bytes.
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[2]["media_type"], "image/png");
  EXPECT_EQ(manifest[2]["sha256"], pt::sha(sprite_png()));
  EXPECT_EQ((*first)["build_sha256"], tarn_test::build_digest({{"index.html", {"", INDEX}},
                                                               {"game.js", {"", GAME_JS}},
                                                               {"sprite.png", {"", sprite_png()}}}));
}

TEST_F(BrowserPlaytest, QuotaCountsOnlyNewDigestsAndWorkspacesHold) {
  // The three files of the game bring three digests. The 4997 filler rows below bring the project
  // to 5000, the full quota.
  auto first = snapshot(game_files(), SOURCES);
  ASSERT_TRUE(first) << first.error().message;
  const std::string project = (*first)["project_id"];
  // Fill the project to exactly 5000 distinct digests.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4997) "
      "INSERT INTO blobs(digest,size,created_at_ms) SELECT printf('fill%060d',i),1,1 FROM n");
  // The filler digests are "fill" and 60 digits, 64 characters in all, and the prefix keeps the
  // game's own blobs out of this copy. An asset row alone would not do: the digests are first
  // entered as blobs above.
  sql("INSERT INTO game_assets(project_id,path,digest,media_type,size,provenance,license,created_at_ms) "
      "SELECT '" +
      project + "','assets/'||digest,digest,'image/png',1,'p','l',1 FROM blobs WHERE digest LIKE 'fill%'");
  // The other root makes this a new snapshot instead of a reuse, so the quota is really tested. It
  // passes because all three digests are already counted.
  auto known = snapshot(game_files(), SOURCES, "elsewhere");
  ASSERT_TRUE(known) << known.error().message;
  auto files = game_files();
  // The new script is the 5001st digest, which is one too many.
  files.push_back({"new.js", "fresh();", 0644});
  auto fresh = snapshot(files, SOURCES, "elsewhere");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message, "Browser game exceeds durable asset storage limits.");

  // The task keeps its workspace.
  std::filesystem::create_directories(tmp_ / "ws2");
  auto ws2 = run(engine_->workspaces().open_workspace((tmp_ / "ws2").string()));
  ASSERT_TRUE(ws2);
  // Calls the engine directly, because the fixture's helper passes its own workspace.
  auto wrong =
      run(pt::snapshot_browser_game(*engine_, task_, ws2->workspace_id, game_files(), SOURCES, "dist"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Game task belongs to another workspace.");
  // A project row of this task kept under another workspace is the database's fault.
  const std::string moved = new_task();
  auto made = snapshot(game_files(), SOURCES, "dist", moved);
  ASSERT_TRUE(made);
  sql("UPDATE game_projects SET workspace_id='" + ws2->workspace_id + "' WHERE id='" +
      (*made)["project_id"].get<std::string>() + "'");
  // The new sources digest keeps this from being an unchanged build. The expected error is a
  // database error, not the message given when a caller names the wrong workspace.
  auto stray = snapshot(game_files(), std::string(64, 'd'), "dist", moved);
  ASSERT_FALSE(stray);
  EXPECT_TRUE(stray.error().message.starts_with("database error")) << stray.error().message;
}

TEST_F(BrowserPlaytest, ScreenshotEvidenceBecomesModelImageParts) {
  auto snap = snapshot(game_files(), SOURCES);
  ASSERT_TRUE(snap) << snap.error().message;
  json done = playtest(*snap, desktop_script((*snap)["build_id"]), "pt-images");
  ASSERT_EQ(done["body"]["value"]["state"], "SUCCEEDED") << done.dump().substr(0, 1500);
  const std::string job = text("SELECT id FROM game_jobs WHERE command_id='pt-images'");
  auto parts = run(pt::game_playtest_images(*engine_, task_, job));
  ASSERT_TRUE(parts) << parts.error().message;
  // Each screenshot yields a text part and then an image part, so two screenshots give four. Part
  // 3 is therefore the image of the second screenshot, number 1 in the worker's list.
  ASSERT_EQ(parts->size(), 4u);
  const json& records = last_payload_["screenshots"];
  const std::string build = (*snap)["build_id"];
  EXPECT_EQ((*parts)[0]["text"], "Stored playtest capture: job " + job + ", build \"" + build +
                                     "\", viewport {\"height\":800,\"width\":1280}, action 0, file " +
                                     records[0]["path"].dump() +
                                     ". These identifiers describe this immutable capture, not the current "
                                     "edited project.");
  EXPECT_EQ((*parts)[1]["image_url"]["detail"], "high");
  const std::string url = (*parts)[3]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // The prefix "data:image/png;base64," is 22 characters long; what follows must decode to the
  // bytes the worker uploaded.
  EXPECT_EQ(tarn_engine::util::decode_base64(url.substr(22)), last_worker_png(1));

  // Twelve stored records, of which the first eight reach the model; and
  // eight of 2 MiB each are exactly the 16 MiB the request may carry.
  const auto store = [&](const std::string& bytes) {
    // The bytes are put in the blob store and the record carries a matching sha256, so a record
    // made here is valid until a case changes it.
    auto d = engine_->storage().blobs().put(std::string_view(bytes));
    EXPECT_TRUE(d);
    return json{{"index", 0}, {"digest", *d}, {"sha256", pt::sha(bytes)}, {"path", "p"}};
  };
  // The row is first inserted for the fixture's task, and the task in its request is then
  // overwritten, which lets a case give the job to another task.
  const auto stored_job = [&](const std::string& id, const json& records, const std::string& task) {
    insert_job(id, "SUCCEEDED", 1280, {{"screenshots", records}}, (*snap)["project_id"], (*snap)["revision"]);
    sql("UPDATE game_jobs SET request=json_set(request,'$.task_id','" + task + "') WHERE id='" + id + "'");
  };
  json twelve = json::array();
  for (int i = 0; i < 12; ++i)
    twelve.push_back(store(std::string("\x89PNG\r\n\x1a\n", 8) + std::to_string(i)));
  stored_job("job_twelve", twelve, task_);
  auto sixteen = run(pt::game_playtest_images(*engine_, task_, "job_twelve"));
  ASSERT_TRUE(sixteen) << sixteen.error().message;
  EXPECT_EQ(sixteen->size(), 16u);
  // The first eight bytes are replaced by the PNG signature, not preceded by it, so the size stays
  // at exactly 2 MiB.
  std::string full(2097152, 'p');
  full.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
  json eight = json::array();
  for (int i = 0; i < 8; ++i) eight.push_back(store(full));
  stored_job("job_full", eight, task_);
  auto bound = run(pt::game_playtest_images(*engine_, task_, "job_full"));
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->size(), 16u);
  struct Case {
    const char* name;
    json records;
    std::string task;
    std::string error;
  };
  // The oversized file takes the last of the eight places that are read; further back it would not
  // be looked at.
  json over = eight;
  over[7] = store(full + "p");
  json wrong_sha = twelve;
  wrong_sha[0]["sha256"] = std::string(64, '0');
  // Size and sha256 are right for this one, so it is refused for its content: the bytes do not
  // start as a PNG does.
  json jpeg = json::array({store("\xFF\xD8\xFF\xE0 jpeg bytes")});
  // A record whose blob does not exist: reading it would fail otherwise.
  json missing = json::array({{{"digest", std::string(64, 'e')}, {"sha256", "x"}}});
  const std::string other_task = new_task();
  const std::vector<Case> cases = {
      {"another task's job, before any blob", missing, other_task,
       "Screenshot evidence belongs to another task."},
      {"a file over 2 MiB", over, task_, "Screenshot failed integrity bounds."},
      {"a digest mismatch", wrong_sha, task_, "Screenshot failed integrity bounds."},
      {"a JPEG", jpeg, task_, "Screenshot failed integrity bounds."},
      {"no digest", json::array({{{"sha256", "x"}}}), task_, "Invalid screenshot digest."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "job_bad_" + std::to_string(++n);
    stored_job(id, c.records, c.task);
    auto r = run(pt::game_playtest_images(*engine_, task_, id));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // A job that does not exist gets its own message, different from that for another task's job.
  auto unknown = run(pt::game_playtest_images(*engine_, task_, "job_nothing"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Successful task playtest evidence unavailable.");
}

TEST(BrowserDeliveryRules, CaseTable) {
  // Numbers the actions by their position and adds the given count of empty screenshot records and
  // an empty error list. The count is separate from the screenshot actions, so a case that takes
  // only one screenshot must also pass 1.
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
  // Builds the start of a touch with the given number of fingers. They have ids from 1 upwards and
  // share one position, since the cases turn on how many there are.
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
  // Order decides most rows. In the first, the key at 1 lies between the screenshots at 0 and 3,
  // and the assertion at 2 follows it. With the key at 0 no screenshot comes before the input;
  // with the assertion at 1 and the key at 2 nothing is asserted after it. For persistence the
  // order must be input, reload, assertion: a reload before the input proves nothing about saved
  // data.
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
    // When an error is expected but the receipt passes, the word "passed" is compared instead, so
    // the error of a successful result is not read.
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("passed") : r.error().message, c.error) << c.name;
  }
  // The assertion and the release may come in either order, but both must follow a touch with at
  // least two fingers. In the fourth row they come after a one-finger touch and before the
  // two-finger one, so they do not count.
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
}  // namespace browser_test
