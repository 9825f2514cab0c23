// The game tools in process, over a real engine and game store: the switches
// and the name check after the loads, and the job wait with an injected
// pause, which decides when the run is cancelled and what the store looks
// like at each poll.
#include "tarn-engine/src/agent/game_studio/game_studio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/agent_tools/tool_engine.hpp"

namespace game_studio_test {
namespace {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace studio = tarn_engine::agent::game_studio;
using nlohmann::json;
using tarn_engine::CancellationToken;
using tarn_engine::Engine;

// Runs game tool calls against a real engine with two workspaces. A test saves projects through
// game(), makes a tool call with call(), then finds the resulting job in game_jobs by
// command_id(). Both call() and command_id() read facts_.task_id and work_.turns, so the turn must
// not change between a call and the lookup of its job. The injected pause is the only place where
// a test can act while a call is still waiting.
class GameStudio : public tarn_test::ToolEngine {
 protected:
  GameStudio() : ToolEngine("tarn-game-studio") {}
  void SetUp() override {
    ToolEngine::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // lines below would go on to use an engine or ids that were not set up.
    if (HasFatalFailure()) return;
    fs::create_directories(tmp_ / "other");
    // The second workspace lives in the same engine, so a project can exist and load and still
    // belong to the wrong workspace.
    auto other = tarn_test::run_async(io_, engine_->workspaces().open_workspace((tmp_ / "other").string()));
    ASSERT_TRUE(other) << other.error().message;
    ws_ = workspace_id_;
    other_ws_ = other->workspace_id;
    facts_.task_id = task_id_;
    facts_.workspace_id = ws_;
    facts_.games = true;
    // The turn number is part of each job's command id; the value only has to stay fixed until a
    // test wants a new id.
    work_.turns = 4;
  }

  tarn_test::GameWorker worker() {
    return tarn_test::GameWorker([this](std::string_view m, json p) { return game(m, std::move(p)); });
  }
  // A project at revision 1 in `ws`.
  std::string saved_project(const std::string& ws, const std::string& name) {
    // The last argument carries the name, so two projects made in one test get different create
    // strings as long as their names differ.
    return tarn_test::saved_game([this](std::string_view m, json p) { return game(m, std::move(p)); }, ws,
                                 name, "create-" + name);
  }
  // One call; an error is its message with ok false, as the frame answers it.
  studio::GameAnswer call(const std::string& name, const json& args, studio::Pause pause = {},
                          const std::string& id = "call-1") {
    // The tool takes its arguments as JSON text, hence the dump. The coroutine is run to its end
    // here, so every pause and poll has happened by the time call() returns.
    auto r = tarn_test::run_async(
        io_, studio::execute_game(*engine_, facts_, cancel_, work_, id, name, args.dump(), std::move(pause)));
    return r ? *r : studio::GameAnswer{r.error().message, false};
  }
  // Rebuilds the id under which the tool files its job, a digest of task, turn and call id. On
  // turn 4 with "call-1" the digested text is the task id followed by ":4:call-1".
  std::string command_id(const std::string& call_id) const {
    return "game-agent-" +
           tarn_engine::util::digest_hex(facts_.task_id + ":" + std::to_string(work_.turns) + ":" + call_id);
  }
  // A pause that counts its calls and runs `at(n)` on the n-th; it
  // answers whether the wait ended without cancellation.
  studio::Pause counting(int& calls, std::function<bool(int)> at) {
    // The counter is held by reference and must outlive the pause; `at` is copied in. The count
    // rises before `at` runs, so the first pause sees 1, and the body runs only once the tool
    // awaits it.
    return [&calls, at](const CancellationToken&) -> asio::awaitable<bool> { co_return at(++calls); };
  }

  std::string ws_, other_ws_;
  tarn_engine::agent::RunFacts facts_;
  // Stays uncancelled in all of these tests: a cancelled run is played by a pause that answers
  // false.
  CancellationToken cancel_;
  tarn_engine::agent::Work work_;
};

TEST_F(GameStudio, SwitchesAndNamesAreCheckedInTheirOrder) {
  // Both projects load equally well and differ in workspace, so the "game_foo" rows can tell the
  // workspace refusal from a failed load.
  const std::string mine = saved_project(ws_, "Mine");
  const std::string theirs = saved_project(other_ws_, "Theirs");
  struct Case {
    bool games;
    std::string name;
    std::string project;
    std::string text;
    bool ok;
  } cases[] = {
      // Switched off, nothing is read: a missing project would fail its load.
      {false, "game_inspect_project", "missing", "Rari Ruduza tools are unavailable for this run.", false},
      {false, "game_checkpoint", mine, "Rari Ruduza tools are unavailable for this run.", false},
      // The web names need browser verification, whatever the game switch says.
      {false, "web_playtest", "missing", "Browser verification is unavailable for this run.", false},
      {true, "web_snapshot_browser_build", mine, "Browser verification is unavailable for this run.", false},
      {true, "game_playtest", "missing", "Invalid typed playtest arguments.", false},
      // Unknown names are told apart only after both loads and the workspace check.
      {true, "game_foo", mine, "Unknown game tool.", false},
      {true, "game_foo", theirs, "This game belongs to another workspace.", false},
      {true, "game_foo", "missing", "Game project is unavailable.", false},
      {true, "game_checkpoint", mine, json{{"project_id", mine}, {"revision", 1}}.dump(), true},
  };
  for (const auto& c : cases) {
    // The switch is set anew for each row, since the same facts_ serve every call in the loop.
    facts_.games = c.games;
    // Only project_id is passed. That is why the "game_playtest" row fails on its arguments
    // although its project is missing too: the argument check comes before the load.
    const auto answer = call(c.name, {{"project_id", c.project}});
    EXPECT_EQ(answer.text, c.text) << c.name << " " << c.games;
    EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.games;
  }
}

TEST_F(GameStudio, AnUnfinishedJobIsLeftPendingAfterAHundredPolls) {
  const std::string project = saved_project(ws_, "Slow");
  int pauses = 0;
  // No worker claims the job and the pause always answers true, so nothing but the poll limit can
  // end this wait.
  const auto answer =
      call("game_validate_project", {{"project_id", project}}, counting(pauses, [](int) { return true; }));
  const auto job = column("SELECT id FROM game_jobs WHERE command_id='" + command_id("call-1") + "'");
  // Has to be an ASSERT, because job[0] is read right below.
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(answer.text, "Job " + job[0] + " is still pending; its durable progress remains in Rari Ruduza.");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(pauses, 100);
  // Giving up does not cancel anything: the job is still queued and a worker can claim it later.
  EXPECT_EQ(column("SELECT state FROM game_jobs WHERE id='" + job[0] + "'"),
            std::vector<std::string>{"QUEUED"});
}

TEST_F(GameStudio, AFailedPollEndsTheCallAndLeavesTheJobQueued) {
  const std::string project = saved_project(ws_, "Flaky");
  int pauses = 0;
  // Before the third poll the project passes to another owner: "game.jobs" no longer finds it.
  const auto answer =
      call("game_build_preview", {{"project_id", project}}, counting(pauses, [&](int n) {
             // The change is made inside the third pause, after two polls that found the project,
             // so the error must come from polling and not from the submission.
             if (n == 3) sql("UPDATE game_projects SET owner='someone-else' WHERE id='" + project + "'");
             return true;
           }));
  EXPECT_EQ(answer.text, "Game project is unavailable.");
  EXPECT_EQ(pauses, 3);
  // Only the project row changed hands, so the job is still found by its command id. Its base is
  // 1, the revision the project was saved at.
  EXPECT_EQ(column("SELECT kind || ' ' || state || ' ' || base_revision FROM game_jobs WHERE command_id='" +
                   command_id("call-1") + "'"),
            std::vector<std::string>{"build QUEUED 1"});
}

TEST_F(GameStudio, CancellingTheRunCancelsTheJobOnce) {
  struct Case {
    std::string label;
    bool cancel_fails;
  } cases[] = {{"the job is cancelled", false}, {"the cancel request fails", true}};
  for (const auto& c : cases) {
    // Each case takes its own project and its own call id ("cancel-0", "cancel-1"). With a shared
    // call id the second case would get the same command id and meet the first one's job.
    const std::string project = saved_project(ws_, "Cancel" + std::to_string(c.cancel_fails));
    int pauses = 0;
    const std::string id = "cancel-" + std::to_string(c.cancel_fails);
    const auto answer = call("game_validate_project", {{"project_id", project}},
                             counting(pauses,
                                      [&](int) {
                                        // The job is given away just before the pause reports
                                        // cancellation, so the cancel request that follows fails.
                                        // The project keeps its owner.
                                        if (c.cancel_fails)
                                          sql("UPDATE game_jobs SET owner='someone-else' WHERE command_id='" +
                                              command_id(id) + "'");
                                        // False means the wait was cut short by cancellation; the
                                        // tool must act on this answer alone, as cancel_ itself is
                                        // never set.
                                        return false;
                                      }),
                             id);
    // The text is the same in both cases: a failed cancel request is not passed on to the caller.
    EXPECT_EQ(answer.text, "Cancelled; saved game retained.") << c.label;
    EXPECT_FALSE(answer.ok) << c.label;
    EXPECT_EQ(pauses, 1) << c.label;
    const auto job = column("SELECT id FROM game_jobs WHERE command_id='" + command_id(id) + "'");
    ASSERT_EQ(job.size(), 1u) << c.label;
    // Counting the events shows that cancellation was asked for exactly once, which the job's
    // state alone could not show.
    EXPECT_EQ(column("SELECT count(*) FROM game_job_events WHERE job_id='" + job[0] +
                     "' AND summary='Cancellation requested'"),
              std::vector<std::string>{c.cancel_fails ? "0" : "1"})
        << c.label;
    EXPECT_EQ(column("SELECT state FROM game_jobs WHERE id='" + job[0] + "'"),
              std::vector<std::string>{c.cancel_fails ? "QUEUED" : "CANCELLED"})
        << c.label;
  }
}

TEST_F(GameStudio, ACallExecutedAgainMeetsItsFirstJobAndItsBaseRevision) {
  const std::string project = saved_project(ws_, "Again");
  int pauses = 0;
  // The pause refers to `pauses`, so setting that to 0 further down restarts the count for this
  // same pause.
  auto never_ends = counting(pauses, [](int) { return true; });
  // Runs out of polls and leaves its job queued, which is what gives the worker something to
  // claim.
  EXPECT_FALSE(call("game_validate_project", {{"project_id", project}}, never_ends).ok);
  // The worker validates revision 1, then a person saves revision 2.
  auto w = worker();
  ASSERT_EQ(w.claim()["kind"], "validate");
  // Kept now, because the next claim gives the worker the save job instead.
  const std::string first = w.job_id();
  ASSERT_EQ(w.complete({{"ok", true}})["body"]["value"]["state"], "SUCCEEDED");
  // Submitting the save only queues a job on top of revision 1; revision 2 exists once the worker
  // has completed it.
  json save = game(
      "game.submit",
      tarn_test::game_params({{"project_id", project}, {"base_revision", 1}, {"command_id", "person-save"}},
                             {{"kind", "save"}, {"snapshot", tarn_test::gdevelop_document()}}));
  ASSERT_EQ(save["ok"], true) << save.dump();
  w.claim();
  ASSERT_EQ(w.complete({{"ok", true},
                        {"snapshot", tarn_test::gdevelop_document()},
                        {"engine_revision", tarn_test::PINNED}})["body"]["value"]["state"],
            "SUCCEEDED");
  // Without a project really at revision 2, finding base revision 1 below would prove nothing.
  ASSERT_EQ(game("game.get", tarn_test::game_params({{"project_id", project}}))["body"]["value"]["revision"],
            2);

  // The same task, turn and call: no new job, the first one's answer.
  pauses = 0;
  const auto again = call("game_validate_project", {{"project_id", project}}, never_ends);
  EXPECT_TRUE(again.ok) << again.text;
  const json job = json::parse(again.text);
  EXPECT_EQ(job["id"], first);
  EXPECT_EQ(job["state"], "SUCCEEDED");
  // The tool pauses before each poll, so even a job that finished long ago costs one pause.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(column("SELECT base_revision FROM game_jobs WHERE command_id='" + command_id("call-1") + "'"),
            std::vector<std::string>{"1"});
  // Another turn is another call.
  work_.turns += 1;
  // Turn 5 gives a new command id and so a new job. Answering false at the first pause ends the
  // call without another hundred polls.
  const auto next =
      call("game_validate_project", {{"project_id", project}}, counting(pauses, [](int) { return false; }));
  EXPECT_EQ(next.text, "Cancelled; saved game retained.");
  // command_id() now digests turn 5, so this reads the second job, which starts from the revision
  // current at its own submission.
  EXPECT_EQ(column("SELECT base_revision FROM game_jobs WHERE command_id='" + command_id("call-1") + "'"),
            std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace game_studio_test
