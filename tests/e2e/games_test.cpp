// Game projects and the game job queue through the binary: every method's
// refusals, repeat-safe job creation, the queue as a worker (tests/support/
// game_worker.hpp) works it, assets and builds, completion, the settling of
// staged files, and a worker or engine killed mid-job. The database is read
// with SQLite itself; digests are checked against b3sum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/browser_game.hpp"
#include "tests/support/chromium_worker.hpp"
#include "tests/support/core_process.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/web/cloud_service.hpp"

namespace games_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::CoreProcess;
using tarn_test::game_params;
using tarn_test::GameWorker;
using tarn_test::gdevelop_document;
using tarn_test::PINNED;
using tarn_test::TempDir;

// One message serves several refusals checked below: a stale base revision, a command id reused
// for something else, a lease that does not hold, and other content under a bound asset path.
const std::string CONFLICT = "The project changed. Reload the saved revision before applying this change.";

// The fill never changes, so the size alone decides the content: equal sizes give equal digests
// and different sizes different ones. The asset tests build on that.
std::string png(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}

// Each test drives one core over its own data directory. Requests go through the core, while
// `query`, `sql` and `game_dump` open the database file beside it, to see what was really stored
// or to set up states no request would produce.
class GamesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    start();
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  void start(std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::string>> env = {}) {
    // The new process is constructed before the assignment lets go of the old one. Whoever still
    // has a live core must end it first, as `restart` does, or two cores would have the same data
    // open.
    core_ = std::make_unique<CoreProcess>(tmp_ / "data", std::move(args), std::move(env));
  }
  // The same data on a new core that honours the test knobs in `env`.
  void restart(std::vector<std::pair<std::string, std::string>> env = {}) {
    core_.reset();
    start({tarn_test::KNOBS_PROFILE}, std::move(env));
  }

  json call(std::string_view method, json params) { return core_->call(method, std::move(params)); }
  // For calls that must succeed: a refusal is reported with its text and the inner value is
  // returned. The payload is sent even when null, because the record's reader refuses a body
  // without that field.
  json value(std::string_view method, json fields, json payload = nullptr) {
    json r = call(method, game_params(std::move(fields), std::move(payload)));
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump().substr(0, 400);
    return r["body"]["value"];
  }
  // The counterpart of `value`: success is the failure here, and the error object comes back for
  // its code and message to be compared.
  json refused(std::string_view method, json fields, json payload = nullptr) {
    json r = call(method, game_params(std::move(fields), std::move(payload)));
    EXPECT_EQ(r["ok"], false) << method << ": " << r.dump().substr(0, 400);
    return r["error"];
  }
  tarn_test::PlaytestWorker playtester() {
    return tarn_test::PlaytestWorker([this](std::string_view m, json p) { return call(m, std::move(p)); });
  }
  // A build job's build of the browser game at the project's head: its id.
  std::string browser_build(const std::string& project, std::int64_t head, const std::string& command,
                            bool hostile = false) {
    // The claim below takes whatever job is next, so nothing else may be waiting when this helper
    // is called.
    submit(project, head, command, {{"kind", "build"}});
    GameWorker w = worker();
    w.claim();
    // Matched by position with the files of `game_files`, so the two lists must keep the same
    // order.
    const char* media[] = {"text/html", "text/javascript", "image/png"};
    int i = 0;
    for (const auto& f : tarn_test::browser_game::game_files(hostile))
      EXPECT_EQ(w.upload(f.path, f.contents, media[i++])["ok"], true);
    json done = w.complete_build();
    EXPECT_EQ(done["body"]["value"]["state"], "SUCCEEDED") << done.dump().substr(0, 400);
    return done["body"]["value"]["result"].value("build_id", "");
  }
  json submit_playtest(const std::string& project, std::int64_t base, const std::string& command,
                       const json& script) {
    // Returns the whole response rather than the value, because some callers expect a refusal.
    return call("game.submit",
                game_params({{"project_id", project}, {"base_revision", base}, {"command_id", command}},
                            {{"kind", "playtest"}, {"task_id", "task_e2e"}, {"playtest", script}}));
  }
  // Saves revisions until the head is `head`.
  void save_until(const std::string& project, std::int64_t head) {
    // The head is read once and then advances by one with each completed save. Going from 1 to 7
    // runs six jobs, "save-1" to "save-6", each based on the revision the one before it made. A
    // project already at `head` is left alone.
    for (std::int64_t at =
             std::stoll(query("SELECT head_revision FROM game_projects WHERE id='" + project + "'"));
         at < head; ++at) {
      submit(project, at, "save-" + std::to_string(at), {{"kind", "save"}});
      GameWorker w = worker();
      w.claim();
      EXPECT_EQ(w.complete({{"ok", true},
                            {"snapshot", gdevelop_document()},
                            {"engine_revision", PINNED}})["body"]["value"]["state"],
                "SUCCEEDED");
    }
  }
  GameWorker worker() {
    // Each call goes through `core_` as it is at that moment, so a worker keeps its lease and
    // carries on after the core has been killed and started again.
    return GameWorker([this](std::string_view m, json p) { return call(m, std::move(p)); });
  }
  // A new project: the create job's answer.
  json create(const std::string& name, const std::string& command, json payload = {{"template", "arena"}}) {
    return value("game.create", {{"workspace_id", ws_}, {"name", name}, {"command_id", command}},
                 std::move(payload));
  }
  // A project whose create job the worker completed: its id, at revision 1.
  std::string saved_project(const std::string& name) {
    // The command id comes from the name, so names must be unique within a test. The project is at
    // revision 1 when this returns.
    return tarn_test::saved_game([this](std::string_view m, json p) { return call(m, std::move(p)); }, ws_,
                                 name, "create-" + name);
  }
  json submit(const std::string& project, std::int64_t base, const std::string& command, json payload) {
    return value("game.submit", {{"project_id", project}, {"base_revision", base}, {"command_id", command}},
                 std::move(payload));
  }

  fs::path db() const { return tmp_ / "data" / "tarn.db"; }
  // The first column of the first row, as text.
  std::string query(const std::string& statement) {
    // A connection of its own, used while the core has the same database open. The busy timeout
    // lets it wait up to five seconds for a lock instead of failing at once.
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_prepare_v2(h, statement.c_str(), -1, &st, nullptr), SQLITE_OK) << statement;
    // No row and a NULL column both come out as an empty string, so a test that must tell them
    // apart asks for a count or for "IS NULL".
    if (st && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  // Writes behind the core's back, for states that requests would not reach or would reach slowly:
  // a lease already over, a head that moved, thousands of asset rows.
  void sql(const std::string& statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << " in " << statement.substr(0, 200);
    sqlite3_free(message);
    sqlite3_close(h);
  }
  // Every row of every game table and of blobs, as SQLite's own dump writes them.
  std::string game_dump() {
    // Two dumps around a refused call must be equal, which shows that no row was added, changed or
    // dropped. The files in the blob folder are not covered, only their rows.
    std::string out;
    for (const char* table : {"game_projects", "game_revisions", "game_jobs", "game_job_events",
                              "game_assets", "game_builds", "game_releases", "blobs"})
      out += tarn_test::shell_output("sqlite3 " + db().string() + " '.dump " + table + "'");
    return out;
  }
  // The response to request `id`, sent by the caller, when it comes within
  // `limit` of `sent`; none otherwise.
  std::optional<json> answer_within(const std::string& id, std::chrono::steady_clock::time_point sent,
                                    std::chrono::milliseconds limit) {
    for (;;) {
      // Worked out afresh on every pass, so frames that do not match cannot stretch the total wait
      // beyond `limit`.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          sent + limit - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      auto frame = core_->client.read(left);
      if (!frame) return std::nullopt;
      // Other frames are read and dropped, including answers to other requests. A test should
      // therefore wait for one outstanding request at a time.
      if ((*frame)["kind"] == "response" && (*frame)["request_id"] == id) return frame;
    }
  }
  // The path of the blob of a project's saved revision.
  fs::path revision_blob(const std::string& project, std::int64_t revision) {
    // Blob files are named by their digest and sorted into folders by its first two characters.
    // Two revisions with the same document share one file, which matters to tests that damage it.
    const std::string digest = query("SELECT snapshot_digest FROM game_revisions WHERE project_id='" +
                                     project + "' AND revision=" + std::to_string(revision));
    return tmp_ / "data" / "blobs" / digest.substr(0, 2) / digest;
  }
  // The lease of a running job runs out now.
  void expire(const std::string& job_id) {
    // One millisecond after the epoch lies in the past on any clock. The row itself stays RUNNING
    // until a later claim recovers it.
    sql("UPDATE game_jobs SET lease_until_ms=1 WHERE id='" + job_id + "'");
  }

  TempDir tmp_{"tarn-e2e-games"};
  std::unique_ptr<CoreProcess> core_;
  std::string ws_;
};

TEST_F(GamesE2E, RefusalsAreTypedAndStoreNothing) {
  const std::string project = saved_project("first");
  // One character string used for a single purpose: a name of 161 characters must be turned down
  // with the same message as a name that was not given.
  const std::string big(161, 'n');
  struct Case {
    const char* method;
    json params;  // the whole params object
    const char* code;
    std::string message;  // a prefix of the message
  };
  // Several cases break two rules at once to pin which check comes first: a wrong template without
  // a command id is told about the template, and a bogus kind without a base revision is told
  // about the revision. Whoever reorders the checks changes these answers.
  const Case cases[] = {
      // The record's reader, before any game code runs.
      {"game.list", json::object(), "INVALID_REQUEST", "invalid game.list body: missing field `payload`"},
      {"game.list",
       {{"payload", nullptr}, {"job", 1}},
       "INVALID_REQUEST",
       "invalid game.list body: unknown field `job`"},
      {"game.get",
       {{"payload", nullptr}, {"project_id", project}, {"base_revision", -1}},
       "INVALID_REQUEST",
       "invalid game.get body: "},
      {"game.get",
       {{"payload", nullptr}, {"project_id", project}, {"base_revision", 4294967296}},
       "INVALID_REQUEST",
       "invalid game.get body: "},
      {"game.get",
       {{"payload", nullptr}, {"project_id", project}, {"base_revision", 1.0}},
       "INVALID_REQUEST",
       "invalid game.get body: "},
      {"game.events",
       {{"payload", nullptr}, {"project_id", project}, {"after_seq", "1"}},
       "INVALID_REQUEST",
       "invalid game.events body: "},
      // The "Choose ..." order of each method.
      {"game.get", game_params({}), "INVALID_REQUEST", "Choose a project."},
      {"game.get", game_params({{"project_id", "game_0000000000000000"}}), "NOT_FOUND",
       "Game project is unavailable."},
      {"game.get", game_params({{"project_id", project}, {"base_revision", 7}}), "NOT_FOUND",
       "Revision is unavailable."},
      {"game.create", game_params({{"name", "n"}, {"command_id", "c"}}, {{"template", "arena"}}),
       "INVALID_REQUEST", "Choose a workspace."},
      {"game.create", game_params({{"workspace_id", "ws_nothing"}, {"name", "n"}}), "NOT_FOUND",
       "unknown workspace"},
      {"game.create", game_params({{"workspace_id", ws_}, {"command_id", "c"}}, {{"template", "arena"}}),
       "INVALID_REQUEST", "Choose a game name."},
      {"game.create",
       game_params({{"workspace_id", ws_}, {"name", big}, {"command_id", "c"}}, {{"template", "arena"}}),
       "INVALID_REQUEST", "Choose a game name."},
      // Templates before the command id.
      {"game.create", game_params({{"workspace_id", ws_}, {"name", "n"}}, {{"template", "puzzle"}}),
       "INVALID_REQUEST", "Choose a starter or import a game."},
      {"game.create", game_params({{"workspace_id", ws_}, {"name", "n"}}, json::array({"arena"})),
       "INVALID_REQUEST", "Choose a starter or import a game."},
      {"game.create", game_params({{"workspace_id", ws_}, {"name", "n"}}, {{"template", "arena"}}),
       "INVALID_REQUEST", "Choose a command ID."},
      {"game.create",
       game_params({{"workspace_id", ws_}, {"name", "n"}, {"command_id", ""}}, {{"template", "arena"}}),
       "INVALID_REQUEST", "Choose a command ID."},
      {"game.submit", game_params({{"project_id", project}}, {{"kind", "bogus"}}), "INVALID_REQUEST",
       "Specify the saved revision."},
      {"game.submit",
       game_params({{"project_id", project}, {"base_revision", 1}, {"command_id", "s"}},
                   {{"kind", "create"}}),
       "INVALID_REQUEST", "Invalid game action."},
      {"game.submit",
       game_params({{"project_id", project}, {"base_revision", 1}, {"command_id", "s"}}, {{"kind", "bogus"}}),
       "INVALID_REQUEST", "Invalid game action."},
      {"game.submit", game_params({{"project_id", project}, {"base_revision", 1}}, {{"kind", "save"}}),
       "INVALID_REQUEST", "Choose a command ID."},
      {"game.submit",
       game_params({{"project_id", project}, {"base_revision", 0}, {"command_id", "s"}}, {{"kind", "save"}}),
       "COMMAND_CONFLICT", CONFLICT},
      {"game.submit",
       game_params({{"project_id", project}, {"base_revision", 1}, {"command_id", "s"}},
                   {{"kind", "playtest"}}),
       "INVALID_REQUEST", "Use typed playtest actions, never URLs, JavaScript or host paths."},
      // Retry rules: only a failed or cancelled job of the same base.
      {"game.submit",
       game_params({{"project_id", project}, {"base_revision", 1}, {"command_id", "s"}},
                   {{"kind", "retry"}, {"job_id", "gamejob_0"}}),
       "NOT_FOUND", "Job unavailable."},
      {"game.import.ready", game_params({}), "INVALID_REQUEST", "Choose an import job."},
      {"game.import.ready", game_params({{"job_id", "gamejob_0"}}), "NOT_FOUND", "Import unavailable."},
      {"game.jobs", game_params({}), "INVALID_REQUEST", "Choose a project."},
      {"game.events", game_params({{"project_id", "nope"}}), "NOT_FOUND", "Game project is unavailable."},
      {"game.heartbeat", game_params({{"lease_token", "l"}}), "INVALID_REQUEST", "Choose a job."},
      {"game.heartbeat", game_params({{"job_id", "j"}}), "INVALID_REQUEST", "Choose a lease."},
      {"game.cancel", game_params({}), "INVALID_REQUEST", "Choose a job."},
      {"game.cancel", game_params({{"job_id", "gamejob_0"}}), "NOT_FOUND", "Job unavailable."},
      {"game.complete", game_params({{"lease_token", "l"}}), "INVALID_REQUEST", "Choose a job."},
      {"game.complete", game_params({{"job_id", "j"}, {"lease_token", std::string(161, 'l')}}),
       "INVALID_REQUEST", "Choose a lease."},
      {"game.complete", game_params({{"job_id", "j"}, {"lease_token", "l"}}, {{"ok", true}}),
       "COMMAND_CONFLICT", CONFLICT},
      {"game.asset.put", game_params({}), "INVALID_REQUEST", "Choose a project."},
      {"game.asset.put",
       game_params({{"project_id", project}},
                   {{"path", "art/a.png"}, {"media_type", "image/png"}, {"data_base64", "iVBORw0KGgo="}}),
       "INVALID_REQUEST", "Invalid asset path or size."},
      {"game.asset.put",
       game_params({{"project_id", project}},
                   {{"path", "assets/a.png"}, {"media_type", "image/png"}, {"data_base64", "iVBORw0KGgo"}}),
       "INVALID_REQUEST", "Invalid asset encoding."},
      {"game.asset.put",
       game_params({{"project_id", project}},
                   {{"path", "assets/a.png"}, {"media_type", "image/png"}, {"data_base64", ""}}),
       "INVALID_REQUEST", "Invalid asset content."},
      {"game.asset.put",
       game_params({{"project_id", project}}, {{"path", "assets/a.png"},
                                               {"media_type", "image/png"},
                                               {"data_base64", "iVBORw0KGgo="},
                                               {"license", std::string(1001, 'l')}}),
       "INVALID_REQUEST", "Asset attribution is too long."},
      {"game.asset.read", game_params({{"project_id", project}}, {{"digest", std::string(64, 'a')}}),
       "NOT_FOUND", "Asset unavailable."},
      {"game.release", game_params({{"project_id", project}}, {{"visibility", "public"}, {"build_id", "b"}}),
       "INVALID_REQUEST", "Public publishing is not configured. Export a ZIP or create a local release."},
      {"game.release",
       game_params({{"project_id", project}}, {{"visibility", "local"}, {"build_id", "build_0"}}),
       "NOT_FOUND", "Build unavailable."},
      {"game.build", game_params({}), "INVALID_REQUEST", "Choose a project."},
  };
  // Taken after the saved project exists, so any row written by a refused call would make the
  // final comparison differ.
  const std::string before = game_dump();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params.dump().substr(0, 160));
    json r = call(k.method, k.params);
    ASSERT_EQ(r["ok"], false) << r.dump().substr(0, 300);
    EXPECT_EQ(r["error"]["code"], k.code);
    EXPECT_EQ(r["error"]["retry_class"], "NEVER");
    // Only the beginning is compared, because the tail of some messages comes from the record's
    // reader and is not fixed here.
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(k.message)) << r["error"]["message"];
  }
  EXPECT_EQ(game_dump(), before);
  // A build id of nothing is no build, not an error.
  EXPECT_EQ(value("game.build", {{"project_id", project}}, {{"build_id", "build_0"}}), nullptr);
}

TEST_F(GamesE2E, ListGetAndHistoryOfSavedRevisions) {
  // Even an empty list names the engine revision.
  EXPECT_EQ(value("game.list", {}), (json{{"projects", json::array()}, {"engine_revision", PINNED}}));
  json job = create("Runner", "c1", {{"template", "runner"}});
  EXPECT_EQ(job["state"], "QUEUED");
  EXPECT_EQ(job["base_revision"], 0);
  // Until its create job is completed a project has no document: revision 0, a null snapshot and
  // an empty history.
  json fresh = value("game.get", {{"project_id", job["project_id"]}});
  EXPECT_EQ(fresh["snapshot"], nullptr);
  EXPECT_EQ(fresh["loaded_revision"], 0);
  EXPECT_EQ(fresh["history"], json::array());
  EXPECT_EQ(fresh["assets"], json::array());
  EXPECT_EQ(fresh["engine_revision"], PINNED);
  EXPECT_EQ(fresh["name"], "Runner");
  EXPECT_EQ(fresh["workspace_id"], ws_);

  GameWorker w = worker();
  json claimed = w.claim();
  EXPECT_EQ(claimed["name"], "Runner");
  EXPECT_EQ(claimed["snapshot"], nullptr);
  EXPECT_EQ(claimed["request"], (json{{"template", "runner"}}));
  // The count a claim shows is that of the claims before it, so a first claim shows 0.
  EXPECT_EQ(claimed["attempts"], 0);
  const json doc = gdevelop_document();
  // "note" is no field the completion knows. The answer below must still carry it, while the
  // document is left out and the new revision number is added.
  json done = w.complete(
      {{"ok", true}, {"snapshot", doc}, {"engine_revision", PINNED}, {"summary", "First"}, {"note", 7}});
  EXPECT_EQ(done["body"]["value"], (json{{"state", "SUCCEEDED"},
                                         {"result",
                                          {{"ok", true},
                                           {"engine_revision", PINNED},
                                           {"summary", "First"},
                                           {"note", 7},
                                           {"revision", 1}}}}));
  json saved = value("game.get", {{"project_id", job["project_id"]}});
  EXPECT_EQ(saved["revision"], 1);
  EXPECT_EQ(saved["snapshot"], doc);
  ASSERT_EQ(saved["history"].size(), 1u);
  // A history entry is an array: position 1 holds the summary and position 2 the author.
  EXPECT_EQ(saved["history"][0][1], "First");
  EXPECT_EQ(saved["history"][0][2], "agent");
  // The revision's blob is the document's compact text, by its BLAKE3 digest.
  const std::string digest = query("SELECT snapshot_digest FROM game_revisions");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum reads it. No newline is written, as the digest covers the document's text
  // alone.
  std::ofstream(tmp_ / "doc.json") << doc.dump();
  EXPECT_EQ(tarn_test::shell_output("b3sum --no-names " + (tmp_ / "doc.json").string()), digest + "\n");
  EXPECT_EQ(value("game.list", {})["projects"][0]["revision"], 1);

  // A save job, then a retry of it once it failed: a new job with its request.
  json save = submit(job["project_id"], 1, "s1", {{"kind", "save"}, {"snapshot", doc}});
  w.claim();
  EXPECT_EQ(w.complete({{"ok", false}, {"message", "no"}})["body"]["value"]["state"], "FAILED");
  // The retry names the failed job but brings a command id of its own, since a used id would
  // answer with, or conflict with, the job it already names.
  json retried = submit(job["project_id"], 1, "s2", {{"kind", "retry"}, {"job_id", save["id"]}});
  EXPECT_NE(retried["id"], save["id"]);
  json jobs = value("game.jobs", {{"project_id", job["project_id"]}})["jobs"];
  // Create, save and retry, newest first. The retry is listed as a "save", because it takes over
  // the request of the job it repeats.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]["kind"], "save");
  // The job list leaves the document out.
  EXPECT_EQ(jobs[0]["request"], (json{{"kind", "save"}}));
  // A retry of a job that did not fail, or of another base, is a conflict.
  json e =
      refused("game.submit", {{"project_id", job["project_id"]}, {"base_revision", 1}, {"command_id", "s3"}},
              {{"kind", "retry"}, {"job_id", job["id"]}});
  // The create job breaks both conditions: it succeeded, and its base was revision 0 while this
  // request names 1.
  EXPECT_EQ(e["message"], CONFLICT);
}

TEST_F(GamesE2E, RepeatedCommandsAnswerTheFirstJob) {
  json first = create("Arena", "same");
  json again = create("Arena", "same");
  EXPECT_EQ(again["id"], first["id"]);
  // The whole answer is compared, not just the id, so a caller that lost the first answer gets
  // exactly the same one by asking again.
  EXPECT_EQ(again, first) << "a repeat answers as the first did";
  // The id is known, but the name differs from the first request, so this is a clash and not a
  // repeat.
  json other = refused("game.create", {{"workspace_id", ws_}, {"name", "Renamed"}, {"command_id", "same"}},
                       {{"template", "arena"}});
  EXPECT_EQ(other["code"], "COMMAND_CONFLICT");
  EXPECT_EQ(other["message"], CONFLICT);
  // Payload keys in another order are the same request.
  json a = create("Keys", "keys", {{"template", "arena"}, {"b", 1}, {"a", 2}});
  json b = create("Keys", "keys", json::parse(R"({"a":2,"template":"arena","b":1})"));
  EXPECT_EQ(a["id"], b["id"]);
  // A command id names one job of this owner across both methods.
  json submitted = refused(
      "game.submit", {{"project_id", first["project_id"]}, {"base_revision", 0}, {"command_id", "same"}},
      {{"kind", "validate"}});
  // The submission reuses the id of the create job. It is refused instead of being answered with a
  // job of another kind.
  EXPECT_EQ(submitted["message"], CONFLICT);

  // Two creates racing under one command id: one project.
  const json params =
      game_params({{"workspace_id", ws_}, {"name", "Race"}, {"command_id", "race"}}, {{"template", "arena"}});
  // Both requests are sent before either answer is read, so the core has the two in hand together.
  core_->client.send(tarn_test::request("race-1", "game.create", params));
  core_->client.send(tarn_test::request("race-2", "game.create", params));
  json answers[2];
  // The counter moves only on responses, so events that arrive in between are skipped. The answers
  // may come in either order and are sorted by request id.
  for (int got = 0; got < 2;) {
    auto frame = core_->client.read();
    ASSERT_TRUE(frame);
    if ((*frame)["kind"] != "response") continue;
    answers[(*frame)["request_id"] == "race-1" ? 0 : 1] = *frame;
    ++got;
  }
  EXPECT_EQ(answers[0]["ok"], true) << answers[0].dump();
  EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();
  EXPECT_EQ(answers[0]["body"]["value"]["id"], answers[1]["body"]["value"]["id"]);
  // Equal ids alone would not exclude a second project left behind, so the rows are counted too.
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_projects WHERE name='Race'"), "1");
}

// A repeat answers as the first did however large its request: one within
// a few bytes of the frame still learns the job it made.
TEST_F(GamesE2E, ARepeatNearTheFrameAnswersAsTheFirst) {
  // 4 MiB, the size the requests of this test are measured against.
  constexpr std::size_t FRAME = 4194304;
  const std::string project = saved_project("Near");
  struct Case {
    const char* method;
    json fields;
    json payload;
  };
  const Case cases[] = {
      {"game.create",
       {{"workspace_id", ws_}, {"name", "Near the frame"}, {"command_id", "near-create"}},
       {{"template", "arena"}}},
      {"game.submit",
       {{"project_id", project}, {"base_revision", 1}, {"command_id", "near-submit"}},
       {{"kind", "validate"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    json params = game_params(c.fields, c.payload);
    // The key is added with an empty value first, so that its name and quotes are already counted
    // when the bare size is measured.
    params["payload"]["filler"] = "";
    // Request ids of the calls below are at most this long.
    const std::size_t bare = tarn_test::request("r1000", c.method, params).dump().size();
    // Each 'f' adds one byte, so the whole request comes to 4,194,304 - 40 = 4,194,264 bytes, or a
    // little less when its id is shorter than the one measured with.
    params["payload"]["filler"] = std::string(FRAME - 40 - bare, 'f');
    const json first = call(c.method, params);
    ASSERT_EQ(first["ok"], true) << first.dump().substr(0, 300);
    const json again = call(c.method, params);
    ASSERT_EQ(again["ok"], true) << again.dump().substr(0, 300);
    // The first answer does not depend on the request being sent back, and neither may the repeat:
    // an answer that carried the filler again could outgrow the frame.
    EXPECT_EQ(again["body"]["value"], first["body"]["value"]);
  }
}

TEST_F(GamesE2E, QueueRunsOneJobPerProjectAndRecoversVanishedWorkers) {
  // An empty queue is answered with null and is not an error.
  EXPECT_EQ(worker().claim(), nullptr);
  json a = create("P1", "a");
  // Based on revision 0, since P1 is never completed. It belongs to the same project as A, which
  // is what keeps it waiting.
  json b = submit(a["project_id"], 0, "b", {{"kind", "validate"}});
  json c = create("P2", "c");
  GameWorker wa = worker(), wc = worker(), none = worker();
  // The oldest job goes first. B is older than C, yet the second claim passes over it because A is
  // running in its project.
  EXPECT_EQ(wa.claim()["id"], a["id"]);
  EXPECT_EQ(wc.claim()["id"], c["id"]);
  EXPECT_EQ(none.claim(), nullptr) << "B waits for A";

  // A's worker vanishes: its lease runs out and the next claim queues it again
  // and hands it straight out, its attempt count before this claim showing.
  wa.vanish();
  expire(a["id"]);
  GameWorker again = worker();
  // One claim does the recovery and the hand-out: the expired job is queued again, keeps its place
  // ahead of B and goes to this worker.
  json reclaimed = again.claim();
  EXPECT_EQ(reclaimed["id"], a["id"]);
  EXPECT_EQ(reclaimed["attempts"], 1);
  // The note about the stopped worker stays on the job and is visible to the worker that takes it
  // over.
  EXPECT_EQ(reclaimed["result"], (json{{"message", "The worker stopped. The saved project is intact."}}));
  EXPECT_EQ(
      query("SELECT COUNT(*) FROM game_job_events WHERE summary='Worker recovery; saved revisions retained'"),
      "1");
  // Its second lease runs out too: it fails, and B comes next.
  expire(a["id"]);
  // A job is not retried without end. After the second lost lease the same claim marks it FAILED,
  // and that frees the project for B.
  EXPECT_EQ(worker().claim()["id"], b["id"]);
  EXPECT_EQ(query("SELECT state FROM game_jobs WHERE id='" + a["id"].get<std::string>() + "'"), "FAILED");

  // Cancelling a running job: the next heartbeat says stop, the lease runs
  // out, and recovery ends it cancelled.
  EXPECT_TRUE(wc.heartbeat());
  // A worker still holds the lease, so the job cannot end at once. It becomes CANCELLING and the
  // worker learns of it from its heartbeat.
  EXPECT_EQ(value("game.cancel", {{"job_id", c["id"]}}), (json{{"state", "CANCELLING"}}));
  EXPECT_FALSE(wc.heartbeat());
  expire(c["id"]);
  // Nothing is left to hand out: C is ended by this very claim, A has failed and B is running.
  EXPECT_EQ(worker().claim(), nullptr);
  EXPECT_EQ(query("SELECT state FROM game_jobs WHERE id='" + c["id"].get<std::string>() + "'"), "CANCELLED");

  // Cancel per state: queued ends at once, a finished job stays, and each call leaves an event.
  json queued = submit(c["project_id"], 0, "q", {{"kind", "validate"}});
  // Nobody holds a queued job, so it is CANCELLED at once. The second call changes no state but is
  // recorded as well, hence the two events counted below.
  EXPECT_EQ(value("game.cancel", {{"job_id", queued["id"]}}), (json{{"state", "CANCELLED"}}));
  EXPECT_EQ(value("game.cancel", {{"job_id", queued["id"]}}), (json{{"state", "CANCELLED"}}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_job_events WHERE job_id='" + queued["id"].get<std::string>() +
                  "' AND summary='Cancellation requested'"),
            "2");
  // A finished job keeps its state, and the call still leaves an event.
  const std::string done = saved_project("Done");
  // The project has just the one create job, so the query needs no further condition.
  const std::string succeeded = query("SELECT id FROM game_jobs WHERE project_id='" + done + "'");
  ASSERT_FALSE(succeeded.empty());
  EXPECT_EQ(value("game.cancel", {{"job_id", succeeded}}), (json{{"state", "SUCCEEDED"}}));
  // `query` returns the first row, so sorting by descending `seq` yields the newest event, the one
  // left by the cancel.
  EXPECT_EQ(query("SELECT state FROM game_job_events WHERE job_id='" + succeeded + "' ORDER BY seq DESC"),
            "SUCCEEDED");
}

TEST_F(GamesE2E, AnImportWaitsForItsResources) {
  // The document names two resource files that the project does not have yet. They are what the
  // import waits for.
  const json snapshot = gdevelop_document(
      {{"resources", {{"resources", {{{"file", "assets/hero.png"}}, {{"file", "assets/song.ogg"}}}}}}});
  json job = create("Imported", "imp", {{"template", "import"}, {"snapshot", snapshot}});
  // A job in this state is not offered to workers, as the next claim shows. It enters the queue
  // only through `game.import.ready`.
  EXPECT_EQ(job["state"], "IMPORTING");
  EXPECT_EQ(worker().claim(), nullptr);
  const std::string project = job["project_id"];
  EXPECT_EQ(refused("game.import.ready", {{"job_id", job["id"]}})["message"],
            "Import every resource before preparing the project.");
  value("game.asset.put", {{"project_id", project}},
        {{"path", "assets/hero.png"},
         {"media_type", "image/png"},
         {"data_base64", tarn_engine::util::encode_base64(png(64))}});
  // One of the two files is there now, and that is not enough.
  EXPECT_EQ(refused("game.import.ready", {{"job_id", job["id"]}})["message"],
            "Import every resource before preparing the project.");
  // The explicit length is needed for the two NUL bytes: a plain C string would end after "OggS".
  value("game.asset.put", {{"project_id", project}},
        {{"path", "assets/song.ogg"},
         {"media_type", "audio/ogg"},
         {"data_base64", tarn_engine::util::encode_base64(std::string("OggS\0\0", 6))}});
  json ready = value("game.import.ready", {{"job_id", job["id"]}});
  EXPECT_EQ(ready["state"], "QUEUED");
  // The answer leaves the document out although the job keeps it, as the worker's claim further
  // down shows.
  EXPECT_FALSE(ready["request"].contains("snapshot"));
  // Repeated: nothing more is written.
  const std::string events = query("SELECT COUNT(*) FROM game_job_events");
  // The job is already queued. A repeated call reports that state and adds no event.
  EXPECT_EQ(value("game.import.ready", {{"job_id", job["id"]}})["state"], "QUEUED");
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_job_events"), events);
  // The worker gets the whole document.
  EXPECT_EQ(worker().claim()["request"]["snapshot"], snapshot);
  // Only an imported game's create job is released this way.
  json plain = create("Plain", "plain");
  EXPECT_EQ(refused("game.import.ready", {{"job_id", plain["id"]}})["message"],
            "Choose an imported project.");
  json submitted = submit(project, 0, "v", {{"kind", "validate"}});
  // The project was imported, but this job is a validation and not its create job. The message
  // differs from the one for a project that was never imported.
  EXPECT_EQ(refused("game.import.ready", {{"job_id", submitted["id"]}})["message"], "Import unavailable.");
  // A cancelled import is released again once its files are there, into an empty project only.
  json second = create("Second", "imp2", {{"template", "import"}, {"snapshot", gdevelop_document()}});
  // This document names no resources, so the job can be released straight away even after the
  // cancel.
  EXPECT_EQ(value("game.cancel", {{"job_id", second["id"]}})["state"], "CANCELLED");
  EXPECT_EQ(value("game.import.ready", {{"job_id", second["id"]}})["state"], "QUEUED");
  value("game.cancel", {{"job_id", second["id"]}});
  // Moves the head by hand, as if the project had gained a revision. Releasing the old import now
  // would write over saved work, so it is refused.
  sql("UPDATE game_projects SET head_revision=1 WHERE id='" + second["project_id"].get<std::string>() + "'");
  EXPECT_EQ(refused("game.import.ready", {{"job_id", second["id"]}})["message"], CONFLICT);
}

TEST_F(GamesE2E, EventsArePagedByTwoHundred) {
  json job = create("Paged", "paged");
  const std::string project = job["project_id"];
  // 1 creation event + 204 cancellations.
  for (int i = 0; i < 204; ++i) value("game.cancel", {{"job_id", job["id"]}});
  json first = value("game.events", {{"project_id", project}})["events"];
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first[0]["summary"], "Preparing a GDevelop project");
  // `after_seq` is exclusive: passing the last number seen continues with the next event, without
  // a repeat and without a gap.
  json rest = value("game.events", {{"project_id", project}, {"after_seq", first.back()["seq"]}})["events"];
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.back()["state"], "CANCELLED");
  // Asking after the last event gives an empty list, so a caller can poll with the number it
  // already has.
  EXPECT_EQ(value("game.events", {{"project_id", project}, {"after_seq", rest.back()["seq"]}})["events"],
            json::array());
}

TEST_F(GamesE2E, AssetsKeepTheirContentAndTheirLimits) {
  const std::string project = saved_project("Assets");
  const std::string other = saved_project("Other");
  // Returns the whole response, as the calls below mix accepted and refused files.
  auto put = [&](const std::string& in, const std::string& path, const std::string& media,
                 const std::string& bytes) {
    return call("game.asset.put", game_params({{"project_id", in}},
                                              {{"path", path},
                                               {"media_type", media},
                                               {"data_base64", tarn_engine::util::encode_base64(bytes)}}));
  };
  // Exactly 2 MiB, the largest file accepted. The next one is a single byte longer.
  json max = put(project, "assets/big.png", "image/png", png(2097152));
  ASSERT_EQ(max["ok"], true) << max.dump().substr(0, 300);
  EXPECT_EQ(max["body"]["value"]["size"], 2097152);
  EXPECT_EQ(put(project, "assets/bigger.png", "image/png", png(2097153))["error"]["message"],
            "Invalid asset content.");
  // The same file twice is one row; other content under the path is a conflict.
  json icon = put(project, "assets/ui/the icon.png", "image/png", png(100));
  EXPECT_EQ(put(project, "assets/ui/the icon.png", "image/png", png(100))["body"], icon["body"]);
  // A path stays bound to its first content. New bytes need a new path, so whatever refers to an
  // asset by its path keeps meaning the same file.
  EXPECT_EQ(put(project, "assets/ui/the icon.png", "image/png", png(101))["error"]["message"], CONFLICT);
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_assets WHERE path='assets/ui/the icon.png'"), "1");

  // Read in chunks of 256 KiB.
  const std::string digest =
      put(project, "assets/level.png", "image/png", png(600000))["body"]["value"]["digest"];
  std::string whole;
  std::vector<std::uint64_t> offsets;
  // Follows `next_offset` until `done`. The 600,000 bytes come as two chunks of 262,144 and one of
  // 75,712, starting at 0, 262,144 and 524,288.
  for (std::uint64_t offset = 0;;) {
    offsets.push_back(offset);
    json chunk =
        value("game.asset.read", {{"project_id", project}}, {{"digest", digest}, {"offset", offset}});
    whole += *tarn_engine::util::decode_base64(chunk["data_base64"].get<std::string>());
    EXPECT_EQ(chunk["size"], 600000);
    offset = chunk["next_offset"];
    if (chunk["done"] == true) {
      EXPECT_EQ(offset, 600000u);
      break;
    }
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 262144, 524288}));
  EXPECT_EQ(whole, png(600000));
  // Reading exactly at the end is allowed and gives an empty last chunk, which suits a caller that
  // asks once too often. One byte further is an error.
  json end = value("game.asset.read", {{"project_id", project}}, {{"digest", digest}, {"offset", 600000}});
  EXPECT_EQ(end["data_base64"], "");
  EXPECT_EQ(end["done"], true);
  EXPECT_EQ(refused("game.asset.read", {{"project_id", project}},
                    {{"digest", digest}, {"offset", 600001}})["message"],
            "Invalid asset offset.");
  // Content of another project is not read through this one.
  EXPECT_EQ(refused("game.asset.read", {{"project_id", other}}, {{"digest", digest}})["message"],
            "Asset unavailable.");
  json listed = value("game.get", {{"project_id", project}})["assets"];
  // big.png, the icon and level.png. The refused files and the repeated icon left no rows.
  EXPECT_EQ(listed.size(), 3u);

  // Quotas: 5000 "assets/" rows, then 256 MiB of distinct content.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4997) INSERT INTO game_assets "
      "SELECT '" +
      project + "','assets/f'||i||'.png','" + digest + "','image/png',600000,'p','l',0 FROM n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_assets WHERE project_id='" + project + "'"), "5000");
  EXPECT_EQ(put(project, "assets/one-more.png", "image/png", png(10))["error"]["message"],
            "This project exceeds its asset storage limit.");
  // At the full count a repeated file still succeeds, because it finds its own row and adds none.
  EXPECT_EQ(put(project, "assets/ui/the icon.png", "image/png", png(100))["ok"], true);
  sql("DELETE FROM game_assets WHERE path LIKE 'assets/f%'");
  // Sized so that the remaining room is exactly 10 bytes: 265,738,194 here plus 2,097,152, 100 and
  // 600,000 comes to 268,435,446 of 268,435,456. The made-up digest counts as content of its own.
  sql("INSERT INTO game_assets VALUES('" + project + "','assets/huge.png','" + std::string(64, 'f') +
      "','image/png'," + std::to_string(268435456 - 2097152 - 100 - 600000 - 10) + ",'p','l',0)");
  EXPECT_EQ(put(project, "assets/ten.png", "image/png", png(10))["ok"], true) << "exactly 256 MiB";
  // The project is full after ten.png, so the first new content is refused, however small it is.
  EXPECT_EQ(put(project, "assets/eleven.png", "image/png", png(11))["error"]["message"],
            "This project exceeds its asset storage limit.");
  // Content the project already holds costs nothing.
  EXPECT_EQ(put(project, "assets/ten-again.png", "image/png", png(10))["ok"], true);
}

TEST_F(GamesE2E, BuildFilesNeedTheCurrentLease) {
  const std::string project = saved_project("Builds");
  submit(project, 1, "b1", {{"kind", "build"}});
  GameWorker w = worker();
  w.claim();
  // Build files go under "builds/", then the job, then the lease, then the file's own path. The
  // helper lets a test put a wrong value in one of these places while the rest stays valid.
  auto staged = [&](const std::string& job, const std::string& lease, const std::string& rest) {
    return call("game.asset.put",
                game_params({{"project_id", project}}, {{"path", "builds/" + job + "/" + lease + "/" + rest},
                                                        {"media_type", "text/html"},
                                                        {"data_base64", "PGgxPg=="}}));
  };
  // The valid upload comes first. It shows that the refusals after it are due to the one part each
  // of them changes.
  EXPECT_EQ(staged(w.job_id(), w.lease(), "index.html")["ok"], true);
  EXPECT_EQ(staged(w.job_id(), "lease_0000000000000000", "index.html")["error"]["message"], CONFLICT);
  EXPECT_EQ(staged("gamejob_0000000000000000", w.lease(), "index.html")["error"]["message"], CONFLICT);
  // Right job and right lease, but no file name after them.
  EXPECT_EQ(call("game.asset.put",
                 game_params({{"project_id", project}}, {{"path", "builds/" + w.job_id() + "/" + w.lease()},
                                                         {"media_type", "text/html"},
                                                         {"data_base64", "PGgxPg=="}}))["error"]["message"],
            CONFLICT)
      << "three segments";
  // The lease itself has not run out. Asking the job to stop is enough to end its uploads.
  value("game.cancel", {{"job_id", w.job_id()}});
  EXPECT_EQ(staged(w.job_id(), w.lease(), "late.js")["error"]["message"], CONFLICT) << "cancelling";
  // Puts the job back to RUNNING, so that the expired lease is the only reason left for the next
  // refusal.
  sql("UPDATE game_jobs SET state='RUNNING' WHERE id='" + w.job_id() + "'");
  expire(w.job_id());
  EXPECT_EQ(staged(w.job_id(), w.lease(), "late.js")["error"]["message"], CONFLICT) << "expired";
}

TEST_F(GamesE2E, HostileUploadsAreRefusedAndTheLeaseHolds) {
  const std::string project = saved_project("Hostile");
  submit(project, 1, "build", {{"kind", "build"}});
  GameWorker w = worker();
  // The claim is kept through all the refusals below, and at the end the same lease must still
  // complete the build.
  w.claim();
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><path d="M0 0h4v4z"/></svg>)";
  // Binds both the default namespace and the prefix "s" to SVG, so `<s:script>` means the same
  // element as `<script>`. A check that compares written names without resolving prefixes would
  // let it through.
  const auto svg_with = [](const std::string& inside) {
    return R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:s="http://www.w3.org/2000/svg">)" + inside +
           "</svg>";
  };
  tarn_test::shell_output("convert -size 4x4 xc:red " + (tmp_ / "red.jpg").string());
  std::ifstream jf(tmp_ / "red.jpg", std::ios::binary);
  // Real JPEG bytes, sent below as "image/png": the content must match the declared type, not
  // merely be an image.
  const std::string jpeg((std::istreambuf_iterator<char>(jf)), std::istreambuf_iterator<char>());
  ASSERT_GT(jpeg.size(), 3u);
  struct Case {
    std::string path, media, bytes, message;
  };
  // Content cases use a valid path and path cases use valid bytes, so the message tells which
  // check answered. The raw strings carry the delimiter "s" because their text contains `)"`,
  // which would end a plain raw string early.
  const Case cases[] = {
      {"assets/x.svg", "image/svg+xml", R"s(<svg><script>alert(1)</script></svg>)s",
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml", R"s(<svg onload="alert(1)"></svg>)s", "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml", R"s(<svg><use href="#a"/></svg>)s", "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml", R"s(<svg><rect style="fill:url(#g)"/></svg>)s",
       "Invalid asset content."},
      // The same under a prefix of the SVG namespace, which a browser runs alike.
      {"assets/x.svg", "image/svg+xml", svg_with(R"s(<s:script>alert(1)</s:script>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml",
       svg_with(R"s(<s:style>@import "http://127.0.0.1:9/x.css";</s:style>)s"), "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml",
       svg_with(R"s(<s:foreignObject width="9" height="9"><p>hi</p></s:foreignObject>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml",
       svg_with(R"s(<a><s:animate attributeName="href" to="jav&#x61;script:alert(1)"/></a>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml",
       R"s(<!DOCTYPE svg [<!ENTITY e "<script>alert(1)</script>">]><svg>&e;</svg>)s",
       "Invalid asset content."},
      // CSS spelled with escapes or split by a comment, an HTML script, a
      // motion animation, a handler and a link under prefixes, a stylesheet
      // instruction.
      {"assets/x.svg", "image/svg+xml", svg_with(R"s(<s:style>@\69mport "x.css";</s:style>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml", svg_with(R"s(<s:style>@imp<!---->ort "x.css";</s:style>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml",
       svg_with(R"s(<s:rect width="4" height="4" style="fill:u\72l(http://127.0.0.1:9/x.svg#g)"/>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml",
       svg_with(R"s(<h:script xmlns:h="http://www.w3.org/1999/xhtml">alert(1)</h:script>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml", svg_with(R"s(<s:animateMotion dur="1s" path="M0 0h9"/>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml", svg_with(R"s(<s:rect s:onclick="alert(1)"/>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml",
       svg_with(R"s(<s:image xmlns:l="http://www.w3.org/1999/xlink" l:href="http://127.0.0.1:9/x.png"/>)s"),
       "Invalid asset content."},
      {"assets/x.svg", "image/svg+xml",
       R"s(<?xml-stylesheet type="text/css" href="http://127.0.0.1:9/x.css"?>)s" + svg_with(""),
       "Invalid asset content."},
      {"assets/x.png", "image/png", jpeg, "Invalid asset content."},
      {"assets/x.png", "IMAGE/PNG", png(20), "Invalid asset content."},
      {"assets/../x.png", "image/png", png(20), "Invalid asset path or size."},
      {"assets/.hidden.png", "image/png", png(20), "Invalid asset path or size."},
      {"assets//x.png", "image/png", png(20), "Invalid asset path or size."},
      {"assets/caf\u00e9.png", "image/png", png(20), "Invalid asset path or size."},
      {"assets\\x.png", "image/png", png(20), "Invalid asset path or size."},
  };
  const std::string before = game_dump();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " " + k.bytes.substr(0, 40));
    json r = call(
        "game.asset.put",
        game_params({{"project_id", project}}, {{"path", k.path},
                                                {"media_type", k.media},
                                                {"data_base64", tarn_engine::util::encode_base64(k.bytes)}}));
    EXPECT_EQ(r["error"]["message"], k.message) << r.dump().substr(0, 300);
  }
  // A manifest naming a file outside the build, or one never stored.
  EXPECT_EQ(w.upload("index.html", "<h1>hi</h1>", "text/html")["ok"], true);
  const std::string before_manifests = game_dump();
  // The digest is stored and correct, and only the path climbs out of the build.
  json outside = w.complete(
      {{"ok", true}, {"manifest", {{{"path", "../index.html"}, {"digest", w.manifest()[0]["digest"]}}}}});
  EXPECT_EQ(outside["error"]["message"], "Invalid build manifest.");
  // The second entry has an acceptable path, but nothing was ever staged for it. That is
  // NOT_FOUND, unlike the malformed manifest before it.
  json unstored =
      w.complete({{"ok", true},
                  {"manifest", {w.manifest()[0], {{"path", "game.js"}, {"digest", std::string(64, '0')}}}}});
  EXPECT_EQ(unstored["error"]["message"], "Build content was not stored.");
  EXPECT_EQ(unstored["error"]["code"], "NOT_FOUND");
  // A refused completion changes neither the job nor its staged files, so the worker may send a
  // better one.
  EXPECT_EQ(game_dump(), before_manifests);
  EXPECT_TRUE(w.heartbeat()) << "the lease holds";
  // Accepted: a plain SVG.
  json plain = call("game.asset.put", game_params({{"project_id", project}},
                                                  {{"path", "assets/plain.svg"},
                                                   {"media_type", "image/svg+xml"},
                                                   {"data_base64", tarn_engine::util::encode_base64(svg)}}));
  EXPECT_EQ(plain["ok"], true) << plain.dump();
  // A drawing tool's file: declaration, comment, prefixed elements, a title.
  const std::string drawn = R"(<?xml version="1.0" encoding="UTF-8"?><!-- drawn -->)" +
                            svg_with(R"(<s:title>A &amp; B</s:title><s:g><s:rect width="4" height="4" )"
                                     R"(fill="#c00"/></s:g>)");
  json tool = call("game.asset.put", game_params({{"project_id", project}},
                                                 {{"path", "assets/drawn.svg"},
                                                  {"media_type", "image/svg+xml"},
                                                  {"data_base64", tarn_engine::util::encode_base64(drawn)}}));
  EXPECT_EQ(tool["ok"], true) << tool.dump();
  // Completes with the real manifest under the lease taken at the start.
  EXPECT_EQ(w.complete_build()["body"]["value"]["state"], "SUCCEEDED");
  (void)before;
}

TEST_F(GamesE2E, RealMediaFilesPassTheContentCheck) {
  const std::string project = saved_project("Media");
  const fs::path dir = tmp_ / "media";
  fs::create_directories(dir);
  const std::string d = dir.string();
  // The commands are chained with `&&`, so a tool that is not installed leaves its file out. The
  // non-empty check in the loop then reports it by name.
  tarn_test::shell_output("cd " + d +
                          " && convert -size 8x8 xc:blue a.png && convert -size 8x8 xc:blue a.jpg && convert "
                          "-size 8x8 xc:blue a.gif && cwebp -quiet a.png -o a.webp");
  tarn_test::shell_output(
      "cd " + d +
      " && ffmpeg -loglevel quiet -f lavfi -i sine=d=0.1 a.wav && ffmpeg -loglevel quiet -f lavfi -i "
      "sine=d=0.1 -c:a libvorbis a.ogg && ffmpeg -loglevel quiet -f lavfi -i sine=d=0.1 a.mp3");
  tarn_test::shell_output(
      "cd " + d +
      " && cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf a.ttf && woff2_compress a.ttf >/dev/null 2>&1");
  struct File {
    const char* name;
    const char* media;
  };
  // One real file for each media type, made by common tools, since the short made-up headers used
  // elsewhere would not show that genuine files get through.
  const File files[] = {{"a.png", "image/png"},   {"a.jpg", "image/jpeg"}, {"a.gif", "image/gif"},
                        {"a.webp", "image/webp"}, {"a.wav", "audio/wav"},  {"a.ogg", "audio/ogg"},
                        {"a.mp3", "audio/mpeg"},  {"a.ttf", "font/ttf"},   {"a.woff2", "font/woff2"}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    std::ifstream in(dir / f.name, std::ios::binary);
    // Read in binary from end to end, because these bytes are both uploaded and compared by
    // digest.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << "tool missing? run scripts/setup";
    json r = call("game.asset.put", game_params({{"project_id", project}},
                                                {{"path", std::string("assets/") + f.name},
                                                 {"media_type", f.media},
                                                 {"data_base64", tarn_engine::util::encode_base64(bytes)}}));
    EXPECT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    // The digest is the file's BLAKE3.
    EXPECT_EQ(r["body"]["value"]["digest"].get<std::string>() + "\n",
              tarn_test::shell_output("b3sum --no-names " + (dir / f.name).string()));
  }
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><path d="M0 0h4v4z"/></svg>)";
  EXPECT_EQ(
      call("game.asset.put", game_params({{"project_id", project}},
                                         {{"path", "assets/a.svg"},
                                          {"media_type", "image/svg+xml"},
                                          {"data_base64", tarn_engine::util::encode_base64(svg)}}))["ok"],
      true);
}

// UTF-16 without a byte-order mark: every byte is ASCII or NUL, so it passes
// the UTF-8 check, and a comment whose characters read "<svg" byte by byte
// gets past the text pattern, while the XML reader reads it as UTF-16. A NUL
// anywhere is refused, so what is stored is the text both checks read.
std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out;
  for (char16_t unit : text) {
    // Splits a unit into its two bytes: U+733C gives 73 and 3C, written as 3C 73 in little-endian
    // order, which reads "<s". Text in the ASCII range gets a NUL for its high byte.
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xff);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  }
  return out;
}

TEST_F(GamesE2E, AnSvgHoldingANulByteIsRefused) {
  const std::string project = saved_project("Encodings");
  // U+733C U+6776 are "<s" "vg" in little-endian bytes; U+3C73 U+7667 in big-endian.
  const std::u16string_view le_svg =
      u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><!--\u733C\u6776-->"
      u"<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0h4v4z\"/></svg>";
  const std::u16string_view be_svg =
      u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><!--\u3C73\u7667-->"
      u"<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0h4v4z\"/></svg>";
  const std::string plain = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0h4v4z"/></svg>)";
  // `name` is shown when a case fails, and `ok` says whether the bytes must be accepted.
  struct Case {
    std::string name, bytes;
    bool ok;
  };
  // The split at 40 falls right after the root's opening tag, so the NUL stands between two
  // elements. `std::string(1, '\0')` is needed because a "\0" literal would convert to an empty
  // string. The last case is the same text without a NUL and must pass.
  const Case cases[] = {
      {"UTF-16LE", utf16(le_svg, false), false},
      {"UTF-16BE", utf16(be_svg, true), false},
      {"a NUL inside", plain.substr(0, 40) + std::string(1, '\0') + plain.substr(40), false},
      {"a NUL at the end", plain + std::string(1, '\0'), false},
      {"plain", plain, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each at a path of its own: one accepted binds its path.
    json r = call(
        "game.asset.put",
        game_params({{"project_id", project}}, {{"path", "assets/a" + std::to_string(++n) + ".svg"},
                                                {"media_type", "image/svg+xml"},
                                                {"data_base64", tarn_engine::util::encode_base64(k.bytes)}}));
    if (k.ok)
      EXPECT_EQ(r["ok"], true) << r.dump();
    else
      EXPECT_EQ(r["error"]["message"], "Invalid asset content.") << r.dump();
  }
}

// A document whose compact text is exactly `bytes` long.
json document_of_size(std::size_t bytes) {
  // Same method as a padded string: measure with an empty "pad", then add one ASCII character per
  // byte still wanted. `bytes` must not be below the bare size, since the unsigned difference
  // would wrap.
  json doc = gdevelop_document({{"pad", ""}});
  const std::size_t bare = doc.dump().size();
  doc["pad"] = std::string(bytes - bare, 'x');
  return doc;
}

// Three validations whose results hold 1.9 MB each: the list still fits
// one frame, the longest values cut with a note of what they leave out, the
// short ones whole; the documents of saves are never listed.
TEST_F(GamesE2E, TheJobListFitsItsFrame) {
  const std::string project = saved_project("Listed");
  // Three results of 1.9 MB come to 5.7 MB, well past the 4,194,304 bytes of a frame, although
  // each one fits on its own.
  for (int i = 0; i < 3; ++i) {
    submit(project, 1, "validate-" + std::to_string(i), {{"kind", "validate"}});
    GameWorker w = worker();
    w.claim();
    const json done = w.complete({{"ok", true}, {"report", std::string(1900000, 'r')}});
    ASSERT_EQ(done["body"]["value"]["state"], "SUCCEEDED") << done.dump().substr(0, 300);
  }
  // Left queued, like the small job after it, so the list mixes finished and waiting jobs.
  submit(project, 1, "save-big", {{"kind", "save"}, {"snapshot", document_of_size(1500000)}});
  submit(project, 1, "small", {{"kind", "validate"}, {"summary", "small one"}});
  const json listed = call("game.jobs", game_params({{"project_id", project}}));
  ASSERT_EQ(listed["ok"], true) << listed.dump().substr(0, 300);
  EXPECT_LE(listed.dump().size(), 4194304u);
  const json& jobs = listed["body"]["value"]["jobs"];
  // Newest first: the small validation, the save, the three large validations, and the create job
  // last.
  ASSERT_EQ(jobs.size(), 6u);
  EXPECT_EQ(jobs[0]["request"], (json{{"kind", "validate"}, {"summary", "small one"}}));
  EXPECT_EQ(jobs[1]["request"], (json{{"kind", "save"}}));
  for (std::size_t k = 2; k < 5; ++k) {
    // A result that was cut is a string, the beginning of its JSON text, while one left whole
    // stays an object. Readers of the list can tell the two apart by type.
    ASSERT_TRUE(jobs[k]["result"].is_string()) << k;
    const std::string cut = jobs[k]["result"];
    EXPECT_TRUE(cut.starts_with(R"({"ok":true,"report":"rrr)")) << cut.substr(0, 60);
    EXPECT_TRUE(cut.ends_with(" bytes left out)")) << cut.substr(cut.size() - 60);
    EXPECT_EQ(jobs[k]["state"], "SUCCEEDED");
    EXPECT_EQ(jobs[k]["request"], (json{{"kind", "validate"}}));
  }
  EXPECT_EQ(jobs[5]["kind"], "create");
  // Only the longest values are shortened: the small result of the create job is still an object.
  EXPECT_TRUE(jobs[5]["result"].is_object());
}

// Edits as an agent's large "operations" job carries them: 1.7 MB of JSON.
json many_edits() {
  json edits = json::array();
  // Every edit carries its own index in the path, so the beginning of the cut text can be
  // recognised by ".../instances/0".
  for (int i = 0; i < 12781; ++i)
    edits.push_back({{"op", "set"},
                     {"path", "/layouts/0/instances/" + std::to_string(i)},
                     {"value", std::string(90, 'v')}});
  return edits;
}

// What "game.jobs" shows of a large request: its small members whole, each
// large one cut to the text of its JSON with a note of what it leaves out,
// the whole at most 32 KiB.
void expect_listed(const json& listed, const std::string& large, const std::string& starts) {
  // `large` names the member expected to be cut, and `starts` is how its JSON text begins. For a
  // member that is a string the text starts with its quote, as in `"sss`.
  EXPECT_LE(listed.dump().size(), 32768u) << large;
  ASSERT_TRUE(listed[large].is_string()) << large << ": " << listed.dump().substr(0, 200);
  const std::string cut = listed[large];
  EXPECT_TRUE(cut.starts_with(starts)) << cut.substr(0, 60);
  EXPECT_TRUE(cut.ends_with(" bytes left out)")) << cut.substr(cut.size() - 60);
}

// Every job is listed from a small form stored when it is made, whatever the
// shape of its request: the list never reads a request whole (here, the
// stored requests are made unreadable after submission and the list does
// not notice).
TEST_F(GamesE2E, EveryJobIsListedFromASmallFormMadeWithIt) {
  const std::string project = saved_project("Bounded");
  // The four requests take different shapes: a large array, a large string, a large object under
  // "snapshot", and a small one. The bound must hold for every shape.
  submit(project, 1, "ops",
         {{"kind", "operations"}, {"summary", "many edits"}, {"operations", many_edits()}});
  submit(project, 1, "string-snapshot", {{"kind", "restore"}, {"snapshot", std::string(1700000, 's')}});
  submit(project, 1, "object-snapshot",
         {{"kind", "save"}, {"summary", "kept"}, {"snapshot", document_of_size(1700000)}});
  submit(project, 1, "small", {{"kind", "validate"}, {"summary", "small one"}});
  // The cast makes `length` count bytes. On text it would count characters and could let a longer
  // form pass.
  EXPECT_EQ(query("SELECT MAX(length(CAST(listed_request AS BLOB))) <= 32768 FROM game_jobs"), "1");
  sql("UPDATE game_jobs SET request='{unreadable' WHERE kind<>'create'");

  const json listed = call("game.jobs", game_params({{"project_id", project}}));
  ASSERT_EQ(listed["ok"], true) << listed.dump().substr(0, 300);
  const json& jobs = listed["body"]["value"]["jobs"];
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[0]["request"], (json{{"kind", "validate"}, {"summary", "small one"}}));
  // A save's document is dropped from the list altogether, whereas the string given as a restore's
  // snapshot is shown cut, as the next check expects.
  EXPECT_EQ(jobs[1]["request"], (json{{"kind", "save"}, {"summary", "kept"}}));
  EXPECT_EQ(jobs[2]["request"]["kind"], "restore");
  expect_listed(jobs[2]["request"], "snapshot", "\"sss");
  EXPECT_EQ(jobs[3]["request"]["kind"], "operations");
  EXPECT_EQ(jobs[3]["request"]["summary"], "many edits");
  expect_listed(jobs[3]["request"], "operations", R"([{"op":"set","path":"/layouts/0/instances/0")");
  EXPECT_EQ(jobs[4]["request"], (json{{"template", "arena"}}));
}

// Jobs kept before their listed form was made small (the whole request
// stored as listed, or nothing) get it at their first listing, as a new job
// of the same request lists it; later listings read only that form.
TEST_F(GamesE2E, AJobKeptBeforeGetsItsSmallListedFormOnce) {
  const std::string project = saved_project("Kept");
  const json ops = {{"kind", "operations"}, {"summary", "many edits"}, {"operations", many_edits()}};
  const json restore = {{"kind", "restore"}, {"snapshot", std::string(1700000, 's')}};
  // A save, a restore and an operations job are each made twice from the same request, so an old
  // job can be compared with a new one of equal content.
  const json save = {{"kind", "save"}, {"summary", "kept"}, {"snapshot", document_of_size(1700000)}};
  const std::string old_ops = submit(project, 1, "old-ops", ops)["id"];
  const std::string old_restore = submit(project, 1, "old-restore", restore)["id"];
  const std::string old_save = submit(project, 1, "old-save", save)["id"];
  // Recreates the two older shapes by hand: here the whole request stands as the listed form, and
  // in the next statement there is none.
  sql("UPDATE game_jobs SET listed_request=request WHERE id='" + old_ops + "'");
  sql("UPDATE game_jobs SET listed_request=NULL WHERE id IN ('" + old_restore + "','" + old_save + "')");
  submit(project, 1, "new-ops", ops);
  submit(project, 1, "new-restore", restore);
  submit(project, 1, "new-save", save);

  const json first = value("game.jobs", {{"project_id", project}})["jobs"];
  ASSERT_EQ(first.size(), 7u);
  // The list runs newest first: the three new jobs at 0 to 2 and the three old ones at 3 to 5 in
  // the same order of kinds, so `k + 3` is the old twin of `k`. The create job is at 6.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(first[k + 3]["request"], first[k]["request"]) << k;
  expect_listed(first[5]["request"], "operations", R"([{"op":"set")");
  EXPECT_EQ(first[3]["request"], (json{{"kind", "save"}, {"summary", "kept"}}));
  // The small form was stored and not merely shown: after the first listing no row holds more than
  // 32 KiB.
  EXPECT_EQ(query("SELECT MAX(length(CAST(listed_request AS BLOB))) <= 32768 FROM game_jobs"), "1");

  sql("UPDATE game_jobs SET request='{unreadable' WHERE kind<>'create'");
  // With the requests made unreadable, the same answer can only come from the stored small forms.
  EXPECT_EQ(value("game.jobs", {{"project_id", project}})["jobs"], first);
}

// A claim whose answer could never fit a frame (a 2.5 MB request on a
// project whose saved document is 2 MB) leases nothing: that job fails at
// once with a note and the next job is handed out.
TEST_F(GamesE2E, AJobTooLargeToClaimFailsAtOnce) {
  const std::string project = saved_project("Large");
  // Brings the project to revision 2 with a 2 MB document, which every later claim on it has to
  // carry along.
  submit(project, 1, "save-2mb", {{"kind", "save"}});
  GameWorker saver = worker();
  saver.claim();
  const json saved =
      saver.complete({{"ok", true}, {"snapshot", document_of_size(2000000)}, {"engine_revision", PINNED}});
  ASSERT_EQ(saved["body"]["value"]["state"], "SUCCEEDED") << saved.dump().substr(0, 300);
  // 2.5 MB of request and 2 MB of saved document make 4.5 MB, more than the 4,194,304 bytes of a
  // frame. Each part alone would fit.
  const std::string big =
      submit(project, 2, "save-2.5mb", {{"kind", "save"}, {"snapshot", document_of_size(2500000)}})["id"];
  const std::string small = submit(project, 2, "validate-after", {{"kind", "validate"}})["id"];

  // Claimed by a plain call, so that the whole answer and its lease token can be examined.
  const json claimed = call("game.claim", game_params({}));
  ASSERT_EQ(claimed["ok"], true) << claimed.dump().substr(0, 300);
  EXPECT_EQ(claimed["body"]["value"]["id"], small);
  EXPECT_EQ(query("SELECT state FROM game_jobs WHERE id='" + big + "'"), "FAILED");
  // No lease was given out for it, so no worker has to time out before the project can go on.
  EXPECT_EQ(query("SELECT lease_token IS NULL FROM game_jobs WHERE id='" + big + "'"), "1");
  EXPECT_EQ(
      query("SELECT json_extract(result,'$.message') FROM game_jobs WHERE id='" + big + "'"),
      "This job's request and saved project are too large to hand to the worker in one message. Submit a "
      "smaller change.");
  EXPECT_EQ(query("SELECT summary FROM game_job_events WHERE job_id='" + big + "' ORDER BY seq DESC"),
            "Too large for the worker; saved revisions retained");
  // A document just as large on its own is handed out whole.
  const std::string fits =
      submit(project, 2, "save-1mb", {{"kind", "save"}, {"snapshot", document_of_size(1000000)}})["id"];
  // The validation must be finished first, because a project has one running job at a time and the
  // 1 MB save would otherwise keep waiting.
  EXPECT_EQ(
      value("game.complete", {{"job_id", small}, {"lease_token", claimed["body"]["value"]["lease_token"]}},
            {{"ok", true}})["state"],
      "SUCCEEDED");
  const json next = call("game.claim", game_params({}));
  ASSERT_EQ(next["ok"], true) << next.dump().substr(0, 300);
  EXPECT_EQ(next["body"]["value"]["id"], fits);
  // What comes with the claim is the saved document of the base revision, not the one in the job's
  // request.
  EXPECT_EQ(next["body"]["value"]["snapshot"], document_of_size(2000000));
}

// A job whose claim answer cannot be made (its base document's blob is gone,
// its stored request unreadable) leases nothing: it fails at once with a
// note that names what is missing, and the same claim hands out the next.
TEST_F(GamesE2E, AJobWhoseClaimCannotBeMadeFailsAtOnce) {
  const std::string project = saved_project("Gone");
  submit(project, 1, "save-2", {{"kind", "save"}});
  // Submitted while revision 1 is the head. It keeps that base although the save moves the head to
  // 2 before this job is claimed.
  const std::string stale = submit(project, 1, "validate-1", {{"kind", "validate"}})["id"];
  GameWorker saver = worker();
  saver.claim();
  // A different document, so revision 2 gets a blob of its own and survives the removal of the
  // blob behind revision 1.
  const json second = gdevelop_document({{"properties", {{"name", "Second"}}}});
  ASSERT_EQ(saver.complete(
                {{"ok", true}, {"snapshot", second}, {"engine_revision", PINNED}})["body"]["value"]["state"],
            "SUCCEEDED");
  const std::string next = submit(project, 2, "validate-2", {{"kind", "validate"}})["id"];
  const std::string digest =
      query("SELECT snapshot_digest FROM game_revisions WHERE project_id='" + project + "' AND revision=1");
  // After this, `stale` cannot be given its base document, while `next` still can.
  ASSERT_TRUE(fs::remove(tmp_ / "data" / "blobs" / digest.substr(0, 2) / digest));

  const json claimed = call("game.claim", game_params({}));
  ASSERT_EQ(claimed["ok"], true) << claimed.dump().substr(0, 300);
  EXPECT_EQ(claimed["body"]["value"]["id"], next);
  EXPECT_EQ(claimed["body"]["value"]["snapshot"], second);
  const auto of = [&](const std::string& column, const std::string& job) {
    // `column` may be any SQL expression, which is how the checks below ask for "lease_token IS
    // NULL" or a value inside the result.
    return query("SELECT " + column + " FROM game_jobs WHERE id='" + job + "'");
  };
  EXPECT_EQ(of("state", stale), "FAILED");
  EXPECT_EQ(of("lease_token IS NULL", stale), "1");
  // A job that was never leased has used up no attempt.
  EXPECT_EQ(of("attempts", stale), "0");
  EXPECT_NE(of("json_extract(result,'$.message')", stale).find("blob " + digest + " is missing"),
            std::string::npos)
      << of("result", stale);
  EXPECT_EQ(query("SELECT summary FROM game_job_events WHERE job_id='" + stale + "' ORDER BY seq DESC"),
            "Cannot be handed to the worker; inspect job details");

  // A request that no longer reads is just as final.
  const std::string other = saved_project("Unreadable");
  const std::string broken = submit(other, 1, "broken", {{"kind", "validate"}})["id"];
  sql("UPDATE game_jobs SET request='{unreadable' WHERE id='" + broken + "'");
  // No other job can be claimed, as the first project has its validation running. The claim
  // answers null instead of passing on the broken job's error.
  EXPECT_EQ(worker().claim(), nullptr);
  EXPECT_EQ(of("state", broken), "FAILED");
  EXPECT_EQ(of("json_extract(result,'$.message')", broken),
            "This job cannot be handed to the worker: Invalid saved game request.");
}

// A blob that is damaged (something other than the file it was stored as in
// its place, or its file holding more than its recorded size) holds up no
// other job and no claim: the first claim that meets it fails its job, with
// a note naming the blob, and hands out what other projects queued after
// it. The damaged file is never waited on nor read past its size, so every
// claim, and the cancel of one, is answered within a second.
TEST_F(GamesE2E, ADamagedBlobFailsItsJobAtOnceAndHoldsUpNoOther) {
  struct Case {
    const char* name;
    // Replaces or damages the blob file at the given path, and leaves the database row as it is.
    std::function<void(const fs::path&)> spoil;
    // Why the blob cannot be read; "{size}" stands for its recorded size.
    std::string why;
  };
  const Case cases[] = {
      {"a FIFO",
       [](const fs::path& blob) {
         // Opening a FIFO for reading normally waits until someone writes to it, so a core that
         // simply opened the blob would hang here.
         ASSERT_TRUE(fs::remove(blob));
         ASSERT_EQ(::mkfifo(blob.c_str(), 0600), 0);
       },
       "it is a FIFO, not a file"},
      {"a link to /dev/zero",
       [](const fs::path& blob) {
         fs::remove(blob);
         // Reading through this link would never reach an end, so the kind of file has to be known
         // before any reading starts.
         fs::create_symlink("/dev/zero", blob);
       },
       "it is a link, not a file"},
      {"a device",
       [](const fs::path& blob) {
         fs::remove(blob);
         // Character device 1,5 is Linux's /dev/zero: the same endless data as the link case, but
         // reached without a link.
         ASSERT_EQ(::mknod(blob.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0) << "mknod needs root";
       },
       "it is a device, not a file"},
      {"a folder",
       [](const fs::path& blob) {
         fs::remove(blob);
         fs::create_directory(blob);
       },
       "it is a folder, not a file"},
      {"a file that grew past a frame after it was stored",
       [](const fs::path& blob) {
         // Appending needs write permission for the owner, so it is added first.
         fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
         // 5 MiB of spaces. The file still starts with the stored document, so only its length
         // against the recorded size gives it away.
         std::ofstream(blob, std::ios::app | std::ios::binary) << std::string(5 << 20, ' ');
       },
       "it holds more than the {size} bytes recorded for it"},
  };
  const auto of = [&](const std::string& column, const std::string& job) {
    return query("SELECT " + column + " FROM game_jobs WHERE id='" + job + "'");
  };
  const auto caller = [this](std::string_view m, json p) { return call(m, std::move(p)); };
  constexpr auto LIMIT = std::chrono::seconds(1);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++round);
    // The tag goes into the document too, so each round has a blob of its own and the damage
    // cannot reach a project of another round.
    const std::string project =
        tarn_test::saved_game(caller, ws_, "Spoilt " + tag, "create-spoilt-" + tag,
                              gdevelop_document({{"properties", {{"name", "Spoilt " + tag}}}}));
    const std::string spoilt = submit(project, 1, "spoilt-" + tag, {{"kind", "validate"}})["id"];
    std::set<std::string> good;
    // Queued after the spoilt job, so the first claim meets the damage before them. They are
    // create jobs of new projects and have no saved document to read.
    for (int i = 0; i < 3; ++i) {
      const std::string n = tag + "-" + std::to_string(i);
      good.insert(create("Good " + n, "good-" + n)["id"].get<std::string>());
    }
    const fs::path blob = revision_blob(project, 1);
    const std::string digest = blob.filename();
    std::string why = c.why;
    // Filled in before the damage is done, from the size in the database: "{size}" is the six
    // characters replaced.
    if (const auto at = why.find("{size}"); at != std::string::npos)
      why.replace(at, 6, query("SELECT size FROM blobs WHERE digest='" + digest + "'"));
    c.spoil(blob);

    std::set<std::string> handed;
    // A claim cancelled at once: answered (with what it did, or CANCELLED) within the limit.
    const std::string cancelled = "cancelled-claim-" + tag;
    auto sent = std::chrono::steady_clock::now();
    // The cancel follows at once, so it may arrive before, during or after the claim's work.
    // Either answer is accepted, as long as it comes in time.
    ASSERT_TRUE(core_->client.send(tarn_test::request(cancelled, "game.claim", game_params({}))));
    ASSERT_TRUE(core_->client.send(tarn_test::cancel(cancelled)));
    const auto answer = answer_within(cancelled, sent, LIMIT);
    ASSERT_TRUE(answer) << "the cancelled claim was not answered within " << LIMIT.count() << " s";
    // A claim that finished first did hand out a job, which must be counted or the sets compared
    // at the end would differ.
    if ((*answer)["ok"] == true)
      handed.insert((*answer)["body"]["value"].value("id", ""));
    else
      EXPECT_EQ((*answer)["error"]["code"], "CANCELLED") << answer->dump().substr(0, 300);
    // Then claims until none is handed out, each answered within the limit.
    for (int claim = 1;; ++claim) {
      // Three good jobs and a final null take at most four claims, so a fifth is the most that is
      // tolerated before the loop is given up.
      ASSERT_LE(claim, 5);
      const std::string id = "claim-" + tag + "-" + std::to_string(claim);
      sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(core_->client.send(tarn_test::request(id, "game.claim", game_params({}))));
      const auto claimed = answer_within(id, sent, LIMIT);
      ASSERT_TRUE(claimed) << "claim " << claim << " was not answered within " << LIMIT.count() << " s";
      ASSERT_EQ((*claimed)["ok"], true) << "claim " << claim << ": " << claimed->dump().substr(0, 300);
      // Checked after every claim, so the first one must already have failed the spoilt job.
      EXPECT_EQ(of("state", spoilt), "FAILED") << "after claim " << claim;
      const json& job = (*claimed)["body"]["value"];
      if (job.is_null()) break;
      handed.insert(job.value("id", ""));
    }
    handed.erase("");
    // Equality works both ways: every good job was handed out, and the cancelled claim did not
    // keep one leased while answering CANCELLED, since that job would be absent here.
    EXPECT_EQ(handed, good);
    EXPECT_EQ(of("json_extract(result,'$.message')", spoilt),
              "This job cannot be handed to the worker: blob " + digest + " cannot be read: " + why + ".");
    EXPECT_EQ(of("attempts", spoilt), "0");
    EXPECT_EQ(of("lease_token IS NULL", spoilt), "1");
    EXPECT_EQ(query("SELECT summary FROM game_job_events WHERE job_id='" + spoilt + "' ORDER BY seq DESC"),
              "Cannot be handed to the worker; inspect job details");
  }
}

// A job whose base document fails to read with an error that may pass (a
// regular file whose every read fails with EIO, as a failing disk's does:
// here the core's /proc/PID/mem, whose page 0 is never mapped, mounted over
// the blob in a mount namespace of the test's own) fails only once that
// error has lasted: met on three claims spread over the spread (a minute,
// shortened here by its knob). Quick claims that meet a momentary error pass
// the job over and leave it queued; a store where most reads fail fails the
// claims themselves and none of its jobs.
class GamesUnreadableE2E : public GamesE2E {
 protected:
  void SetUp() override {
    // Mounts made by the tests stay inside this namespace. It has to be entered before the core is
    // started, because child processes inherit it.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "the test needs a mount namespace of its own (root)";
    // Marks every mount private, from the root down. Without this, mounts in a shared tree would
    // spread back to the namespace it was copied from.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    GamesE2E::SetUp();
  }
  void TearDown() override {
    // Lazy detaching works even while a file is in use. It is done here so that the mounts are
    // gone before the temporary directory is removed.
    for (const auto& at : failing_) ::umount2(at.c_str(), MNT_DETACH);
  }
  // Every read of `blob` fails with EIO from now on.
  void fail_reads(const fs::path& blob) {
    // Tied to the core running now. A test that restarts the core must do so before calling this,
    // or the path names a process that is gone.
    const std::string mem = "/proc/" + std::to_string(core_->client.pid()) + "/mem";
    ASSERT_EQ(::mount(mem.c_str(), blob.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    failing_.push_back(blob);
  }
  // Reads of every blob made to fail pass again.
  void heal() {
    // The list is emptied afterwards, so that `TearDown` does not try to unmount the same places
    // again.
    for (const auto& at : failing_) ASSERT_EQ(::umount2(at.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    failing_.clear();
  }
  // A saved project of its own for each name, holding the document given.
  void save_projects(const std::map<std::string, json>& documents) {
    // Projects with equal documents would share one blob, and failing one would fail the others,
    // so tests give distinct documents to those that must fail separately.
    for (const auto& [name, document] : documents)
      projects_[name] =
          tarn_test::saved_game([this](std::string_view m, json p) { return call(m, std::move(p)); }, ws_,
                                name, "create-" + name, document);
  }
  // A validation job on the named project's revision 1: its id.
  std::string validate(const std::string& name) {
    // Based on revision 1, so claiming the job needs the blob that `fail_reads` is pointed at.
    return submit(projects_.at(name), 1, "validate-" + name, {{"kind", "validate"}})["id"];
  }
  json claim() {
    // The claim itself must succeed, though the value may be null. A test that expects a refused
    // claim makes the call directly.
    const json r = call("game.claim", game_params({}));
    EXPECT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    return r["body"]["value"];
  }
  std::string state(const std::string& job) {
    return query("SELECT state FROM game_jobs WHERE id='" + job + "'");
  }

  std::vector<fs::path> failing_;
  // Project ids by name, filled by `save_projects`.
  std::map<std::string, std::string> projects_;
};

TEST_F(GamesUnreadableE2E, AMomentaryErrorFailsNoJob) {
  // The core whose memory stands in for the failing file lives in this namespace.
  restart();
  const json document = gdevelop_document({{"properties", {{"name", "Flaky"}}}});
  save_projects({{"Flaky", document}});
  // Queued ahead of "Good", so every claim comes upon the unreadable document first.
  const std::string flaky = validate("Flaky");
  const std::string good = create("Good", "good")["id"];
  fail_reads(revision_blob(projects_["Flaky"], 1));
  // The claim goes past the job it cannot read and hands out the next, which has no saved document
  // to load.
  EXPECT_EQ(claim().value("id", ""), good);
  // Four claims in all meet the error. The count alone does not fail the job, because they follow
  // quickly and the spread has its full length here.
  for (int claim_no = 2; claim_no <= 4; ++claim_no) {
    EXPECT_EQ(claim(), nullptr) << "claim " << claim_no;
    EXPECT_EQ(state(flaky), "QUEUED") << "after claim " << claim_no;
  }
  heal();
  // Nothing has to be reset once the reads work again: the job was still queued and comes with its
  // whole document.
  const json claimed = claim();
  EXPECT_EQ(claimed.value("id", ""), flaky);
  EXPECT_EQ(claimed["snapshot"], document);
}

TEST_F(GamesUnreadableE2E, ALastingErrorFailsItsJobAfterTheSpread) {
  constexpr auto SPREAD = std::chrono::milliseconds(1500);
  // Shortened so that the test can outlast it, yet long enough for three quick claims to fit
  // inside.
  restart({{"TARN_TEST_UNREADABLE_SPREAD_MS", std::to_string(SPREAD.count())}});
  save_projects({{"Broken", gdevelop_document()}});
  const std::string broken = validate("Broken");
  const std::string good = create("Good", "good")["id"];
  const fs::path blob = revision_blob(projects_["Broken"], 1);
  fail_reads(blob);
  // Taken before the first claim, so the time measured can only be longer than the time the core
  // has known the error.
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(claim().value("id", ""), good);
  EXPECT_EQ(claim(), nullptr);
  EXPECT_EQ(claim(), nullptr);
  // Three claims within the spread leave the job queued.
  if (std::chrono::steady_clock::now() - first < SPREAD) {
    EXPECT_EQ(state(broken), "QUEUED");
  }
  // Starts at 3 for the claims already made. The loop must add at least one, since the job cannot
  // fail until the spread is over.
  int claims = 3;
  ASSERT_TRUE(tarn_test::wait_until(
      [&] {
        EXPECT_EQ(claim(), nullptr);
        ++claims;
        return state(broken) == "FAILED";
      },
      tarn_test::EVENT_LIMIT, std::chrono::milliseconds(100)));
  // Both conditions are needed: the error lasted for the spread, and it was met by enough claims.
  EXPECT_GE(std::chrono::steady_clock::now() - first, SPREAD);
  EXPECT_GE(claims, 4);
  EXPECT_EQ(query("SELECT json_extract(result,'$.message') FROM game_jobs WHERE id='" + broken + "'"),
            "This job cannot be handed to the worker: blob " + blob.filename().string() +
                " cannot be read: reading blob: Input/output error (os error 5).");
  EXPECT_EQ(query("SELECT summary FROM game_job_events WHERE job_id='" + broken + "' ORDER BY seq DESC"),
            "Cannot be handed to the worker; inspect job details");
}

TEST_F(GamesUnreadableE2E, AStoreWhereMostReadsFailFailsTheClaimNotItsJobs) {
  constexpr auto SPREAD = std::chrono::milliseconds(500);
  restart({{"TARN_TEST_UNREADABLE_SPREAD_MS", std::to_string(SPREAD.count())}});
  std::map<std::string, json> documents;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "Failing " + std::to_string(i);
    // The name inside the document gives every project its own blob.
    documents[name] = gdevelop_document({{"properties", {{"name", name}}}});
  }
  save_projects(documents);
  // One readable project beside three failing ones, so most reads fail but one job can still be
  // served.
  save_projects({{"Readable", gdevelop_document()}});
  std::map<std::string, json> jobs;  // the failing ones, with their documents
  for (const auto& [name, document] : documents) {
    // Maps each job id to the document it should come with, for one comparison at the end.
    jobs[validate(name)] = document;
    fail_reads(revision_blob(projects_[name], 1));
  }
  const std::string readable = validate("Readable");
  // What still reads is handed out.
  EXPECT_EQ(claim().value("id", ""), readable);
  // From here on only unreadable jobs are waiting, so there is nothing left that a claim could
  // hand out.
  const auto first = std::chrono::steady_clock::now();
  // Claims past the spread, every one refused and every job still queued.
  int refused = 0;
  // Goes on for at least three refusals and twice the spread, one second. In the single-job case
  // that would have been enough to fail the job.
  ASSERT_TRUE(tarn_test::wait_until(
      [&] {
        const json r = call("game.claim", game_params({}));
        EXPECT_EQ(r["ok"], false) << r.dump().substr(0, 300);
        const std::string message = r["error"].value("message", "");
        EXPECT_EQ(r["error"]["code"], "IO_ERROR");
        EXPECT_TRUE(message.starts_with("Saved game projects cannot be read now: blob ")) << message;
        EXPECT_NE(message.find("Input/output error"), std::string::npos) << message;
        ++refused;
        for (const auto& [job, document] : jobs) EXPECT_EQ(state(job), "QUEUED") << "after claim " << refused;
        return refused >= 3 && std::chrono::steady_clock::now() - first >= 2 * SPREAD;
      },
      tarn_test::EVENT_LIMIT, std::chrono::milliseconds(50)));
  heal();
  std::map<std::string, json> handed;
  // The jobs belong to three different projects, so all can be claimed without completing any.
  for (int i = 0; i < 3; ++i) {
    const json claimed = claim();
    handed[claimed.value("id", "")] = claimed["snapshot"];
  }
  // Compares ids and documents together, so a job handed out with another project's document would
  // show.
  EXPECT_EQ(handed, jobs);
}

// A claim reads its job's base document without holding the database's
// writer: while the read is held (its pause point waits for a file the test
// makes only later), another write goes through, and the claim then answers
// with the document.
TEST_F(GamesE2E, AClaimReadsItsDocumentOutsideTheWriter) {
  const json document = gdevelop_document({{"properties", {{"name", "Held"}}}});
  const std::string project =
      tarn_test::saved_game([this](std::string_view m, json p) { return call(m, std::move(p)); }, ws_, "Held",
                            "create-held", document);
  const std::string job = submit(project, 1, "held", {{"kind", "validate"}})["id"];
  const fs::path gate = tmp_ / "read-on";
  // The core stops at the named point and stays there until the file exists. The test decides when
  // that is, which puts the other write inside the read.
  restart({{"TARN_TEST_PAUSE_AT", "games.claim.document"}, {"TARN_TEST_PAUSE_UNTIL", gate.string()}});

  // Sent without waiting, because its answer cannot come before the gate is made.
  ASSERT_TRUE(core_->client.send(tarn_test::request("claim", "game.claim", game_params({}))));
  // The message on stderr shows that the claim has reached its read. Writing earlier could pass
  // simply by being first.
  ASSERT_TRUE(tarn_test::wait_until([&] {
    return core_->client.stderr_text().find("paused at games.claim.document") != std::string::npos;
  }));
  // If the claim held the writer during its read, this submission would have to wait for a gate
  // that is opened only after it returns.
  const json other = call(
      "game.submit", game_params({{"project_id", project}, {"base_revision", 1}, {"command_id", "meanwhile"}},
                                 {{"kind", "validate"}}));
  EXPECT_EQ(other["ok"], true) << other.dump().substr(0, 300);
  tarn_test::write_file(gate, "");

  const auto claimed = answer_within("claim", std::chrono::steady_clock::now(), std::chrono::seconds(40));
  ASSERT_TRUE(claimed);
  ASSERT_EQ((*claimed)["ok"], true) << claimed->dump().substr(0, 300);
  EXPECT_EQ((*claimed)["body"]["value"]["id"], job);
  EXPECT_EQ((*claimed)["body"]["value"]["snapshot"], document);
}

// A request whose local step does not end (its read held by another
// program) is still answered at the session's end, and the process exits:
// the next open takes up whatever was left.
TEST_F(GamesE2E, TheEndOfInputAnswersAClaimWhoseReadIsHeld) {
  const std::string project =
      tarn_test::saved_game([this](std::string_view m, json p) { return call(m, std::move(p)); }, ws_, "Held",
                            "create-held", gdevelop_document());
  const std::string job = submit(project, 1, "held", {{"kind", "validate"}})["id"];
  // This file is never made, so the pause does not end by itself.
  const fs::path gate = tmp_ / "never";
  restart({{"TARN_TEST_PAUSE_AT", "games.claim.document"}, {"TARN_TEST_PAUSE_UNTIL", gate.string()}});
  ASSERT_TRUE(core_->client.send(tarn_test::request("claim", "game.claim", game_params({}))));
  ASSERT_TRUE(tarn_test::wait_until([&] {
    return core_->client.stderr_text().find("paused at games.claim.document") != std::string::npos;
  }));

  const auto closed = std::chrono::steady_clock::now();
  // End of input is how the session is closed. The core must answer what is still open and leave,
  // though the read is still held.
  core_->client.close_stdin();
  const auto claimed = answer_within("claim", closed, std::chrono::seconds(5));
  ASSERT_TRUE(claimed) << "the held claim was not answered at the end of input";
  // An answer and not silence: the client learns that this claim gave it no job.
  EXPECT_EQ((*claimed)["error"]["code"], "CANCELLED") << claimed->dump().substr(0, 300);
  EXPECT_EQ(core_->client.wait_exit(std::chrono::seconds(5)), 0) << core_->client.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));

  restart();
  // The job was not leased by the cancelled claim, so a worker of the next session can take it
  // without waiting for a lease to run out.
  EXPECT_EQ(query("SELECT state FROM game_jobs WHERE id='" + job + "'"), "QUEUED");
}

TEST_F(GamesE2E, CompletionSettlesEachReportOnce) {
  const json doc = gdevelop_document();
  const json good = {{"ok", true}, {"snapshot", doc}, {"engine_revision", PINNED}};
  // A merge patch changes only the members it names, at any depth: `{"gdVersion": {"minor": 7}}`
  // inside the snapshot leaves the rest of the version alone. Arrays are replaced whole.
  auto with = [&](json patch) {
    json p = good;
    p.merge_patch(patch);
    return p;
  };
  struct Case {
    const char* what;
    const char* kind;
    // Returns the payload to send, and runs after the claim with the job's worker at hand, so it
    // can first upload files, cancel the job or change rows.
    std::function<json(GameWorker&, const std::string& project)> report;  // may act before reporting
    std::string error;  // a refusal: nothing changes, the lease holds
    std::string state;
    // Looks further at an accepted report. Null where state and stored result say enough.
    std::function<void(const json& result, const std::string& project)> check;
  };
  const std::string moved = "The project changed while this job ran. Reload and retry.";
  const auto head = [&](const std::string& project) {
    return query("SELECT head_revision FROM game_projects WHERE id='" + project + "'");
  };
  const auto revision = [&](const std::string& project, const char* column) {
    // Newest first, so the one value `query` returns belongs to the latest revision. For a count
    // the order makes no difference.
    return query(std::string("SELECT ") + column + " FROM game_revisions WHERE project_id='" + project +
                 "' ORDER BY revision DESC");
  };
  // Staged rows inserted directly: sizes the test chooses, under the held lease.
  const auto stage_rows = [&](GameWorker& w, const std::string& project, int n, std::int64_t size) {
    sql("INSERT OR IGNORE INTO blobs VALUES('" + std::string(64, 'e') + "',10,0)");
    // Adds n rows, f1.js to fn.js, that share one digest, each with the size asked for. Large
    // builds can be tested this way without uploading their bytes.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
        ") INSERT INTO game_assets SELECT '" + project + "','builds/" + w.job_id() + "/" + w.lease() +
        "/f'||i||'.js','" + std::string(64, 'e') + "','text/javascript'," + std::to_string(size) +
        ",'p','l',0 FROM n");
    // Starts from what the worker really uploaded, so a case has to upload its start page before
    // calling this.
    json manifest = w.manifest();
    for (int i = 1; i <= n; ++i)
      manifest.push_back({{"path", "f" + std::to_string(i) + ".js"}, {"digest", std::string(64, 'e')}});
    return manifest;
  };
  // A case with an `error` is a refusal: the database stays as it was and the lease holds. A case
  // with a `state` is settled for good, and that includes FAILED and CANCELLED. So malformed
  // content from a worker that says ok is refused, while a report of failure ends the job.
  const Case cases[] = {
      {"a lease run out", "save",
       [&](GameWorker& w, auto&) {
         expire(w.job_id());
         return good;
       },
       CONFLICT, "", nullptr},
      {"another token", "save",
       [&](GameWorker& w, auto&) {
         sql("UPDATE game_jobs SET lease_token='lease_x' WHERE id='" + w.job_id() + "'");
         return good;
       },
       CONFLICT, "", nullptr},
      {"a cancelling job with a good document", "save",
       [&](GameWorker& w, auto&) {
         // Uploads a file first, so the check can see that a cancelled job's staged files are
         // dropped along with its document.
         w.upload("index.html", "<p>");
         value("game.cancel", {{"job_id", w.job_id()}});
         return good;
       },
       "", "CANCELLED",
       [&](const json& r, const std::string& p) {
         EXPECT_EQ(r, (json{{"message", "Cancelled; the saved project is intact."}}));
         EXPECT_EQ(head(p), "1");
         EXPECT_EQ(
             query("SELECT COUNT(*) FROM game_assets WHERE project_id='" + p + "' AND path LIKE 'builds/%'"),
             "0");
       }},
      {"no ok", "save",
       [&](auto&, auto&) {
         return json{{"snapshot", doc}};
       },
       "", "FAILED",
       [&](const json& r, auto&) {
         EXPECT_EQ(r, (json{{"message", "The engine could not complete this job."}}));
       }},
      {"ok 1", "validate",
       [&](auto&, auto&) {
         // Only the JSON value true counts as success. The number 1 and the string "true" are
         // treated as failure, and a message that is not text is replaced by the default one.
         return json{{"ok", 1}, {"message", 5}};
       },
       "", "FAILED",
       [&](const json& r, auto&) { EXPECT_EQ(r["message"], "The engine could not complete this job."); }},
      {"ok \"true\"", "validate",
       [&](auto&, auto&) {
         return json{{"ok", "true"}};
       },
       "", "FAILED", nullptr},
      {"a long failure", "validate",
       [&](auto&, auto&) {
         // The letter takes two bytes in UTF-8, so 1,500 of them are 3,000 bytes. The cut is made
         // by characters: 1,000 remain, which is 2,000 bytes.
         std::string m;
         for (int i = 0; i < 1500; ++i) m += "\u00e9";
         return json{{"ok", false}, {"message", m}};
       },
       "", "FAILED",
       [&](const json& r, auto&) {
         EXPECT_EQ(r["message"].get<std::string>().size(), 2000u) << "1000 characters";
       }},
      {"the head moved on", "save",
       [&](GameWorker&, const std::string& p) {
         // Moves the head while the job is out, as another save would. The report is well formed,
         // but its base is no longer current, and storing it would lose the newer state.
         sql("UPDATE game_projects SET head_revision=2 WHERE id='" + p + "'");
         return good;
       },
       "", "FAILED",
       [&](const json& r, const std::string& p) {
         EXPECT_EQ(r, (json{{"message", moved}, {"conflict", true}}));
         EXPECT_EQ(revision(p, "COUNT(*)"), "1");
       }},
      {"a document of 2,097,152 bytes", "save",
       [&](auto&, auto&) {
         // Exactly 2 MiB of compact JSON, the largest document stored. The next case adds one
         // byte.
         return with({{"snapshot", document_of_size(2097152)}});
       },
       "", "SUCCEEDED",
       [&](const json& r, const std::string& p) {
         EXPECT_EQ(r["revision"], 2);
         EXPECT_EQ(head(p), "2");
       }},
      {"one byte more", "save",
       [&](auto&, auto&) {
         return with({{"snapshot", document_of_size(2097153)}});
       },
       "Project exceeds the storage limit.", "", nullptr},
      {"minor 7", "save",
       [&](auto&, auto&) {
         return with({{"snapshot", {{"gdVersion", {{"minor", 7}}}}}});
       },
       "The worker did not validate a compatible engine project.", "", nullptr},
      {"build 284", "save",
       [&](auto&, auto&) {
         return with({{"snapshot", {{"gdVersion", {{"build", 284}}}}}});
       },
       "The worker did not validate a compatible engine project.", "", nullptr},
      {"build 1.0", "save",
       [&](auto&, auto&) {
         // A build number written with a fraction is refused, because the check wants an integer
         // and not merely a number.
         return with({{"snapshot", {{"gdVersion", {{"build", 1.0}}}}}});
       },
       "The worker did not validate a compatible engine project.", "", nullptr},
      {"no layouts", "save",
       [&](auto&, auto&) {
         return with({{"snapshot", {{"layouts", json::array()}}}});
       },
       "The worker did not validate a compatible engine project.", "", nullptr},
      {"another engine", "save",
       [&](auto&, auto&) {
         return with({{"engine_revision", "main"}});
       },
       "The worker did not validate a compatible engine project.", "", nullptr},
      {"build 0, a save by the person", "save",
       [&](auto&, auto&) {
         // The summary is cut to 300 characters in the revision row, but the answer returns all
         // 400, along with the member the completion does not know.
         return with({{"snapshot", {{"gdVersion", {{"build", 0}}}}},
                      {"summary", std::string(400, 's')},
                      {"extra", {1, 2}}});
       },
       "", "SUCCEEDED",
       [&](const json& r, const std::string& p) {
         EXPECT_EQ(revision(p, "author"), "human");
         EXPECT_EQ(revision(p, "summary"), std::string(300, 's'));
         EXPECT_EQ(r, (json{{"ok", true},
                            {"engine_revision", PINNED},
                            {"summary", std::string(400, 's')},
                            {"extra", {1, 2}},
                            {"revision", 2}}));
       }},
      {"a restore by the agent", "restore", [&](auto&, auto&) { return good; }, "", "SUCCEEDED",
       [&](const json&, const std::string& p) {
         // Only the kind of job differs from the save above, which is recorded as "human". Without
         // a summary in the report the kind takes its place.
         EXPECT_EQ(revision(p, "author"), "agent");
         EXPECT_EQ(revision(p, "summary"), "restore");
       }},
      {"a build without files", "build",
       [&](auto&, auto&) {
         return json{{"ok", true}, {"manifest", json::array()}};
       },
       "The engine did not produce a playable build.", "", nullptr},
      {"a build of 1001 files", "build",
       [&](auto&, auto&) {
         // The entries are empty objects, which would be invalid as files. The message shows that
         // the number is checked before the content.
         return json{{"ok", true}, {"manifest", json(std::vector<json>(1001, json::object()))}};
       },
       "Build exceeds the file limit.", "", nullptr},
      {"a build of 1000 files", "build",
       [&](GameWorker& w, const std::string& p) {
         // index.html and 999 planted rows make exactly 1,000, the most that is accepted.
         w.upload("index.html", "<p>");
         return json{{"ok", true}, {"manifest", stage_rows(w, p, 999, 10)}};
       },
       "", "SUCCEEDED",
       [&](const json& r, const std::string& p) {
         // A build belongs to the revision it was made from and does not move the head.
         EXPECT_EQ(r["revision"], 1);
         EXPECT_EQ(head(p), "1");
         EXPECT_EQ(
             query("SELECT revision FROM game_builds WHERE id='" + r["build_id"].get<std::string>() + "'"),
             "1");
       }},
      {"a path twice", "build",
       [&](GameWorker& w, auto&) {
         w.upload("index.html", "<p>");
         json m = w.manifest();
         // The second entry equals the first in every member. A repeated path is refused even when
         // both mean the same file.
         m.push_back(m[0]);
         return json{{"ok", true}, {"manifest", m}};
       },
       "Invalid build manifest.", "", nullptr},
      {"files of exactly 100 MiB", "build",
       [&](GameWorker& w, const std::string& p) {
         w.upload("index.html", "<p>");
         // "<p>" is 3 bytes, so the planted row brings the total to exactly 104,857,600. The next
         // case makes the row one byte larger and must be refused.
         return json{{"ok", true}, {"manifest", stage_rows(w, p, 1, 104857600 - 3)}};
       },
       "", "SUCCEEDED", nullptr},
      {"one byte more of files", "build",
       [&](GameWorker& w, const std::string& p) {
         w.upload("index.html", "<p>");
         return json{{"ok", true}, {"manifest", stage_rows(w, p, 1, 104857600 - 2)}};
       },
       "Invalid or oversized build.", "", nullptr},
      {"no start page", "build",
       [&](GameWorker& w, auto&) {
         // The file is stored and listed correctly. What the build lacks is an index.html.
         w.upload("main.html", "<p>");
         return json{{"ok", true}, {"manifest", w.manifest()}};
       },
       "Invalid or oversized build.", "", nullptr},
      {"a save with a build", "save",
       [&](GameWorker& w, auto&) {
         w.upload("index.html", "<p>");
         // One report carries both a document and files, so it makes revision 2 and a build that
         // belongs to it.
         return with({{"manifest", w.manifest()}});
       },
       "", "SUCCEEDED",
       [&](const json& r, const std::string& p) {
         EXPECT_FALSE(r.contains("manifest"));
         EXPECT_FALSE(r.contains("snapshot"));
         // Without a build id the call answers with the project's build, here the one just made.
         json build = value("game.build", {{"project_id", p}});
         EXPECT_EQ(build["id"], r["build_id"]);
         EXPECT_EQ(build["revision"], 2);
         EXPECT_EQ(build["engine_revision"], PINNED);
         EXPECT_EQ(build["manifest"][0]["path"], "index.html");
         json release = value("game.release", {{"project_id", p}},
                              {{"visibility", "local"}, {"build_id", r["build_id"]}});
         EXPECT_EQ(release["published"], false);
         EXPECT_EQ(release["visibility"], "local");
         EXPECT_TRUE(release["id"].get<std::string>().starts_with("release_"));
       }},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string project = saved_project("c" + std::to_string(++n));
    submit(project, 1, "job-" + std::to_string(n), {{"kind", k.kind}});
    GameWorker w = worker();
    // Also guards the test itself: if an earlier case had left a job open, this claim could return
    // that one.
    ASSERT_EQ(w.claim()["project_id"], project);
    json payload = k.report(w, project);
    // Taken after the case has done its uploads and changes, so a difference can only come from
    // the completion.
    const std::string before = game_dump();
    json r = w.complete(payload);
    if (!k.error.empty()) {
      EXPECT_EQ(r["error"]["message"], k.error) << r.dump().substr(0, 300);
      EXPECT_EQ(game_dump(), before);
      // The job is closed either way so that the next case's claim finds its own.
      sql("UPDATE game_jobs SET state='FAILED',lease_token=NULL WHERE id='" + w.job_id() + "'");
      continue;
    }
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    EXPECT_EQ(r["body"]["value"]["state"], k.state);
    EXPECT_EQ(query("SELECT state FROM game_jobs WHERE id='" + w.job_id() + "'"), k.state);
    // What the caller was told and what the database keeps must be the same, since later listings
    // read the stored result.
    EXPECT_EQ(json::parse(query("SELECT result FROM game_jobs WHERE id='" + w.job_id() + "'")),
              r["body"]["value"]["result"]);
    if (k.check) k.check(r["body"]["value"]["result"], project);
    // Closed: a second report is refused.
    EXPECT_EQ(w.complete(payload)["error"]["message"], CONFLICT);
    EXPECT_FALSE(w.heartbeat());
  }
}

TEST_F(GamesE2E, ARefusedReportLeavesTheLeaseForACorrectedOne) {
  const std::string project = saved_project("Retry");
  submit(project, 1, "save", {{"kind", "save"}});
  GameWorker w = worker();
  w.claim();
  // The document is empty, so the engine check refuses it. The job goes on, because nothing was
  // settled.
  EXPECT_EQ(
      w.complete({{"ok", true}, {"snapshot", json::object()}, {"engine_revision", PINNED}})["error"]["code"],
      "INVALID_REQUEST");
  EXPECT_TRUE(w.heartbeat());
  // The same worker and the same lease. No new claim is needed after a refusal.
  json fixed = w.complete({{"ok", true}, {"snapshot", gdevelop_document()}, {"engine_revision", PINNED}});
  EXPECT_EQ(fixed["body"]["value"]["state"], "SUCCEEDED");
}

// A row of `table` naming `digest` in `column` (inside a longer text when
// `contained`), every other required column filled with a placeholder.
void plant_reference(sqlite3* h, const std::string& table, const std::string& column,
                     const std::string& digest, bool contained, int serial) {
  sqlite3_stmt* st = nullptr;
  // The columns are read from the live schema, so a new required column is filled in without a
  // change here.
  ASSERT_EQ(sqlite3_prepare_v2(h, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr), SQLITE_OK);
  std::string names, values;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const std::string type =
        sqlite3_column_text(st, 2) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 2)) : "";
    const bool required = sqlite3_column_int(st, 3) != 0 || sqlite3_column_int(st, 5) != 0;
    std::string v;
    if (name == column)
      v = contained ? "'[\"" + digest + "\"]'" : "'" + digest + "'";
    else if (!required)
      continue;
    else
      v = type.find("INT") != std::string::npos ? std::to_string(serial)
                                                : "'ref-" + std::to_string(serial) + "'";
    names += (names.empty() ? "" : ",") + name;
    values += (values.empty() ? "" : ",") + v;
  }
  sqlite3_finalize(st);
  const std::string insert = "INSERT INTO " + table + "(" + names + ") VALUES(" + values + ")";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(h, insert.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "") << " in " << insert;
  sqlite3_free(message);
}

TEST_F(GamesE2E, StagedFilesAreKeptOnSuccessAndTheirBlobRowsGoOtherwise) {
  const std::string project = saved_project("Staged");
  // A success keeps one content-path row per digest.
  submit(project, 1, "build", {{"kind", "build"}});
  GameWorker w = worker();
  w.claim();
  w.upload("index.html", "<p>same</p>", "text/html");
  // The same bytes under two names, so the manifest lists two files with one digest.
  w.upload("copy.html", "<p>same</p>", "text/html");
  ASSERT_EQ(w.complete_build()["body"]["value"]["state"], "SUCCEEDED");
  const std::string digest = w.manifest()[0]["digest"];
  // On success the rows move from the lease's path to one named by content. `group_concat` would
  // show a second row if the digest had been kept twice.
  EXPECT_EQ(query("SELECT group_concat(path) FROM game_assets WHERE project_id='" + project +
                  "' AND path LIKE 'builds/%'"),
            "builds/content/" + digest);

  // The checks that keep a blob row alive, and every column of the schema
  // that names a blob: the second must be covered by the first.
  struct Reference {
    const char* table;
    const char* column;
    bool contained;
  };
  // The first twelve name a digest directly. In the last three it sits inside a JSON text, so no
  // foreign key can declare it and the list has to name them itself.
  const Reference references[] = {
      {"documents", "base_blob", false},
      {"snapshot_files", "blob_digest", false},
      {"candidate_files", "before_digest", false},
      {"candidate_files", "after_digest", false},
      {"apply_journal_entries", "before_digest", false},
      {"apply_journal_entries", "after_digest", false},
      {"operations", "output_blob", false},
      {"studio_jobs", "digest", false},
      {"task_attachments", "digest", false},
      {"artifacts", "digest", false},
      {"game_assets", "digest", false},
      {"game_revisions", "snapshot_digest", false},
      {"agent_checkpoints", "changes", true},
      {"queued_messages", "payload", true},
      {"game_builds", "manifest", true},
  };
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Asks the schema itself for every foreign key into `blobs`. A new table that refers to blobs
    // then fails this test until it is added to the list.
    ASSERT_EQ(sqlite3_prepare_v2(
                  h,
                  "SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                  "WHERE m.type='table' AND f.\"table\"='blobs'",
                  -1, &st, nullptr),
              SQLITE_OK);
    int columns = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++columns;
      const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const std::string column = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      EXPECT_TRUE(std::any_of(std::begin(references), std::end(references),
                              [&](const Reference& r) { return r.table == table && r.column == column; }))
          << table << "." << column << " names a blob but does not keep its row";
    }
    // Keeps the loop from passing simply because the query returned no rows.
    EXPECT_GE(columns, 11);
    sqlite3_finalize(st);
    sqlite3_close(h);
  }

  // A failed job staged a file whose blob something else names: the row stays.
  int serial = 0;
  const auto failed_with = [&](const std::string& content,
                               const std::function<void(const std::string& digest)>& before) {
    // Runs one job to failure with a single staged file. `before` is called after the upload and
    // ahead of the completion, which is the moment the row's fate is decided, and the digest is
    // returned for the check.
    submit(project, 1, "fail-" + std::to_string(++serial), {{"kind", "validate"}});
    GameWorker f = worker();
    f.claim();
    json up = f.upload("shot.png", content);
    const std::string d = up["body"]["value"]["digest"];
    before(d);
    EXPECT_EQ(f.complete({{"ok", false}})["body"]["value"]["state"], "FAILED");
    // Whatever happens to the blob's row, the failed job's own asset rows always go.
    EXPECT_EQ(query("SELECT COUNT(*) FROM game_assets WHERE path LIKE 'builds/" + f.job_id() + "/%'"), "0");
    return d;
  };
  // The content names the table and column, so every round has a digest of its own, and only the
  // planted row can be what keeps it.
  for (const Reference& r : references) {
    SCOPED_TRACE(std::string(r.table) + "." + r.column);
    const std::string d =
        failed_with(std::string("referenced by ") + r.table + "." + r.column, [&](const std::string& d) {
          sqlite3* h = nullptr;
          ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
          sqlite3_busy_timeout(h, 5000);
          // The placeholders would break CHECK rules such as lists of allowed states, so those are
          // switched off on this connection alone.
          sqlite3_exec(h, "PRAGMA ignore_check_constraints=ON", nullptr, nullptr, nullptr);
          plant_reference(h, r.table, r.column, d, r.contained, 1000 + serial);
          sqlite3_close(h);
        });
    EXPECT_EQ(query("SELECT COUNT(*) FROM blobs WHERE digest='" + d + "'"), "1");
  }
  // Named by nothing: the row goes (the file waits for the next open's collection).
  const std::string lonely = failed_with("named by nothing", [](const std::string&) {});
  // With no reference left the row is dropped, but the file is still there afterwards.
  EXPECT_EQ(query("SELECT COUNT(*) FROM blobs WHERE digest='" + lonely + "'"), "0");
  EXPECT_TRUE(fs::exists(tmp_ / "data" / "blobs" / lonely.substr(0, 2) / lonely));

  // A digest a pre-upgrade copy lists keeps its row; unreadable copies keep all.
  fs::create_directories(tmp_ / "data" / "backups");
  const fs::path copy = tmp_ / "data" / "backups" / "pre-upgrade-v20-1.db";
  const std::string listed = failed_with("listed by a backup", [&](const std::string& d) {
    // The copy is made while the job is still open, so it already lists the digest when the
    // completion looks.
    tarn_test::shell_output("sqlite3 " + copy.string() +
                            " \"CREATE TABLE blobs(digest TEXT PRIMARY KEY); INSERT INTO blobs VALUES('" + d +
                            "')\"");
  });
  EXPECT_EQ(query("SELECT COUNT(*) FROM blobs WHERE digest='" + listed + "'"), "1");
  // Not a SQLite file, so nobody can tell which digests it would list. The core must then keep
  // every row, as the next job shows with content that nothing names.
  std::ofstream(tmp_ / "data" / "backups" / "pre-upgrade-v21-2.db") << "not a database";
  const std::string unread = failed_with("backups unreadable", [](const std::string&) {});
  EXPECT_EQ(query("SELECT COUNT(*) FROM blobs WHERE digest='" + unread + "'"), "1");
  fs::remove(tmp_ / "data" / "backups" / "pre-upgrade-v21-2.db");
}

TEST_F(GamesE2E, AKilledEngineKeepsLeasesAndAnsweredRevisions) {
  const std::string project = saved_project("Crash");
  const auto kill_engine = [&] {
    ::kill(core_->client.pid(), SIGKILL);
    core_->client.wait_exit();
    // Records that the old process has already ended, before `start` replaces the object that
    // stands for it.
    core_->stopped = true;
    start();
  };
  // Killed between an upload and its completion: the lease still works.
  submit(project, 1, "b1", {{"kind", "build"}});
  GameWorker w = worker();
  w.claim();
  ASSERT_EQ(w.upload("index.html", "<p>", "text/html")["ok"], true);
  kill_engine();
  // The lease is in the database and not in the core's memory, so the worker goes on with the
  // token it had.
  EXPECT_TRUE(w.heartbeat());
  ASSERT_EQ(w.complete_build()["body"]["value"]["state"], "SUCCEEDED");
  EXPECT_NE(value("game.build", {{"project_id", project}}), nullptr);

  // Killed right after a completion's answer: the revision is there.
  submit(project, 1, "s1", {{"kind", "save"}});
  w.claim();
  const json doc = gdevelop_document({{"saved", "before the kill"}});
  ASSERT_EQ(
      w.complete({{"ok", true}, {"snapshot", doc}, {"engine_revision", PINNED}})["body"]["value"]["state"],
      "SUCCEEDED");
  // The kill follows the answer directly. A revision that was answered for must already have been
  // written durably.
  kill_engine();
  json got = value("game.get", {{"project_id", project}});
  EXPECT_EQ(got["revision"], 2);
  EXPECT_EQ(got["snapshot"], doc);

  // Killed with a worker mid-job that never comes back: once the lease runs
  // out, recovery queues the job again and drops what it staged.
  submit(project, 2, "b2", {{"kind", "build"}});
  GameWorker lost = worker();
  lost.claim();
  lost.upload("index.html", "<p>lost</p>", "text/html");
  kill_engine();
  EXPECT_TRUE(lost.heartbeat()) << "the lease outlives the engine";
  lost.vanish();
  // The heartbeat just before has renewed the lease, so it is ended by hand instead of being
  // waited for.
  expire(query("SELECT id FROM game_jobs WHERE command_id='b2'"));
  json again = worker().claim();
  EXPECT_EQ(again["attempts"], 1);
  // The files the lost worker staged are dropped with its lease, so the next attempt starts from
  // nothing.
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_assets WHERE path LIKE 'builds/" +
                  again["id"].get<std::string>() + "/%'"),
            "0");
}

// A completion that has committed answers as it committed: a cancel that
// lands while its large answer is being written out changes nothing.
TEST_F(GamesE2E, ACancelAfterTheCompletionCommitsKeepsItsAnswer) {
  const std::string project = saved_project("Cancelled");
  submit(project, 1, "s1", {{"kind", "save"}});
  // The answer is held while it is written, until the file exists.
  const fs::path go = tmp_ / "answer-go";
  // The running core does not have the hold knob, so it is ended before another one opens the same
  // data.
  core_->stop();
  core_ = std::make_unique<CoreProcess>(
      tmp_ / "data", std::vector<std::string>{tarn_test::KNOBS_PROFILE},
      std::vector<std::pair<std::string, std::string>>{{"TARN_TEST_ANSWER_HOLD", go.string()}});
  GameWorker w = worker();
  w.claim();
  // Many small notes: an answer heavy enough to be written on the pool.
  json notes = json::array();
  for (int i = 0; i < 5000; ++i) notes.push_back("note " + std::to_string(i));
  const json report = {
      {"ok", true}, {"snapshot", gdevelop_document()}, {"engine_revision", PINNED}, {"notes", notes}};
  // Sent without waiting: the answer is held back until the file `go` exists.
  ASSERT_TRUE(core_->client.send(tarn_test::request(
      "done", "game.complete", game_params({{"job_id", w.job_id()}, {"lease_token", w.lease()}}, report))));
  // The core reports the hold on stderr. By then the completion is done and only its answer is
  // still to be written, which is the moment this test is about.
  ASSERT_TRUE(tarn_test::wait_until(
      [&] { return core_->client.stderr_text().find("answer holding") != std::string::npos; }));
  ASSERT_TRUE(core_->client.send(tarn_test::cancel("done")));
  // Answered after the cancel was read: the cancel has reached the request.
  EXPECT_EQ(core_->client.call("after", "core.ping", {{"nonce", "n"}})["ok"], true);
  tarn_test::write_file(go, "");
  json answered;
  // Reads past events and other responses until the held answer arrives. An empty object stays if
  // it never comes, and the next check then fails.
  while (auto frame = core_->client.read(std::chrono::seconds(30)))
    if ((*frame)["request_id"] == "done") {
      answered = *frame;
      break;
    }
  EXPECT_EQ(answered["ok"], true) << answered.dump().substr(0, 400);
  EXPECT_EQ(answered["body"]["value"]["state"], "SUCCEEDED");
  EXPECT_TRUE(answered["body"]["value"]["result"]["notes"] == notes);
  EXPECT_EQ(answered["body"]["value"]["result"]["revision"], 2);
  // The stored head agrees with the answer. Reporting CANCELLED here would have told the caller
  // that nothing was saved.
  EXPECT_EQ(query("SELECT head_revision FROM game_projects WHERE id='" + project + "'"), "2");
}

// A build job's browser build played by real Chromium at the head; a build
// of an older revision may not be played.
TEST_F(GamesE2E, APlaytestPlaysTheHeadsBuildInChromium) {
  const std::string project = saved_project("Browser");
  const std::string build = browser_build(project, 1, "build-1");
  ASSERT_FALSE(build.empty());
  ASSERT_EQ(submit_playtest(project, 1, "pt-1", tarn_test::browser_game::desktop_script(build))["ok"], true);
  auto w = playtester();
  // Takes the job, plays its script in the browser and uploads the screenshots. `complete` then
  // sends the receipt that goes with them.
  w.claim_and_play();
  json done = w.complete();
  ASSERT_EQ(done["body"]["value"]["state"], "SUCCEEDED") << done.dump().substr(0, 2000);
  const json receipt = done["body"]["value"]["result"]["receipt"];
  EXPECT_EQ(receipt["errors"], json::array());
  ASSERT_EQ(receipt["screenshots"].size(), 2u);
  // The stored screenshots are the browser's PNGs, named by their SHA-256.
  const json stored = done["body"]["value"]["result"]["screenshots"];
  // The receipt and the stored list are in the same order, so one index serves both and also the
  // worker's own shots.
  for (std::size_t k = 0; k < 2; ++k) {
    json chunk = value("game.asset.read", {{"project_id", project}}, {{"digest", stored[k]["digest"]}});
    const auto png = tarn_engine::util::decode_base64(chunk["data_base64"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(*png, w.played().shots[k].png);
    const fs::path file = tmp_ / ("shot" + std::to_string(k) + ".png");
    std::ofstream(file, std::ios::binary) << *png;
    // Two digests describe one picture: the store's, used to read it, and the SHA-256 in the
    // receipt, worked out again here by another program.
    EXPECT_EQ(tarn_test::shell_output("sha256sum " + file.string()).substr(0, 64),
              receipt["screenshots"][k]["sha256"]);
  }
  // The build is promoted to content paths and the evidence kept with the job.
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_assets WHERE path LIKE 'builds/content/%'"), "5");

  // A newer revision: the old build is no longer the project's.
  save_until(project, 2);
  json refused_old = submit_playtest(project, 2, "pt-old", tarn_test::browser_game::desktop_script(build));
  EXPECT_EQ(refused_old["error"]["message"], "Playtest must use the current project's saved build.");
  // A build that never existed is refused in the same words as an old one.
  json unknown =
      submit_playtest(project, 2, "pt-none", tarn_test::browser_game::desktop_script("build_nothing"));
  EXPECT_EQ(unknown["error"]["message"], "Playtest must use the current project's saved build.");
}

// A script in its positional form: every record an array of its field
// values in order, an action's type first.
json positional(const json& script) {
  // The order of the names is the order of the values in the array form. An action of a type not
  // listed here makes `at` throw.
  static const std::map<std::string, std::vector<std::string>> FIELDS = {{"key", {"keys", "duration_ms"}},
                                                                         {"pointer", {"phase", "x", "y"}},
                                                                         {"touch", {"phase", "points"}},
                                                                         {"wait", {"duration_ms"}},
                                                                         {"screenshot", {"label"}},
                                                                         {"text", {"text"}},
                                                                         {"assert_text", {"text"}},
                                                                         {"observe", {}},
                                                                         {"reload", {}}};
  json actions = json::array();
  for (const json& a : script["actions"]) {
    // A key action, for example, becomes its type followed by its keys and its duration, and an
    // "observe" is an array holding its type alone.
    json one = json::array({a["type"]});
    for (const std::string& field : FIELDS.at(a["type"])) {
      json value = a[field];
      if (field == "points") {
        json points = json::array();
        // Points are records themselves and so turn into arrays as well, each as id, x and y.
        for (const json& p : value) points.push_back({p["id"], p["x"], p["y"]});
        value = std::move(points);
      }
      one.push_back(std::move(value));
    }
    actions.push_back(std::move(one));
  }
  // The outer record in order: build id, viewport as width and height, time budget, actions.
  return json::array({script["build_id"],
                      {script["viewport"]["width"], script["viewport"]["height"]},
                      script["timeout_ms"],
                      std::move(actions)});
}

// The positional form passes the check on submission and its receipt the
// check on completion, as the named form does.
TEST_F(GamesE2E, APositionalScriptIsPlayedAndCompleted) {
  const std::string project = saved_project("Positional");
  const std::string build = browser_build(project, 1, "build-p");
  ASSERT_FALSE(build.empty());
  const json script = positional(tarn_test::browser_game::desktop_script(build));
  const json submitted = submit_playtest(project, 1, "pt-positional", script);
  ASSERT_EQ(submitted["ok"], true) << submitted.dump();
  auto w = playtester();
  const json job = w.claim_and_play();
  // The request is handed out as it was sent, not rewritten into the named form, so a worker must
  // understand both.
  EXPECT_EQ(job["request"]["playtest"], script);
  const json done = w.complete();
  ASSERT_EQ(done["body"]["value"]["state"], "SUCCEEDED") << done.dump().substr(0, 600);
  EXPECT_EQ(done["body"]["value"]["result"]["receipt"]["screenshots"].size(), 2u);
}

// Receipts are outside input: each change below is refused with nothing
// written, and the worker may still complete the job correctly.
TEST_F(GamesE2E, AReceiptMustRetellTheLeasedBuildAndItsScreenshots) {
  const std::string project = saved_project("Receipts");
  // Revision 7 gives the receipt checks a number that can be written in several ways, such as "7",
  // "+7" and "07".
  save_until(project, 7);
  const std::string build = browser_build(project, 7, "build-7");
  const json script = tarn_test::browser_game::narrow_script(build);
  ASSERT_EQ(submit_playtest(project, 7, "pt-first", script)["ok"], true);
  auto w = playtester();
  w.claim_and_play();
  // The correct report. Every case copies it and changes one thing, and in the end it is sent
  // unchanged.
  const json good = w.payload();
  const std::string job = w.game_worker().job_id();
  const std::string lease = w.game_worker().lease();
  const std::string MISMATCH = "Playtest receipt does not match the leased build and stored screenshots.";
  // A file staged under this lease beside the real screenshots.
  json put = w.game_worker().upload("evidence/spare.png", "\x89PNG\r\n\x1a\nspare", "image/png");
  const std::string spare_digest = put["body"]["value"].value("digest", "");
  const auto with = [&](const std::function<void(json&)>& change) {
    json p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    json payload;
  };
  const std::vector<Case> cases = {
      {"a manifest, even null", with([](json& p) { p["manifest"] = nullptr; })},
      {"102,401 bytes", with([](json& p) {
         // "pad" is added empty so that its name and quotes are counted, then filled up to the
         // exact size. 102,401 bytes is one over the limit, and the passing forms below include
         // one of 102,400.
         p["receipt"]["pad"] = "";
         p["receipt"]["pad"] = std::string(102401 - p.dump().size(), 'x');
       })},
      {"revision 7 as a number", with([](json& p) { p["receipt"]["revision"] = 7; })},
      {"revision 6", with([](json& p) { p["receipt"]["revision"] = "6"; })},
      {"version 1.0", with([](json& p) { p["receipt"]["version"] = 1.0; })},
      {"width 390.0", with([](json& p) { p["receipt"]["viewport"]["width"] = 390.0; })},
      {"elapsed past the budget", with([&](json& p) { p["receipt"]["elapsed_ms"] = 22001; })},
      {"another build digest", with([](json& p) { p["receipt"]["build_sha256"] = std::string(64, 'f'); })},
      {"actions reordered",
       with([](json& p) { std::swap(p["receipt"]["actions"][1], p["receipt"]["actions"][2]); })},
      {"one action short", with([](json& p) { p["receipt"]["actions"].erase(6); })},
      {"a screenshot under another lease's path", with([&](json& p) {
         // Swaps the lease inside the path and leaves the rest, so the entry looks right but names
         // files of a lease that is not this one.
         std::string path = p["screenshots"][0]["path"];
         path.replace(path.find(lease), lease.size(), "lease_0000000000000000");
         p["screenshots"][0]["path"] = path;
       })},
      {"a digest the staged row does not have",
       with([&](json& p) { p["screenshots"][0]["digest"] = spare_digest; })},
      {"a missing receipt", with([](json& p) { p.erase("receipt"); })},
  };
  const std::string before = game_dump();
  for (const auto& c : cases) {
    json r = w.complete(c.payload);
    EXPECT_EQ(r["error"]["message"], MISMATCH) << c.name << ": " << r.dump().substr(0, 300);
  }
  // One comparison covers all the refusals, as none of them may have written anything.
  EXPECT_EQ(game_dump(), before);
  // The first worker still holds its lease and completes correctly.
  EXPECT_EQ(w.complete(good)["body"]["value"]["state"], "SUCCEEDED");

  // Passing forms, one job each, reusing what the browser played.
  const auto replayed = [&](const std::string& command, const std::function<void(json&)>& change) {
    EXPECT_EQ(submit_playtest(project, 7, command, script)["ok"], true);
    auto again = playtester();
    // Uploads the screenshots recorded earlier instead of starting the browser again, so these
    // jobs differ only in their receipts.
    again.claim_and_replay(w.played());
    json p = again.payload();
    change(p);
    return again.complete(p);
  };
  // The stored digests go stale: the check recomputes them from the blobs.
  sql("UPDATE game_builds SET manifest=(SELECT json_group_array(json_set(value,'$.sha256','" +
      std::string(64, '0') + "')) FROM json_each(manifest)) WHERE id='" + build + "'");
  struct Pass {
    const char* name;
    std::function<void(json&)> change;
  };
  // The receipt's revision is read as a decimal number in a string, so a plus sign or a leading
  // zero still means 7. Key order inside the viewport does not matter either.
  const std::vector<Pass> passing = {
      {"revision +7", [](json& p) { p["receipt"]["revision"] = "+7"; }},
      {"revision 07", [](json& p) { p["receipt"]["revision"] = "07"; }},
      {"viewport keys in the other order",
       [](json& p) { p["receipt"]["viewport"] = json::parse(R"({"height":844,"width":390})"); }},
      {"exactly 102,400 bytes",
       [](json& p) {
         p["receipt"]["pad"] = "";
         p["receipt"]["pad"] = std::string(102400 - p.dump().size(), 'x');
       }},
  };
  int n = 0;
  for (const auto& c : passing) {
    json r = replayed("pt-pass-" + std::to_string(++n), c.change);
    EXPECT_EQ(r["body"]["value"]["state"], "SUCCEEDED") << c.name << ": " << r.dump().substr(0, 300);
  }
  // Files staged under the evidence path itself that are no screenshots.
  struct Staged {
    const char* name;
    std::string bytes;
  };
  // The lengths are given because the JPEG header contains NUL bytes. The second file has the
  // first seven of the eight signature bytes, one short of a PNG.
  const std::vector<Staged> not_png = {
      {"a JPEG under .png", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12)},
      {"a 7-byte file", std::string("\x89PNG\r\n\x1a", 7)},
  };
  for (const auto& c : not_png) {
    ASSERT_EQ(submit_playtest(project, 7, std::string("pt-") + c.name, script)["ok"], true);
    auto bad = playtester();
    tarn_test::Played forged = w.played();
    // Only the stored bytes change. The file is staged at the proper evidence path, so what is
    // left to catch it is a check of the content.
    forged.shots[0].png = c.bytes;
    bad.claim_and_replay(forged);
    const std::string dump = game_dump();
    EXPECT_EQ(bad.complete()["error"]["message"], MISMATCH) << c.name;
    EXPECT_EQ(game_dump(), dump) << c.name;
    // Ends the job as failed, so that the project is free for the next case's playtest.
    bad.complete({{"ok", false}});
  }
}

// The engine killed after the worker's uploads, before its completion.
TEST_F(GamesE2E, AKilledEngineKeepsAPlaytestsLease) {
  const std::string project = saved_project("PlayCrash");
  const std::string build = browser_build(project, 1, "build-c");
  const auto kill_engine = [&] {
    ::kill(core_->client.pid(), SIGKILL);
    core_->client.wait_exit();
    core_->stopped = true;
    start();
  };
  const json script = tarn_test::browser_game::desktop_script(build);
  ASSERT_EQ(submit_playtest(project, 1, "pt-c1", script)["ok"], true);
  auto w = playtester();
  w.claim_and_play();
  kill_engine();
  // The screenshots were uploaded to the old process. The new one has to find their rows and files
  // again to accept the receipt.
  EXPECT_EQ(w.complete()["body"]["value"]["state"], "SUCCEEDED");

  ASSERT_EQ(submit_playtest(project, 1, "pt-c2", script)["ok"], true);
  auto lost = playtester();
  lost.claim_and_replay(w.played());
  const std::string job = lost.game_worker().job_id();
  // One row for each screenshot, staged under the job until it is completed or given up.
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_assets WHERE path LIKE 'builds/" + job + "/%'"), "2");
  kill_engine();
  expire(job);
  // An ordinary game worker is enough here, as only the recovery of the job is of interest.
  json again = worker().claim();
  EXPECT_EQ(again["id"], job);
  EXPECT_EQ(query("SELECT COUNT(*) FROM game_assets WHERE path LIKE 'builds/" + job + "/%'"), "0");
  // The job runs again under another lease, so the first worker's late report is refused although
  // its receipt was right.
  EXPECT_EQ(lost.complete()["error"]["message"], CONFLICT);
}

// The owner key through a real sign-in with the test cloud service: each
// person sees only their own games, a session naming nobody opens none, and
// signing out brings the local games back.
TEST(GamesCloudE2E, EachOwnerSeesOnlyTheirOwnGames) {
  TempDir tmp("tarn-e2e-games-cloud");
  ASSERT_TRUE(tarn_test::make_loopback_certs(tmp.path()));
  tarn_test::CloudService service(tmp.path(), tmp.path());
  fs::create_directories(tmp / "ws");
  CoreProcess core(tmp / "data",
                   {"--scripted-provider", "http://127.0.0.1:9", "--smoke-web-ca", (tmp / "ca.pem").string()},
                   service.env(), {"TARN_CLOUD_RUNTIME"});
  const std::string ws = core.ok("workspace.open", {{"root_path", (tmp / "ws").string()}})["workspace_id"];
  const auto game = [&](std::string_view method, json fields, json payload = nullptr) {
    return core.call(method, game_params(std::move(fields), std::move(payload)));
  };
  const auto names = [&] {
    std::vector<std::string> out;
    json listed = game("game.list", {});
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    for (const auto& p : listed["body"]["value"]["projects"]) out.push_back(p["name"]);
    return out;
  };
  // Made before anyone signs in, so it belongs to the local owner. Its command id is used again
  // below by the signed-in person.
  ASSERT_EQ(game("game.create", {{"workspace_id", ws}, {"name", "Local game"}, {"command_id", "one"}},
                 {{"template", "arena"}})["ok"],
            true);

  ASSERT_EQ(core.ok("cloud.email_code", {{"email", "person@example.com"}}), json::object());
  // The test service records the requests it receives, and the code is read from the newest one in
  // place of an e-mail.
  const std::string code = service.requests("/auth/v1/otp").back()["email_code"];
  ASSERT_EQ(core.ok("cloud.email_verify", {{"email", "person@example.com"}, {"code", code}})["signed_in"],
            true);
  // Signing in changes the owner, and the local game is no longer listed although it is still in
  // the same database.
  EXPECT_EQ(names(), std::vector<std::string>{});
  // The same command id is another owner's: no conflict with the local job.
  json cloud_job = game("game.create", {{"workspace_id", ws}, {"name", "Cloud game"}, {"command_id", "one"}},
                        {{"template", "arena"}});
  ASSERT_EQ(cloud_job["ok"], true) << cloud_job.dump();
  EXPECT_EQ(names(), std::vector<std::string>{"Cloud game"});
  // Keyed by the digest of the person's "sub" claim.
  const std::string sub = json::parse(service.command("session person@example.com 3600"))["user"]["id"];
  // Written without a newline, since the digest must cover the claim's text alone.
  std::ofstream(tmp / "sub") << sub;
  const std::string owner =
      "cloud:" + tarn_test::shell_output("b3sum --no-names " + (tmp / "sub").string()).substr(0, 64);
  EXPECT_EQ(tarn_test::shell_output("sqlite3 " + (tmp / "data" / "tarn.db").string() +
                                    " \"SELECT owner FROM game_projects WHERE name='Cloud game'\""),
            owner + "\n");
  // The local game is another owner's: it is not there for this person.
  const std::string local_id =
      tarn_test::shell_output("sqlite3 " + (tmp / "data" / "tarn.db").string() +
                              " \"SELECT id FROM game_projects WHERE name='Local game'\"")
          .substr(0, 21);
  // The same message as for an id that does not exist, so the answer does not give away that
  // somebody else has such a game.
  EXPECT_EQ(game("game.get", {{"project_id", local_id}})["error"]["message"], "Game project is unavailable.");

  // A session whose token names nobody: every game method refuses alike.
  const auto b64url = [](const std::string& text) {
    std::string b = tarn_engine::util::encode_base64url(text);
    return b;
  };
  // Shaped like a JWT, three parts joined by dots. Its claims hold an e-mail address but no "sub",
  // and the owner key is made from "sub" alone.
  const json nobody = {
      {"access_token", b64url("{}") + "." + b64url(R"({"email":"x@y"})") + "." + b64url("s")},
      {"refresh_token", "r"},
      {"expires_at", 9999999999}};
  core.ok("credentials.set", {{"provider_id", "tarn-cloud"}, {"secret", nobody.dump()}});
  // The calls carry no fields at all, yet none is answered with "Choose a project.": the owner is
  // settled before the request is looked at.
  for (const char* method :
       {"game.import.ready", "game.list", "game.get", "game.create", "game.submit", "game.jobs", "game.claim",
        "game.complete", "game.heartbeat", "game.cancel", "game.events", "game.asset.put", "game.asset.read",
        "game.release", "game.build"}) {
    json e = game(method, {});
    EXPECT_EQ(e["error"]["code"], "UNAUTHORIZED") << method << e.dump();
    EXPECT_EQ(e["error"]["message"], "Sign in again to open your games.") << method;
  }
  // A "sub" is present but 128 characters long, and that is refused like one that is absent.
  const json long_sub = {
      {"access_token", b64url("{}") + "." + b64url(json{{"sub", std::string(128, 's')}}.dump()) + ".s"}};
  core.ok("credentials.set", {{"provider_id", "tarn-cloud"}, {"secret", long_sub.dump()}});
  EXPECT_EQ(game("game.list", {})["error"]["code"], "UNAUTHORIZED");
  // An unreadable session asks for a sign-in like the others.
  core.ok("credentials.set", {{"provider_id", "tarn-cloud"}, {"secret", "not json"}});
  EXPECT_EQ(game("game.list", {})["error"]["code"], "UNAUTHORIZED");

  // Signed out: the local games are back.
  core.ok("cloud.sign_out");
  // The cloud game is hidden in turn, which shows that the two owners are kept apart in both
  // directions.
  EXPECT_EQ(names(), std::vector<std::string>{"Local game"});
}

}  // namespace
}  // namespace games_test
