// Local sandbox figures: the median latency of `true` through the command
// runner (scratch folders, profile, bubblewrap, seccomp, output drain, group
// kill) beside a bare `bwrap ... true` with the same confinement flags, and
// the runner's `true` with a task's loopback namespace.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace macos = tarn_engine::sandbox::macos;

// Milliseconds with their fraction, so runs of a few milliseconds stay distinguishable; the steady
// clock is not moved by changes to the system time.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its own copy, so the sort leaves the caller's samples in order. An even count gives the
// upper middle: 40 samples yield v[20], the 21st smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int RUNS = 40;
  tarn_test::TempDir data("tarn-bench", "/var/tmp/tarn-sandbox-tests");
  std::filesystem::create_directories(data / "work");
  setenv("SHELL", "/usr/bin/dash", 1);
  setenv("HOME", data.path().c_str(), 1);
  boost::asio::io_context io;
  macos::MacosRuntime runtime;
  auto ns = tarn_engine::platform::NetNamespace::create();
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().c_str());
    return 1;
  }
  // One series of RUNS commands, reduced to its median. A null pointer gives the series printed as
  // private loopback, the created namespace the one printed as task loopback.
  auto through_runner = [&](std::shared_ptr<const tarn_engine::platform::NetNamespace> loopback) {
    std::vector<double> ms;
    for (int i = 0; i < RUNS; ++i) {
      // The clock starts before the scratch is created, so that setup counts; the scratch object
      // dies at the end of the loop body, after the sample is taken.
      auto t0 = Clock::now();
      auto scratch = macos::Scratch::create(data / "scratch");
      auto r = tarn_test::run_to_end(
          io, runtime.run(data / "work", "true", {}, *scratch, std::nullopt, 10'000, {}, loopback));
      // A run that fails early would enter the series as a fast one, so a single failure ends the
      // benchmark.
      if (!r || r->exit_code != 0) {
        std::fprintf(stderr, "the runner failed\n");
        std::exit(1);
      }
      ms.push_back(ms_since(t0));
    }
    return median(ms);
  };
  double runner_private = through_runner(nullptr);
  double runner_task = through_runner(*ns);
  std::vector<double> bare;
  const std::string cmd =
      "/usr/bin/bwrap --ro-bind / / --dev /dev --proc /proc --ro-bind /proc/sys /proc/sys --unshare-pid "
      "--unshare-ipc --die-with-parent --cap-drop ALL --unshare-net --bind /tmp /tmp -- /bin/true";
  for (int i = 0; i < RUNS; ++i) {
    auto t0 = Clock::now();
    // std::system goes through sh, so each bare sample also holds the start of a shell.
    if (std::system(cmd.c_str()) != 0) return 1;
    bare.push_back(ms_since(t0));
  }
  fmt::print("true through the runner (private loopback): median {:.2f} ms\n", runner_private);
  fmt::print("true through the runner (task loopback):    median {:.2f} ms\n", runner_task);
  fmt::print("bare bwrap true:                            median {:.2f} ms\n", median(bare));
}
