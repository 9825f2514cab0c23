// The agent's game tools on a game project of about 30 KiB: one
// "game_inspect_project" call as the tool execution runs it (the project and
// task loads, the workspace check and the summary; no model time), beside the
// same "game.get" sent over frames to the real tarn-core by a client, and
// in process. Then the job tools' latency from the worker's completion to the
// tool's answer, with the real one-second poll.
//   build/bin/bench_game_tools [calls, default 200] [jobs, default 5]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "bench/game_core.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/game_studio/game_studio.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/game_store_call.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace studio = tarn_engine::agent::game_studio;
using nlohmann::json;
using tarn_bench::Clock;
using tarn_bench::fail;
using tarn_bench::ms_since;

// Four scenes of 40 objects and 75 instances each: about 30 KiB of document.
json document() {
  json layouts = json::array();
  // Each scene gets its own copy of the same 40 objects, so the names Object0 to Object39 recur in
  // every scene and only the scene names differ.
  for (int s = 0; s < 4; ++s) {
    json objects = json::array(), instances = json::array();
    for (int i = 0; i < 40; ++i)
      objects.push_back({{"name", "Object" + std::to_string(i)},
                         {"type", "Sprite"},
                         {"behaviors", {{{"name", "Physics"}, {"type", "Physics2::Physics2Behavior"}}}}});
    // The modulo keeps each instance on an object declared in its scene: instance 40 names Object0
    // again and instance 74 names Object34, so 35 objects are placed twice and the last five once.
    for (int i = 0; i < 75; ++i)
      instances.push_back(
          {{"name", "Object" + std::to_string(i % 40)}, {"x", i * 10}, {"y", i * 5}, {"layer", ""}});
    layouts.push_back({{"name", "Scene" + std::to_string(s)},
                       {"objects", objects},
                       {"instances", instances},
                       {"events", json::array()},
                       {"variables", json::array()}});
  }
  return tarn_test::gdevelop_document({{"layouts", layouts}});
}

void report(const char* what, const std::vector<double>& ms) {
  const auto [p50, p95] = tarn_bench::p50_p95(ms);
  std::printf("%-44s p50 %8.3f ms   p95 %8.3f ms   (%zu)\n", what, p50, p95, ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 5;
  // Declared first so that it outlives everything below. The frames part and the in-process part
  // keep their data in separate folders under it, and share only the workspace folder.
  tarn_test::TempDir tmp("tarn-bench-game-tools");
  std::filesystem::create_directories(tmp / "ws");
  const json doc = document();
  std::printf("project document: %zu bytes\n", doc.dump().size());

  // "game.get" over frames, as the desktop application sends it.
  {
    // The client lives only in this block, so it is gone before the in-process engine is opened
    // and measured.
    tarn_bench::GameCore game(tmp / "frames", tmp / "ws", doc);
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      json got = game.call("game.get", tarn_test::game_params({{"project_id", game.project()}}));
      // The sample is taken before the answer is checked, so the check is not timed; building the
      // parameters is.
      ms.push_back(ms_since(t0));
      if (got["ok"] != true) fail("game.get");
    }
    report("game.get over frames (client round trip)", ms);
  }

  // The tool in process, on an engine of its own.
  asio::io_context io;
  // The optional is engaged and holds an empty list, which is a different value from the
  // std::nullopt passed as the last argument.
  std::optional<std::vector<std::string>> no_docker = std::vector<std::string>{};
  auto opened = tarn_test::run_async(
      io, tarn_engine::Engine::open(tmp / "engine", "0.4.0",
                                    tarn_engine::credentials::CredentialBackend::in_memory(),
                                    std::move(no_docker), std::nullopt));
  // The result is dereferenced on the next line, so this check, like those after it, relies on
  // fail not returning.
  if (!opened) fail(opened.error().message);
  auto engine = *opened;
  auto ws = tarn_test::run_async(io, engine->workspaces().open_workspace((tmp / "ws").string()));
  if (!ws) fail(ws.error().message);
  tarn_domain::api::TaskCreateRequest create{ws->workspace_id, "build", "bench"};
  auto task = tarn_test::run_async(io, engine->tasks().create_task(create, json::object()));
  if (!task) fail(task.error().message);
  // Has the same shape as GameCore::caller, a method name and JSON parameters, so saved_game can
  // store the same document here without any frames.
  const auto game = [&](std::string_view method, json params) -> json {
    return tarn_test::game_store_call(io, *engine, method, params);
  };
  const std::string project = tarn_test::saved_game(game, ws->workspace_id, "Bench", "bench", doc);
  if (project.empty()) fail("first revision");

  // The task and workspace created above are what tie the tool calls to this engine's data. facts,
  // work and cancel serve every call below, the spawned ones included, so they must stay alive
  // until the last job is answered.
  tarn_engine::agent::RunFacts facts;
  facts.task_id = task->task_id;
  facts.workspace_id = ws->workspace_id;
  facts.games = true;
  tarn_engine::agent::Work work;
  work.turns = 1;
  tarn_engine::CancellationToken cancel;
  // Tool arguments travel as JSON text, not as a JSON value. Both tools used below need only the
  // project, so one string serves them.
  const std::string args = json{{"project_id", project}}.dump();
  {
    std::vector<double> tool_ms, get_ms;
    std::size_t answer_bytes = 0;
    // Tool and plain request alternate within one pass, so a change in the machine's load during
    // the run falls on both sets of samples alike.
    for (int i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      auto answer = tarn_test::run_async(
          io, studio::execute_game(*engine, facts, cancel, work, "c", "game_inspect_project", args));
      tool_ms.push_back(ms_since(t0));
      if (!answer || !answer->ok) fail("game_inspect_project");
      answer_bytes = answer->text.size();
      t0 = Clock::now();
      if (game("game.get", tarn_test::game_params({{"project_id", project}}))["ok"] != true) fail("game.get");
      get_ms.push_back(ms_since(t0));
    }
    report("game_inspect_project (tool, in process)", tool_ms);
    report("game.get (in process)", get_ms);
    std::printf("inspect answer: %zu bytes\n", answer_bytes);
  }

  // From the worker's completion to the tool's answer, polled once a second.
  std::vector<double> latency;
  for (int round = 0; round < jobs; ++round) {
    bool answered = false;
    Clock::time_point completed{}, answer_at{};
    // This only queues the tool on io; it starts once run_async below runs the context. Tool and
    // worker then take turns on this one thread, which is why the flag and the two times need no
    // lock.
    asio::co_spawn(io,
                   studio::execute_game(*engine, facts, cancel, work, "job-" + std::to_string(round),
                                        "game_validate_project", args),
                   [&](std::exception_ptr, tarn_engine::Result<studio::GameAnswer> r) {
                     if (!r || !r->ok) fail("game_validate_project");
                     answer_at = Clock::now();
                     answered = true;
                   });
    // A coroutine lambda reads its captures through the closure, so the closure is kept in a named
    // variable that lives until the coroutine has finished.
    auto worker_side = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Claim as soon as the job is there, then work for a while that varies per round.
      for (;;) {
        // An awaitable can be awaited once and only as an rvalue, hence the move. The first claims
        // may well come before the tool has submitted its job.
        auto claiming = engine->games().game_request("game.claim", {});
        auto claimed = co_await std::move(claiming);
        // Only a job leaves the loop; a null answer or an error leads to the 5 ms wait at the
        // bottom and another claim.
        if (claimed && !claimed->is_null()) {
          const std::string job = (*claimed)["id"], lease = (*claimed)["lease_token"];
          // The pause moves the job's end to another point of the poll's second each round; a
          // fixed one would sample the same wait again and again. Five rounds pause 150, 320, 490,
          // 660 and 830 ms: if a poll fell exactly one second after the claim, the tool would
          // notice after about 850, 680, 510, 340 and 170 ms.
          timer.expires_after(std::chrono::milliseconds(150 + 170 * round));
          co_await timer.async_wait(asio::use_awaitable);
          tarn_domain::api::GameRequest done;
          done.job_id = job;
          // The lease handed out with the claim goes back together with the job's id.
          done.lease_token = lease;
          done.payload = {{"ok", true}};
          auto completing = engine->games().game_request("game.complete", std::move(done));
          auto r = co_await std::move(completing);
          if (!r) fail("game.complete");
          // Read once the completion has returned, so the time that request takes is not part of
          // the latency.
          completed = Clock::now();
          co_return;
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // The wrapper gives run_async a value to return. Its closure is a temporary, but it lasts
    // until the end of the full expression, and run_async has returned by then. At that point the
    // tool may still be asleep between two polls, so the loop after this keeps running io; leaving
    // the round early would let the completion handler write to variables that no longer exist.
    tarn_test::run_async(io, [&]() -> asio::awaitable<bool> {
      co_await worker_side();
      co_return true;
    }());
    while (!answered) io.run_one_for(std::chrono::milliseconds(50));
    // Both times are set here: the worker has returned, and the handler stores its time before it
    // raises the flag.
    latency.push_back(std::chrono::duration<double, std::milli>(answer_at - completed).count());
  }
  report("job end to tool answer (1 s poll)", latency);
  return 0;
}
