// Run start figures: "agent.start" beside "task.create" on one project of
// 1,000 files, in process, against a stand-in Docker daemon and the scripted
// provider on loopback (each start checks its model there), with a driver
// that ends each run at once (the turn loop's cost is not the start's). Each
// start waits for its run task to end, so the project is free for the next.
// The start's extra cost is its time per call less task creation's, which
// both share (the snapshot of the project and the task transaction).
//   build/bin/bench_agent_start [starts, default 200]
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "domain/api/agent_requests.hpp"
#include "domain/api/credentials.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  tarn_test::TempDir tmp("tarn-bench-start");
  const fs::path ws = tmp / "ws";
  for (int i = 0; i < 1000; ++i) {
    fs::create_directories(ws / ("src" + std::to_string(i / 100)));
    std::ofstream(ws / ("src" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".js"))
        << "export const v" << i << " = " << i << ";\n" << std::string(400, '/') << "\n";
  }
  std::ofstream(ws / "package.json") << "{\"name\":\"bench\"}\n";
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  // The provider serves on a thread of its own.
  boost::asio::io_context provider_io;
  auto provider_guard = boost::asio::make_work_guard(provider_io);
  tarn_test::ScriptedProvider provider(provider_io.get_executor());
  provider.on("/models/anthropic/claude-sonnet-5.5/endpoints",
              tarn_test::Reply::json(200, nlohmann::json({{"data", {{"endpoints", nlohmann::json::array(
                                                                                      {{{"supported_parameters",
                                                                                         {"tools"}},
                                                                                        {"context_length", 200000}}})}}}})
                                              .dump()));
  std::thread provider_thread([&] { provider_io.run(); });

  boost::asio::io_context io;
  auto engine = must(tarn_test::run_async(io, Engine::open(tmp / "data", "bench",
                                                            tarn_engine::credentials::CredentialBackend::in_memory(),
                                                            std::vector<std::string>{docker.path()},
                                                            provider.base_url()),
                                          std::chrono::seconds(300)),
                     "open");
  const auto info = must(tarn_test::run_async(io, engine->workspaces().open_workspace(ws.string())), "workspace");
  must(tarn_test::run_async(io, engine->credentials().set_credential("openrouter", "sk-bench")), "key");
  engine->agent_runs().use_driver([](Engine&, const tarn_engine::agent::RunCtx&,
                               bool) -> boost::asio::awaitable<tarn_engine::Result<tarn_engine::agent::Ending>> {
    co_return tarn_engine::agent::Ending::verified();
  });

  // One task first, so both series find the project's blobs stored.
  tarn_domain::api::TaskCreateRequest warm{info.workspace_id, "warm up", "warm"};
  must(tarn_test::run_async(io, engine->tasks().create_task(warm, tarn_domain::json::to_value(warm))), "warm up");

  auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    tarn_domain::api::TaskCreateRequest r{info.workspace_id, "bench task", "task-" + std::to_string(i)};
    must(tarn_test::run_async(io, engine->tasks().create_task(r, tarn_domain::json::to_value(r))), "task.create");
  }
  const double create_s = seconds_since(t);

  t = Clock::now();
  for (int i = 0; i < n; ++i) {
    tarn_domain::api::AgentStartRequest r;
    r.workspace_id = info.workspace_id;
    r.user_request = "bench run";
    r.client_command_id = "start-" + std::to_string(i);
    auto run = must(tarn_test::run_async(io, engine->agent_runs().start_agent(r, tarn_domain::json::to_value(r))),
                    "agent.start");
    while (engine->agent_runs().is_running(run.task_id)) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
  }
  const double start_s = seconds_since(t);

  std::printf("project: 1,000 files; %d calls each\n", n);
  std::printf("task.create:  %8.1f per second  %7.3f ms per call\n", n / create_s, 1e3 * create_s / n);
  std::printf("agent.start:  %8.1f per second  %7.3f ms per call (run task to its end included)\n", n / start_s,
              1e3 * start_s / n);
  std::printf("start's extra cost: %7.3f ms per call\n", 1e3 * (start_s - create_s) / n);
  engine.reset();
  provider_guard.reset();
  provider_io.stop();
  provider_thread.join();
  return 0;
}
