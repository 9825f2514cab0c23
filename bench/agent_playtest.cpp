// The agent's browser playtest tools in process over a real engine and game
// store. The snapshot tool on a live folder holding a 1,000-file, 50 MiB
// dist/ (the two tree reads, the twice-read capture and the build's blobs and
// rows) beside `tar c dist | sha256sum` of the same folder, which writes
// nothing, and beside a copy that does the same kind of work as the store:
// each file read, hashed and written to a file of its own with fdatasync, the
// folder synced after; and a playtest's
// tool round trip (checks, project load, submission, polls) with the worker
// playing in Chromium at the first poll, beside the same job submitted and
// polled by a client through the game methods. Reported: medians in ms.
//   build/bin/bench_agent_playtest [rounds]
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/game_playtest/playtest.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/chromium_worker.hpp"
#include "tests/support/game_store_call.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
namespace studio = tarn_engine::agent::game_studio;
using nlohmann::json;
using tarn_bench::Clock;
using tarn_bench::fail;
using tarn_bench::ms_since;

double median(std::vector<double> v) { return tarn_bench::p50_p95(std::move(v)).first; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  constexpr int FILES = 1000;
  constexpr std::size_t SIZE = 50 * 1024 * 1024 / FILES;
  tarn_test::TempDir tmp("tarn-bench-playtest");
  asio::io_context io;
  std::optional<std::vector<std::string>> no_docker = std::vector<std::string>{};
  auto opened = tarn_test::run_async(
      io, tarn_engine::Engine::open(tmp / "data", "0.4.0",
                                    tarn_engine::credentials::CredentialBackend::in_memory(),
                                    std::move(no_docker), std::nullopt));
  if (!opened) fail(opened.error().message);
  auto engine = *opened;
  std::mt19937_64 random(11);

  std::vector<double> snapshot_ms, tar_ms, copy_ms, tool_ms, client_ms;
  json last_build;
  std::string last_task, workspace_id;
  for (int round = 0; round < rounds; ++round) {
    // A fresh folder and task per round, so every snapshot stores new bytes.
    const auto root = tmp / ("ws" + std::to_string(round));
    std::filesystem::create_directories(root / "dist");
    std::filesystem::create_directories(root / "src");
    std::ofstream(root / "src/app.js") << "go()";
    std::ofstream(root / "dist/index.html") << "<!doctype html><html><body>bench</body></html>";
    for (int i = 1; i < FILES; ++i) {
      std::string bytes(SIZE, '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      std::ofstream(root / "dist" / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
    }
    auto ws = tarn_test::run_async(io, engine->workspaces().open_workspace(root.string()));
    if (!ws) fail(ws.error().message);
    workspace_id = ws->workspace_id;
    api::TaskCreateRequest create{ws->workspace_id, "bench", "c" + std::to_string(round)};
    auto task = tarn_test::run_async(io, engine->tasks().create_task(create, json::object()));
    if (!task) fail(task.error().message);

    tarn_engine::agent::RunFacts facts;
    facts.task_id = task->task_id;
    facts.workspace_id = ws->workspace_id;
    facts.games = true;
    facts.browser_checks = true;
    tarn_engine::agent::Work work;
    work.task_id = task->task_id;
    work.tree = tarn_engine::agent::tree::TaskTree::from_entries({{"src/app.js", "go()", 0644}});
    auto live = tarn_engine::workspace::Workspace::open("bench", "bench", root);
    if (!live) fail(live.error().message);
    work.live = *live;
    tarn_engine::CancellationToken cancel;

    auto t0 = Clock::now();
    auto snap =
        tarn_test::run_async(io, studio::execute_game(*engine, facts, cancel, work, "s1",
                                                      "web_snapshot_browser_build", R"({"root":"dist"})"));
    snapshot_ms.push_back(ms_since(t0));
    if (!snap || !snap->ok) fail("snapshot: " + (snap ? snap->text : snap.error().message));
    const json built = json::parse(snap->text);
    if (built.value("reused", false)) fail("snapshot reused a build");

    t0 = Clock::now();
    if (std::system(("cd " + root.string() + " && tar c dist | sha256sum >/dev/null").c_str()) != 0)
      fail("tar | sha256sum");
    tar_ms.push_back(ms_since(t0));

    const auto copy = tmp / ("copy" + std::to_string(round));
    std::filesystem::create_directories(copy);
    t0 = Clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(root / "dist")) {
      const std::string bytes = tarn_bench::read_whole(entry.path());
      tarn_bench::write_synced(copy / tarn_engine::util::digest_hex(bytes), bytes);
    }
    tarn_bench::sync_folder(copy);
    copy_ms.push_back(ms_since(t0));

    // The playtest tool, the worker playing at its first poll.
    const auto game = [&](std::string_view method, json params) -> json {
      return tarn_test::game_store_call(io, *engine, method, params);
    };
    const json script = {{"build_id", built["build_id"]},
                         {"viewport", {{"width", 800}, {"height", 600}}},
                         {"timeout_ms", 10000},
                         {"actions", {{{"type", "screenshot"}, {"label", "a"}}}}};
    json args = script;
    args["project_id"] = built["project_id"];
    tarn_test::PlaytestWorker worker(game);
    studio::Pause played = [&worker](const tarn_engine::CancellationToken&) -> asio::awaitable<bool> {
      if (worker.played().shots.empty()) {
        worker.claim_and_play();
        worker.complete();
      }
      co_return true;
    };
    t0 = Clock::now();
    auto answer = tarn_test::run_async(
        io, studio::execute_game(*engine, facts, cancel, work, "p1", "web_playtest", args.dump(), played));
    tool_ms.push_back(ms_since(t0));
    if (!answer || !answer->ok) fail("playtest: " + (answer ? answer->text : answer.error().message));

    // The same job from a client: submit, the worker plays, poll once.
    tarn_test::PlaytestWorker other(game);
    t0 = Clock::now();
    const json got = game("game.get", tarn_test::game_params({{"project_id", built["project_id"]}}));
    const json submitted = game(
        "game.submit",
        tarn_test::game_params({{"project_id", built["project_id"]},
                                {"command_id", "client-" + std::to_string(round)},
                                {"base_revision", got["body"]["value"]["revision"]}},
                               {{"kind", "playtest"}, {"playtest", script}, {"task_id", task->task_id}}));
    if (submitted["ok"] != true) fail("client submit: " + submitted.dump());
    other.claim_and_play();
    other.complete();
    const json jobs = game("game.jobs", tarn_test::game_params({{"project_id", built["project_id"]}}));
    if (jobs["ok"] != true) fail("client jobs");
    client_ms.push_back(ms_since(t0));
  }
  std::printf("browser snapshot of %d files, %.1f MiB, median of %d rounds\n", FILES,
              FILES * static_cast<double>(SIZE) / (1024.0 * 1024.0), rounds);
  std::printf("  web_snapshot_browser_build (live folder)  %8.1f ms\n", median(snapshot_ms));
  std::printf("  tar c dist | sha256sum                    %8.1f ms\n", median(tar_ms));
  std::printf("  read, hash, write with fdatasync each     %8.1f ms\n", median(copy_ms));
  std::printf("  ratio to tar | sha256sum                   %8.2f\n", median(snapshot_ms) / median(tar_ms));
  std::printf("  ratio to the synced copy                   %8.2f\n", median(snapshot_ms) / median(copy_ms));
  std::printf("playtest of one screenshot in Chromium\n");
  std::printf("  web_playtest tool round trip              %8.1f ms\n", median(tool_ms));
  std::printf("  client: game.get, submit, play, game.jobs %8.1f ms\n", median(client_ms));
  std::printf("  tool overhead                              %8.1f ms\n", median(tool_ms) - median(client_ms));
  return 0;
}
