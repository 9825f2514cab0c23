// A local capture's read of a task copy: `read_copy` of 20,000 files (the main
// path's large project) with nothing kept from an earlier capture, and again
// with what a capture of the settled files kept, beside `tar -cf - . | cat`
// of the same folder, which reads every file once. Rounds alternate.
//   build/bin/bench_copy_capture [rounds, default 7]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace local = tarn_engine::local_sandbox;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  tarn_test::TempDir tmp("tarn-bench-copy");
  const fs::path root = tmp / "copy";
  for (int i = 0; i < 20'000; ++i) {
    const fs::path dir = root / ("pkg" + std::to_string(i % 100));
    if (i < 100) fs::create_directories(dir);
    std::ofstream(dir / ("m" + std::to_string(i) + ".py")) << "def f" << i << "():\n    return " << i << "\n"
                                                           << std::string(300, '#') << "\n";
  }
  // Past the time after which a file's stamp is trusted.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  local::CopyStamps stamps;
  if (!local::read_copy(root, local::COPY_READ_LIMIT, &stamps)) return 1;
  std::vector<double> cold, warm, peer;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto all = local::read_copy(root);
    cold.push_back(ms_since(t0));
    t0 = Clock::now();
    auto kept = local::read_copy(root, local::COPY_READ_LIMIT, &stamps);
    warm.push_back(ms_since(t0));
    if (!all || !kept || all->size() != 20'000 || *all != *kept) {
      std::fprintf(stderr, "the reads differ\n");
      return 1;
    }
    t0 = Clock::now();
    if (std::system(fmt::format("tar -C {} -cf - . | cat >/dev/null", root.string()).c_str()) != 0) return 1;
    peer.push_back(ms_since(t0));
  }
  std::printf("20,000 files, median of %d\n", rounds);
  std::printf("read_copy, nothing kept        %8.1f ms\n", median(cold));
  std::printf("read_copy, settled stamps kept %8.1f ms\n", median(warm));
  std::printf("tar -cf - . | cat              %8.1f ms\n", median(peer));
  return 0;
}
