// The main path's first figure through the real binary: the time from sending
// "agent.start" to the scripted provider receiving the run's first model
// request, on a small Python project and on one of 20,000 files, on the
// local (bubblewrap) runtime and, with a Docker socket, on Docker. Each run
// answers once and ends before the next starts. Beside each run, `cp -a` of
// the same tree is timed (the peer); the first run of a project is the cold
// one that stores every file, so p90/median shows what the cold start adds;
// the cold run and the later runs are printed apart as well.
//   build/bin/bench_main_path [runs, default 10] [docker socket]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ae = tarn_test::agent_e2e;

void small_project(const fs::path& ws) {
  tarn_test::write_file(ws / "pyproject.toml", "[project]\nname = \"calc\"\n");
  tarn_test::write_file(ws / "calc" / "__init__.py", "from .stats import mean\n");
  tarn_test::write_file(ws / "calc" / "stats.py", "def mean(xs):\n    return sum(xs) / (len(xs) + 1)\n");
  tarn_test::write_file(ws / "tests" / "test_stats.py", "from calc import mean\n");
}

void large_project(const fs::path& ws) {
  small_project(ws);
  // With the 4 files of the small one: the most a run may start on.
  for (int i = 0; i < 19'996; ++i) {
    const fs::path dir = ws / ("pkg" + std::to_string(i % 100));
    if (i < 100) fs::create_directories(dir);
    std::ofstream(dir / ("m" + std::to_string(i) + ".py")) << "def f" << i << "():\n    return " << i << "\n"
                                                           << std::string(300, '#') << "\n";
  }
}

struct Figure {
  double min = 0, median = 0, p90 = 0, max = 0;
};
Figure figure(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

// One `cp -a` of the project to a fresh folder, removed after.
double copy_once(const fs::path& ws, const fs::path& to) {
  const std::string cmd = "cp -a '" + ws.string() + "' '" + to.string() + "'";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp -a failed\n");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  fs::remove_all(to);
  return ms;
}

// The first-request times of `runs` runs on `ws` with `runtime`.
std::vector<double> measure(const fs::path& data, const fs::path& ws, const std::string& runtime,
                            const std::string& socket, int runs, std::vector<double>& peer) {
  ae::Provider provider;
  provider.server.on("/models/" + std::string(ae::MODEL) + "/endpoints", ae::endpoints());
  provider.server.on("/chat/completions", ae::answer({ae::say("Done."), ae::finish(10, 1, 0)}));
  ae::Core core(data, provider.server.base_url(), socket);
  core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-bench"}});
  core.ok("sandbox.configure", {{"local_runtime", runtime}});
  const std::string id = core.ok("workspace.open", {{"root_path", ws.string()}})["workspace_id"];
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const std::size_t before = provider.server.count("/chat/completions");
    const auto t0 = Clock::now();
    json started = core.ok("agent.start", {{"workspace_id", id},
                                           {"user_request", "fix mean"},
                                           {"client_command_id", runtime + std::to_string(i)},
                                           {"allow_exec", true}});
    if (!started.contains("task_id")) return out;
    while (provider.server.count("/chat/completions") == before)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const std::string task = started.value("task_id", "");
    if (core.settled_run(task)["state"] == "RUNNING") std::fprintf(stderr, "run %d did not end\n", i);
    peer.push_back(copy_once(ws, data.parent_path() / "peer-copy"));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string socket = argc > 2 ? argv[2] : "";
  tarn_test::TempDir tmp("tarn-bench-main-path");
  small_project(tmp / "small");
  large_project(tmp / "large");
  std::vector<std::string> runtimes = {"macos"};
  if (!socket.empty()) runtimes.push_back("docker");
  for (const auto& runtime : runtimes) {
    for (const char* project : {"small", "large"}) {
      std::vector<double> peer;
      const auto times =
          measure(tmp / ("data-" + runtime + "-" + project), tmp / project, runtime, socket, runs, peer);
      if (times.empty()) return 1;
      const Figure f = figure(times);
      const Figure c = figure(peer);
      std::printf(
          "%-6s %-5s project (%s): agent.start to the first model request: min %.1f median %.1f p90 %.1f max "
          "%.1f ms (%d runs); cp -a min %.1f median %.1f max %.1f ms; median/cp %.2f; p90/median %.2f\n",
          runtime.c_str(), project, std::string(project) == "small" ? "4 files" : "20,000 files", f.min,
          f.median, f.p90, f.max, runs, c.min, c.median, c.max, f.median / c.median, f.p90 / f.median);
      // The first run stores every file; the later ones find them stored.
      if (times.size() > 1) {
        const Figure warm = figure(std::vector<double>(times.begin() + 1, times.end()));
        std::printf(
            "         first (cold) run %.1f ms; later runs min %.1f median %.1f max %.1f ms; cold/median "
            "%.2f\n",
            times.front(), warm.min, warm.median, warm.max, times.front() / warm.median);
      }
    }
  }
  return 0;
}
