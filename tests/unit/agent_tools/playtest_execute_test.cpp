// The playtest tool in process, over a real engine and game store, with the
// wait between polls injected: a call executed again meets its first job and
// base revision, cancellation sends one "game.cancel" whatever it answers, an
// already cancelled run asks nothing, and a failed job answers its record.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/game_playtest/playtest.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/agent_tools/tool_engine.hpp"

namespace playtest_execute_test {
namespace {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace studio = tarn_engine::agent::game_studio;
using nlohmann::json;
using tarn_engine::CancellationToken;
using tarn_engine::Engine;
using tarn_engine::sandbox::docker::FileEntry;

// Runs the "web_playtest" tool on browser builds made from the task's own sources. A test calls
// snapshot() to get a project and build, then play() to submit a playtest of them and wait with an
// injected pause. Both depend on work_.tree: snapshot() records its digest with the build, and a
// first call is refused if the tree has changed since. Jobs are found afterwards by command_id(),
// which reads the current turn.
class PlaytestTool : public tarn_test::ToolEngine {
 protected:
  PlaytestTool() : ToolEngine("tarn-playtest-tool") {}
  void SetUp() override {
    ToolEngine::SetUp();
    // Stops here if the base SetUp failed, as the task and workspace ids would not be set.
    if (HasFatalFailure()) return;
    facts_.task_id = task_id_;
    facts_.workspace_id = workspace_id_;
    facts_.games = true;
    // The web tools need this switch besides the one for games; without it the call is refused
    // before anything is loaded.
    facts_.browser_checks = true;
    work_.turns = 3;
    work_.tree = tarn_engine::agent::tree::TaskTree::from_entries({{"src/app.js", "go()", 0644}});
  }

  // The task's browser project with a build of the tree as it is now.
  json snapshot(const std::string& page = "<html></html>") {
    // The page is the built output and is separate from the sources in work_.tree. Changing it
    // alone does not make a snapshot stale, as the digest is taken from the tree.
    std::vector<FileEntry> files = {{"index.html", page, 0644}};
    auto r = tarn_test::run_async(io_, tarn_engine::games::playtest::snapshot_browser_game(
                                           *engine_, facts_.task_id, facts_.workspace_id, std::move(files),
                                           work_.tree.digest(), "dist"));
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // a null record returned.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : json();
  }
  studio::GameAnswer play(const json& built, studio::Pause pause, const std::string& id = "call-1") {
    // Both ids come from the snapshot, so the playtest is tied to one particular build. The single
    // screenshot keeps the list of actions short but valid.
    const json args = {{"project_id", built["project_id"]},
                       {"build_id", built["build_id"]},
                       {"viewport", {{"width", 800}, {"height", 600}}},
                       {"timeout_ms", 5000},
                       {"actions", {{{"type", "screenshot"}, {"label", "a"}}}}};
    auto r = tarn_test::run_async(io_, studio::execute_game(*engine_, facts_, cancel_, work_, id,
                                                            "web_playtest", args.dump(), std::move(pause)));
    return r ? *r : studio::GameAnswer{r.error().message, false};
  }
  // Made like the ids of the other game jobs but with its own prefix. On turn 3 with "call-1" the
  // digested text is the task id followed by ":3:call-1".
  std::string command_id(const std::string& call_id) const {
    return "playtest-agent-" +
           tarn_engine::util::digest_hex(facts_.task_id + ":" + std::to_string(work_.turns) + ":" + call_id);
  }
  // Counts its calls and runs `at(n)` on the n-th; answers whether the wait
  // ended without cancellation.
  static studio::Pause counting(int& calls, std::function<bool(int)> at) {
    // `calls` is held by reference and must outlive the pause; `at` is copied. The number passed
    // to `at` starts at 1.
    return [&calls, at](const CancellationToken&) -> asio::awaitable<bool> { co_return at(++calls); };
  }

  tarn_engine::agent::RunFacts facts_;
  CancellationToken cancel_;
  tarn_engine::agent::Work work_;
};

TEST_F(PlaytestTool, ACallExecutedAgainKeepsItsCommandIdAndFirstBaseRevision) {
  const json first = snapshot();
  ASSERT_EQ(first["revision"], 1);
  int pauses = 0;
  const auto queued = play(first, counting(pauses, [](int) { return true; }));
  const auto jobs = column("SELECT id FROM game_jobs WHERE command_id='" + command_id("call-1") + "'");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(queued.text,
            "Playtest " + jobs[0] + " remains queued; check its durable job before making QA claims.");
  EXPECT_FALSE(queued.ok);
  // No worker runs, so the call gives up after a hundred pauses and leaves its job queued for the
  // repeat below.
  EXPECT_EQ(pauses, 100);

  // The sources change and are snapshotted again: the project moves on to revision 2.
  work_.tree = tarn_engine::agent::tree::TaskTree::from_entries({{"src/app.js", "go(2)", 0644}});
  // The same task snapshots into the same project, so this adds a revision instead of creating a
  // second project.
  ASSERT_EQ(snapshot("<html>2</html>")["revision"], 2);
  pauses = 0;
  // The arguments still name the first build although the tree has changed. A new call would be
  // refused as stale; this one has a known command id and gets its first job back.
  const auto again = play(first, counting(pauses, [](int) { return true; }));
  EXPECT_EQ(again.text, queued.text);
  // Selects by kind and not by command id, so a second job filed under any other id would show up
  // as an extra row.
  EXPECT_EQ(column("SELECT id || ' ' || base_revision FROM game_jobs WHERE kind='playtest'"),
            std::vector<std::string>{jobs[0] + " 1"});
}

TEST_F(PlaytestTool, CancellationStopsTheJobOnce) {
  struct Case {
    const char* label;
    bool cancel_fails;
  } cases[] = {{"the job is cancelled", false}, {"the cancel request fails", true}};
  // One build serves both cases; the call ids "cancel-0" and "cancel-1" keep their jobs apart.
  const json built = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = std::string("cancel-") + (c.cancel_fails ? "1" : "0");
    int pauses = 0;
    const auto answer = play(built,
                             counting(pauses,
                                      [&](int n) {
                                        // The first pause lets one poll go through, so
                                        // cancellation arrives while the job is already being
                                        // watched. That makes two pauses in all.
                                        if (n < 2) return true;
                                        // With the job in other hands the cancel request fails,
                                        // but the answer to the caller must stay the same.
                                        if (c.cancel_fails)
                                          sql("UPDATE game_jobs SET owner='someone-else' WHERE command_id='" +
                                              command_id(id) + "'");
                                        return false;
                                      }),
                             id);
    EXPECT_EQ(answer.text, "Cancelled; browser job stopped, saved game retained.");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(pauses, 2);
    const auto job = column("SELECT id FROM game_jobs WHERE command_id='" + command_id(id) + "'");
    ASSERT_EQ(job.size(), 1u);
    // One event in the normal case shows that the request was not repeated; none in the other
    // shows that the failed request left no trace on the job.
    EXPECT_EQ(column("SELECT count(*) FROM game_job_events WHERE job_id='" + job[0] +
                     "' AND summary='Cancellation requested'"),
              std::vector<std::string>{c.cancel_fails ? "0" : "1"});
    EXPECT_EQ(column("SELECT state FROM game_jobs WHERE id='" + job[0] + "'"),
              std::vector<std::string>{c.cancel_fails ? "QUEUED" : "CANCELLED"});
  }
}

TEST_F(PlaytestTool, AnAlreadyCancelledRunAsksNothing) {
  const json built = snapshot();
  // Cancels the token itself before the call, unlike the test above, where the pause reports the
  // cancellation.
  cancel_.cancel();
  int pauses = 0;
  const auto answer = play(built, counting(pauses, [](int) { return true; }));
  EXPECT_EQ(answer.text, "Cancelled.");
  EXPECT_FALSE(answer.ok);
  // Together with the empty job count below, this shows that the token is checked before the
  // submission and not just before the first wait.
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(column("SELECT count(*) FROM game_jobs WHERE kind='playtest'"), std::vector<std::string>{"0"});
}

TEST_F(PlaytestTool, AFailedJobAnswersItsRecord) {
  const json built = snapshot();
  // The worker talks to the same store through game(), so what it completes is what the tool's
  // next poll reads.
  tarn_test::GameWorker w([this](std::string_view m, json p) { return game(m, std::move(p)); });
  int pauses = 0;
  const auto answer =
      play(built, counting(pauses, [&](int n) {
             // The worker acts during the second pause, so the first poll still sees an unfinished
             // job and the second one sees the failure.
             if (n == 2) {
               EXPECT_EQ(w.claim()["kind"], "playtest");
               EXPECT_EQ(w.complete({{"ok", false}, {"error", "The page did not load."}})["ok"], true);
             }
             return true;
           }));
  EXPECT_FALSE(answer.ok);
  // A failed job is answered with its whole record as JSON, not with a sentence, so the caller can
  // read the state and the job's id from it.
  const json job = json::parse(answer.text);
  EXPECT_EQ(job["state"], "FAILED");
  // The record carries the id under both names, and they must agree.
  EXPECT_EQ(job["job_id"], job["id"]);
  EXPECT_EQ(job["id"], w.job_id());
  EXPECT_EQ(pauses, 2);
}

// A snapshot of other sources than the current tree, or of another task,
// is stale; a project that is not browser code is not checked.
TEST_F(PlaytestTool, StaleEvidenceIsRefusedBeforeAnySubmission) {
  const json built = snapshot();
  // The edit changes the tree's digest, while the build still carries the digest of the old
  // sources.
  work_.tree = tarn_engine::agent::tree::TaskTree::from_entries({{"src/app.js", "edited()", 0644}});
  int pauses = 0;
  EXPECT_EQ(play(built, counting(pauses, [](int) { return true; })).text,
            "Snapshot this task's current browser sources before playtesting.");
  // No job and no pause: the refusal comes before the submission, so there is nothing left to
  // cancel or clean up.
  EXPECT_EQ(column("SELECT count(*) FROM game_jobs WHERE kind='playtest'"), std::vector<std::string>{"0"});
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace playtest_execute_test
