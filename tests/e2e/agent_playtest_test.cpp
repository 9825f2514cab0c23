// GCC 12 reports false array-bounds faults on std::string concatenation at -O2.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// The browser playtest tools through the real binary on the local
// (bubblewrap) runtime: which model calls are offered them, the refusals of
// a hostile model and a hostile build, a scripted run that snapshots its
// dist/ folder and has the playtest worker play it in real Chromium (the
// screenshots reach the next model request only), and stale evidence after
// an edit.
#include "tests/support/agent_playtest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/util/paths.hpp"

namespace agent_playtest_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;
using namespace tarn_test::agent_playtest;
using namespace std::chrono_literals;

class AgentPlaytest : public PlaytestRun {};

// Every model call of a run that may have browser checks gets the web set;
// the game set comes with the game tools; neither without commands, and
// nothing in plan mode.
TEST_F(AgentPlaytest, TheToolsEachModelCallIsOffered) {
  Provider provider;
  provider.server.on("/chat/completions", done());
  auto core = start_core(provider);
  struct Case {
    const char* request;
    std::map<std::string, std::string> files;
    json extra;
    bool game_set;
    bool web_set;
  } cases[] = {
      {"case-games make the arena", {{"README.md", "a game\n"}}, {{"workbench", "games"}}, true, true},
      {"case-games-nocommands make the arena",
       {{"README.md", "a game\n"}},
       {{"workbench", "games"}, {"allow_exec", false}},
       true,
       false},
      {"case-empty-node start something", {}, json::object(), false, true},
      {"case-node-lib tidy the parser",
       {{"package.json", "{\"name\":\"p\"}"}, {"parse.js", "module.exports=1;\n"}},
       json::object(),
       false,
       false},
      {"case-node-page tidy the parser",
       {{"package.json", "{\"name\":\"p\"}"}, {"index.html", "<html></html>\n"}},
       json::object(),
       false,
       true},
      {"case-node-nocommands start something", {}, {{"allow_exec", false}}, false, false},
      {"Plan mode: case-plan plan the arena",
       {{"README.md", "a game\n"}},
       {{"workbench", "games"}},
       false,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string ws = workspace(*core, "ws" + std::to_string(++n), c.files);
    const std::string task = start(*core, ws, c.request, c.extra);
    core->settled_run(task);
    const auto seen = requests_with(provider, c.request);
    ASSERT_FALSE(seen.empty());
    const auto names = tool_names(seen.front());
    EXPECT_EQ(has(names, "game_snapshot_browser_build"), c.game_set);
    EXPECT_EQ(has(names, "game_playtest"), c.game_set);
    EXPECT_EQ(has(names, "web_snapshot_browser_build"), c.web_set);
    EXPECT_EQ(has(names, "web_playtest"), c.web_set);
    if (c.web_set) {
      // Appended last, in this order.
      ASSERT_GE(names.size(), 2u);
      EXPECT_EQ(names[names.size() - 2], "web_snapshot_browser_build");
      EXPECT_EQ(names.back(), "web_playtest");
    }
  }
}

// The web set comes with the call after the run wrote the project's first
// page, not before: the list a run keeps between calls follows its files.
TEST_F(AgentPlaytest, TheWebSetComesOnceTheRunWroteAPage) {
  Provider provider;
  provider.server.on(
      "/chat/completions",
      std::vector<Reply>{calls({{"w1", "write_file", {{"path", "index.html"}, {"content", PAGE}}}}),
                         calls({{"w2", "write_file", {{"path", "notes.txt"}, {"content", "kept\n"}}}}),
                         done()});
  auto core = start_core(provider);
  const std::string ws =
      workspace(*core, "ws", {{"package.json", "{\"name\":\"p\"}"}, {"parse.js", "module.exports=1;\n"}});
  const std::string task = start(*core, ws, "case-page-later add a page");
  core->settled_run(task);
  const auto seen = requests_with(provider, "case-page-later");
  ASSERT_GE(seen.size(), 3u);
  const auto first = tool_names(seen[0]);
  EXPECT_FALSE(has(first, "web_playtest"));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const auto names = tool_names(seen[i]);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.back(), "web_playtest") << i;
    // The rest of the list is the first call's, in its order.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end() - 2), first) << i;
  }
}

// The model's and the build's hostile inputs are refused one by one, nothing
// of a build or a job is written, and the run goes on.
TEST_F(AgentPlaytest, RefusalsOfTheModelAndOfTheBuild) {
  Provider provider;
  auto core = start_core(provider);
  const std::string other = workspace(*core, "other");
  const json created =
      core->ok("game.create",
               tarn_test::game_params({{"workspace_id", other}, {"name", "Theirs"}, {"command_id", "theirs"}},
                                      {{"template", "arena"}}))["value"];
  const std::string theirs = created["project_id"];

  const std::string clean = "Choose a clean task-owned browser output folder.";
  const std::string unreadable = "Supply only a relative browser output folder.";
  const std::string untyped = "Invalid typed playtest arguments.";
  json no_timeout = play_args(theirs, "b");
  no_timeout.erase("timeout_ms");
  json tiny = play_args(theirs, "b");
  tiny["viewport"] = {{"width", 100}, {"height", 100}};
  json tiny_request = tiny;
  tiny_request.erase("project_id");
  const auto tiny_error = tarn_engine::games::playtest::validate_request(tiny_request);
  ASSERT_FALSE(tiny_error.has_value());
  struct Case {
    std::string name;
    json args;
    std::string message;
  } cases[] = {
      {"web_snapshot_browser_build", {{"root", ".output"}}, clean},
      {"web_snapshot_browser_build", {{"root", "web/.cache"}}, clean},
      {"web_snapshot_browser_build", {{"root", "node_modules/app"}}, clean},
      {"web_snapshot_browser_build", {{"root", "target"}}, clean},
      {"web_snapshot_browser_build", {{"root", "site/vendor/x"}}, clean},
      {"game_snapshot_browser_build", {{"root", std::string(161, 'a')}}, clean},
      {"web_snapshot_browser_build",
       {{"root", "./dist"}},
       tarn_engine::paths::validate("./dist", false).error().message},
      {"web_snapshot_browser_build",
       {{"root", "../x"}},
       tarn_engine::paths::validate("../x", false).error().message},
      {"web_snapshot_browser_build",
       {{"root", "/etc"}},
       tarn_engine::paths::validate("/etc", false).error().message},
      {"web_snapshot_browser_build", {{"root", "dist"}, {"clean", true}}, unreadable},
      {"web_snapshot_browser_build", {{"root", 5}}, unreadable},
      {"web_playtest", no_timeout, untyped},
      {"web_playtest", tiny, tiny_error.error().message},
      {"game_playtest", play_args(theirs, "b"), "This game belongs to another workspace."},
      // A link to a host file in the build folder.
      {"web_snapshot_browser_build",
       {{"root", "dist"}},
       "Symlinks and special files cannot enter browser snapshots."},
  };
  std::vector<std::tuple<std::string, std::string, json>> script;
  int i = 0;
  for (const auto& c : cases) script.emplace_back("r" + std::to_string(++i), c.name, c.args);
  provider.server.on(
      "/chat/completions",
      std::vector<Reply>{
          calls(
              {{"w1", "write_file", {{"path", "src/index.html"}, {"content", PAGE}}},
               {"l1",
                "run_command",
                {{"command", "mkdir -p dist && cp src/index.html dist/ && ln -s /etc/passwd dist/app.js"}}}}),
          calls(script), done("Still here.")});
  const std::string ws = workspace(*core, "mine");
  const std::string task = start(*core, ws, "make the arena", {{"workbench", "games"}});
  const json run = core->settled_run(task);
  ASSERT_EQ(result_of(*core, "l1")["ok"], true)
      << result_of(*core, "w1").dump() << result_of(*core, "l1").dump();
  i = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++i);
    SCOPED_TRACE(id + " " + c.name + " " + c.args.dump().substr(0, 120));
    const json r = result_of(*core, id);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["content"], c.message);
  }
  // The run went on to its answer; no build, revision or playtest job was made.
  EXPECT_GE(requests_with(provider, "make the arena").size(), 3u);
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM game_builds"), "0");
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM game_jobs WHERE kind = 'playtest'"), "0");
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM game_projects WHERE workspace_id = '" + ws + "'"), "0");
}

// A run writes dist/ and snapshots it; the worker plays the build in
// Chromium; the tool answers the finished job; the next model request, and
// only that one, carries the screenshots. After an edit the evidence is
// stale until the next snapshot.
TEST_F(AgentPlaytest, SnapshotPlayAndSeeTheScreenshotsOnce) {
  Provider provider;
  auto held = std::make_shared<std::atomic<bool>>(false);
  Reply hold = calls({{"h1", "list_files", json::object()}});
  hold.held = held;
  const Reply write = calls({{"w1", "write_file", {{"path", "src/index.html"}, {"content", PAGE}}},
                             {"w2", "write_file", {{"path", "src/app.js"}, {"content", SCRIPT}}},
                             {"w3", "run_command", {{"command", BUILD_COMMAND}}}});
  const Reply snapshot = calls({{"s1", "web_snapshot_browser_build", {{"root", "dist"}}}});
  provider.server.on("/chat/completions", std::vector<Reply>{write, snapshot, hold});
  auto core = start_core(provider);
  const std::string ws = workspace(*core, "mine");
  const std::string task = start(*core, ws, "make the dots game", {{"workbench", "games"}});

  // The snapshot's answer names the build; the held third call waits for the
  // script's rest, which plays it.
  ASSERT_TRUE(tarn_test::wait_until([&] { return provider.server.count("/chat/completions") >= 3; }));
  const json snap = result_of(*core, "s1");
  ASSERT_EQ(snap["ok"], true) << snap.dump();
  const json built = json::parse(snap["content"].get<std::string>());
  const std::string project = built["project_id"], build = built["build_id"];
  provider.server.on(
      "/chat/completions",
      std::vector<Reply>{calls({{"p1", "web_playtest", play_args(project, build)}}),
                         calls({{"e1", "write_file", {{"path", "src/app.js"}, {"content", SCRIPT + "\n"}}}}),
                         calls({{"p2", "web_playtest", play_args(project, build)}}),
                         calls({{"s2", "web_snapshot_browser_build", {{"root", "dist"}}}}),
                         calls({{"p3", "web_playtest", play_args(project, build)}}), done()});
  held->store(true);

  auto w = worker(*core);
  ASSERT_TRUE(tarn_test::wait_until(
      [&] { return core->column("SELECT COUNT(*) FROM game_jobs WHERE kind = 'playtest'") == "1"; }));
  const json job = w.claim_and_play();
  ASSERT_EQ(job["kind"], "playtest") << job.dump();
  EXPECT_EQ(w.played().shots.size(), 2u);
  const json completed = w.complete();
  ASSERT_EQ(completed["ok"], true) << completed.dump().substr(0, 600);

  core->settled_run(task);
  const json played = result_of(*core, "p1");
  ASSERT_EQ(played["ok"], true) << played.dump().substr(0, 600);
  const json answer = json::parse(played["content"].get<std::string>());
  EXPECT_EQ(answer["state"], "SUCCEEDED");
  EXPECT_EQ(answer["job_id"], answer["id"]);
  EXPECT_EQ(answer["id"], job["id"]);
  EXPECT_EQ(answer["kind"], "playtest");

  // Requests in order: write, snapshot, held, playtest, edit (the evidence), then the rest.
  const auto seen = requests_with(provider, "make the dots game");
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(images_in(seen[3]), 0u);
  EXPECT_EQ(images_in(seen[4]), 2u);
  EXPECT_NE(seen[4].dump().find("Actual screenshots from the app's isolated game_playtest worker follow."),
            std::string::npos);
  EXPECT_NE(seen[4].dump().find("Stored playtest capture: job " + answer["id"].get<std::string>()),
            std::string::npos);
  for (std::size_t k = 5; k < seen.size(); ++k) EXPECT_EQ(images_in(seen[k]), 0u) << k;

  // The edit made the evidence stale; a new snapshot of the edited sources
  // clears the freshness check (the old build is then no longer current).
  EXPECT_EQ(result_of(*core, "e1")["ok"], true);
  EXPECT_EQ(result_of(*core, "p2")["content"],
            "Snapshot this task's current browser sources before playtesting.");
  EXPECT_EQ(result_of(*core, "s2")["ok"], true) << result_of(*core, "s2").dump();
  EXPECT_EQ(result_of(*core, "p3")["content"], "Playtest must use the current project's saved build.");
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM game_jobs WHERE kind = 'playtest'"), "1");
}

// "task.cancel" while the playtest tool waits stops the job with one
// cancellation request; the saved game stays.
TEST_F(AgentPlaytest, CancellingTheRunWhileThePlaytestWaits) {
  Provider provider;
  auto core = start_core(provider);
  const auto [task, project, build] = built_run(*core, provider, "make the dots game", [](auto p, auto b) {
    return std::vector<Reply>{calls({{"p1", "web_playtest", play_args(p, b)}}), done()};
  });
  ASSERT_FALSE(build.empty());
  ASSERT_TRUE(tarn_test::wait_until([&] { return playtest_jobs(*core).ends_with(" QUEUED"); }));
  core->ok("task.cancel", {{"task_id", task}});
  core->settled_run(task);
  ASSERT_TRUE(tarn_test::wait_until([&] { return playtest_jobs(*core).ends_with(" CANCELLED"); }))
      << playtest_jobs(*core);
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM game_job_events e JOIN game_jobs j ON j.id = e.job_id WHERE "
                         "j.kind = 'playtest' AND e.summary = 'Cancellation requested'"),
            "1");
  const json r = result_of(*core, "p1");
  ASSERT_TRUE(r.is_object()) << core->column("SELECT item FROM conversation_items ORDER BY seq");
  EXPECT_EQ(r["content"], "Cancelled; browser job stopped, saved game retained.");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM game_builds WHERE project_id = '" + project + "'"), "1");
}

// The core killed after a snapshot stored its files but before it recorded
// the build, and again while the playtest tool waits: after "agent.resume"
// there is no revision without its build, and one job for the command id,
// which the worker then completes.
TEST_F(AgentPlaytest, KilledMidSnapshotAndMidWait) {
  {
    SCOPED_TRACE("after the snapshot's blobs, before its records");
    Provider provider;
    provider.server.on(
        "/chat/completions",
        std::vector<Reply>{calls({{"w1", "write_file", {{"path", "src/index.html"}, {"content", PAGE}}},
                                  {"w2", "write_file", {{"path", "src/app.js"}, {"content", SCRIPT}}},
                                  {"w3", "run_command", {{"command", BUILD_COMMAND}}}}),
                           calls({{"s1", "web_snapshot_browser_build", {{"root", "dist"}}}}), done()});
    std::string task;
    {
      auto core = start_core(provider, {{"TARN_TEST_PAUSE_AT", "playtest.snapshot.stored"}});
      task = start(*core, workspace(*core, "first"), "make the dots game", {{"workbench", "games"}});
      ASSERT_TRUE(tarn_test::wait_until([&] {
        return core->client.stderr_text().find("paused at playtest.snapshot.stored") != std::string::npos;
      }));
      core->kill9();
    }
    auto core = start_core(provider);
    core->ok("agent.resume", {{"task_id", task}});
    core->settled_run(task);
    EXPECT_EQ(core->column(
                  "SELECT COUNT(*) FROM game_revisions r WHERE r.author = 'agent' AND NOT EXISTS (SELECT 1 "
                  "FROM game_builds b WHERE b.project_id = r.project_id AND b.revision = r.revision)"),
              "0");
    EXPECT_EQ(core->column("SELECT COUNT(*) FROM game_builds"), "0");
    EXPECT_EQ(result_of(*core, "s1")["ok"], false);
  }
  fs::remove_all(tmp_ / "data");
  {
    SCOPED_TRACE("while the playtest tool waits");
    Provider provider;
    std::string task;
    {
      auto core = start_core(provider, {{"TARN_TEST_PAUSE_AT", "playtest.submitted"}});
      const auto built = built_run(*core, provider, "make the dots game", [](auto p, auto b) {
        return std::vector<Reply>{calls({{"p1", "web_playtest", play_args(p, b)}}), done()};
      });
      task = std::get<0>(built);
      ASSERT_FALSE(std::get<2>(built).empty());
      ASSERT_TRUE(tarn_test::wait_until([&] {
        return core->client.stderr_text().find("paused at playtest.submitted") != std::string::npos;
      }));
      core->kill9();
    }
    auto core = start_core(provider);
    core->ok("agent.resume", {{"task_id", task}});
    core->settled_run(task);
    const std::string jobs = playtest_jobs(*core);
    ASSERT_TRUE(jobs.ends_with(" QUEUED")) << jobs;
    EXPECT_EQ(jobs.find('|'), std::string::npos) << jobs;
    auto w = worker(*core);
    EXPECT_EQ(w.claim_and_play()["kind"], "playtest");
    EXPECT_EQ(w.complete()["body"]["value"]["state"], "SUCCEEDED");
    EXPECT_TRUE(playtest_jobs(*core).ends_with(" SUCCEEDED")) << playtest_jobs(*core);
  }
}

}  // namespace
}  // namespace agent_playtest_test
