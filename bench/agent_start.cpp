// Run start figures: "agent.start" beside "task.create" on one project of
// 1,000 files, in process, against a stand-in Docker daemon and the scripted
// provider on loopback (each start checks its model there), with a driver
// that ends each run at once (the turn loop's cost is not the start's). Each
// start waits for its run task to end, so the project is free for the next.
// The start's extra cost is its time per call less task creation's, which
// both share (the snapshot of the project and the task transaction).
//   build/bin/bench_agent_start [starts, default 200]
// With "local" first: "agent.start" on the local (bubblewrap) runtime of a
// project of 20,000 files, timed to the scripted provider receiving the run's
// first model request (the task's copy filled and read back, the opening
// turn assembled), beside `cp -a` of the same tree in the same file system,
// median and p90. Each run answers once and ends before the next.
// The first start is the one on a project whose files the engine has not
// stored yet.
//   build/bin/bench_agent_start local [runs, default 10] [files, default 20000]

#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "domain/api/agent_requests.hpp"
#include "domain/api/credentials.hpp"
#include "domain/api/sandbox.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/snapshots/walk.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tarn_engine::Engine;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class T>
T must(tarn_engine::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Sizes spread like a source tree's: mostly small, some tens of KiB.
// With its package.json, `files` in all.
void write_project(const fs::path& ws, int files) {
  for (int i = 0; i + 1 < files; ++i) {
    const fs::path dir = ws / ("pkg" + std::to_string(i / 1000)) / ("mod" + std::to_string(i / 50 % 20));
    if (i % 50 == 0) fs::create_directories(dir);
    const std::size_t size = i % 100 == 0 ? 40000 : 200 + static_cast<std::size_t>(i * 7919 % 3800);
    std::ofstream(dir / ("f" + std::to_string(i) + ".ts")) << "export const v" << i << " = " << i << ";\n"
                                                           << std::string(size, 'x') << "\n";
  }
  std::ofstream(ws / "package.json") << "{\"name\":\"bench\"}\n";
}

// The model's endpoints, which every start checks.
void serve_model(tarn_test::ScriptedProvider& provider) {
  provider.on(
      "/models/anthropic/claude-sonnet-5.5/endpoints",
      tarn_test::Reply::json(
          200, nlohmann::json({{"data",
                                {{"endpoints", nlohmann::json::array({{{"supported_parameters", {"tools"}},
                                                                       {"context_length", 200000}}})}}}})
                   .dump()));
}

int local_start(int runs, int files) {
  tarn_test::TempDir tmp("tarn-bench-start-local", "/var/tmp/tarn-sandbox-tests");
  const fs::path ws = tmp / "ws";
  write_project(ws, files);
  // A person's project has long been on disk. Written out now, so the first
  // start's wait for its own new blobs does not also flush the project's
  // writing, which the file system's sync would take with it. Then older
  // than the walk's settle time, as such a project's files are: a stamp read
  // within it is not trusted by the next start.
  ::sync();
  std::this_thread::sleep_for(tarn_engine::snapshots::STAMP_SETTLE_TIME + std::chrono::seconds(1));
  boost::asio::io_context provider_io;
  auto provider_guard = boost::asio::make_work_guard(provider_io);
  tarn_test::ScriptedProvider provider(provider_io.get_executor());
  serve_model(provider);
  provider.on("/chat/completions", tarn_test::agent_e2e::answer({tarn_test::agent_e2e::say("Done."),
                                                                 tarn_test::agent_e2e::finish(10, 1, 0)}));
  std::thread provider_thread([&] { provider_io.run(); });
  boost::asio::io_context io;
  auto engine =
      must(tarn_test::run_async(
               io,
               Engine::open(tmp / "data", "bench", tarn_engine::credentials::CredentialBackend::in_memory(),
                            std::vector<std::string>{(tmp / "none.sock").string()}, provider.base_url()),
               std::chrono::seconds(300)),
           "open");
  if (!tarn_test::run_async(
          io, engine->local_sandbox().configure_sandbox(tarn_domain::api::LocalRuntime::macos))) {
    std::fprintf(stderr, "the local runtime could not be chosen\n");
    return 1;
  }
  const auto info =
      must(tarn_test::run_async(io, engine->workspaces().open_workspace(ws.string())), "workspace");
  must(tarn_test::run_async(io, engine->credentials().set_credential("openrouter", "sk-bench")), "key");
  // The first start finds none of the project's blobs stored, as on a
  // project the engine has not seen; the later ones find them all.
  std::vector<double> ours, peer, start_call;
  for (int i = 0; i < runs; ++i) {
    tarn_domain::api::AgentStartRequest r;
    r.workspace_id = info.workspace_id;
    r.user_request = "bench run";
    r.client_command_id = "start-" + std::to_string(i);
    const std::size_t asked = provider.count("/chat/completions");
    const auto t = Clock::now();
    auto run =
        must(tarn_test::run_async(io, engine->agent_runs().start_agent(r, tarn_domain::json::to_value(r)),
                                  std::chrono::seconds(600)),
             "agent.start");
    start_call.push_back(seconds_since(t));
    std::optional<double> first;
    while (engine->agent_runs().is_running(run.task_id)) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
      if (!first && provider.count("/chat/completions") > asked) first = seconds_since(t);
    }
    if (!first) {
      std::fprintf(stderr, "run %d ended before its first model request\n", i);
      return 1;
    }
    ours.push_back(*first);

    const fs::path target = tmp / ("cp-" + std::to_string(i));
    const std::string cp = "cp -a '" + ws.string() + "' '" + target.string() + "'";
    const auto c = Clock::now();
    if (std::system(cp.c_str()) != 0) return 1;
    peer.push_back(seconds_since(c));
  }
  std::printf("project: %d files; %d runs, each beside one cp -a\n", files, runs);
  std::printf("agent.start to first model request: median %7.3f s  p90 %7.3f s  (start call median %.3f s)\n",
              pct(ours, 0.5), pct(ours, 0.9), pct(start_call, 0.5));
  std::printf("cp -a of the tree:                  median %7.3f s  p90 %7.3f s\n", pct(peer, 0.5),
              pct(peer, 0.9));
  std::printf("ratio of medians: %.2f\n", pct(ours, 0.5) / pct(peer, 0.5));
  for (int i = 0; i < runs; ++i)
    std::printf("  run %d: %.3f s (start call %.3f s)  cp -a %.3f s\n", i, ours[i], start_call[i], peer[i]);
  engine.reset();
  provider_guard.reset();
  provider_io.stop();
  provider_thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "local")
    return local_start(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 20000);
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  tarn_test::TempDir tmp("tarn-bench-start");
  const fs::path ws = tmp / "ws";
  for (int i = 0; i < 1000; ++i) {
    fs::create_directories(ws / ("src" + std::to_string(i / 100)));
    std::ofstream(ws / ("src" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".js"))
        << "export const v" << i << " = " << i << ";\n"
        << std::string(400, '/') << "\n";
  }
  std::ofstream(ws / "package.json") << "{\"name\":\"bench\"}\n";
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  // The provider serves on a thread of its own.
  boost::asio::io_context provider_io;
  auto provider_guard = boost::asio::make_work_guard(provider_io);
  tarn_test::ScriptedProvider provider(provider_io.get_executor());
  serve_model(provider);
  std::thread provider_thread([&] { provider_io.run(); });

  boost::asio::io_context io;
  auto engine =
      must(tarn_test::run_async(
               io,
               Engine::open(tmp / "data", "bench", tarn_engine::credentials::CredentialBackend::in_memory(),
                            std::vector<std::string>{docker.path()}, provider.base_url()),
               std::chrono::seconds(300)),
           "open");
  const auto info =
      must(tarn_test::run_async(io, engine->workspaces().open_workspace(ws.string())), "workspace");
  must(tarn_test::run_async(io, engine->credentials().set_credential("openrouter", "sk-bench")), "key");
  engine->agent_runs().use_driver(
      [](Engine&, const tarn_engine::agent::RunCtx&,
         bool) -> boost::asio::awaitable<tarn_engine::Result<tarn_engine::agent::Ending>> {
        co_return tarn_engine::agent::Ending::verified();
      });

  // One task first, so both series find the project's blobs stored.
  tarn_domain::api::TaskCreateRequest warm{info.workspace_id, "warm up", "warm"};
  must(tarn_test::run_async(io, engine->tasks().create_task(warm, tarn_domain::json::to_value(warm))),
       "warm up");

  auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    tarn_domain::api::TaskCreateRequest r{info.workspace_id, "bench task", "task-" + std::to_string(i)};
    must(tarn_test::run_async(io, engine->tasks().create_task(r, tarn_domain::json::to_value(r))),
         "task.create");
  }
  const double create_s = seconds_since(t);

  t = Clock::now();
  for (int i = 0; i < n; ++i) {
    tarn_domain::api::AgentStartRequest r;
    r.workspace_id = info.workspace_id;
    r.user_request = "bench run";
    r.client_command_id = "start-" + std::to_string(i);
    auto run =
        must(tarn_test::run_async(io, engine->agent_runs().start_agent(r, tarn_domain::json::to_value(r))),
             "agent.start");
    while (engine->agent_runs().is_running(run.task_id)) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
  }
  const double start_s = seconds_since(t);

  std::printf("project: 1,000 files; %d calls each\n", n);
  std::printf("task.create:  %8.1f per second  %7.3f ms per call\n", n / create_s, 1e3 * create_s / n);
  std::printf("agent.start:  %8.1f per second  %7.3f ms per call (run task to its end included)\n",
              n / start_s, 1e3 * start_s / n);
  std::printf("start's extra cost: %7.3f ms per call\n", 1e3 * (start_s - create_s) / n);
  engine.reset();
  provider_guard.reset();
  provider_io.stop();
  provider_thread.join();
  return 0;
}
