// "skill.user_list" over 500 skill folders (each a SKILL.md and three other
// files), through the real tarn-core over pipes, warm (after a first listing),
// beside `find … -name SKILL.md -exec cat {} +` over the same folder, the
// cheapest way a person could read every skill file (its start included).
//   build/bin/bench_user_skills [folders] [listings]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Nearest-rank style without interpolation: the fractional index is cut down, so 30 samples at p
// 0.95 give 0.95 * 29 = 27.55 and the 28th smallest value. The vector comes by value because
// sorting must not reorder the caller's samples.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before
// anything reads the folder.
void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 500;
  const int listings = argc > 2 ? std::atoi(argv[2]) : 30;
  tarn_test::TempDir tmp("tarn-bench-user-skills");
  const std::filesystem::path root = tmp / "data" / "skills";
  std::string body;
  // Sixty numbered lines give every SKILL.md a body of some length, so both sides have more than
  // the front matter to read.
  for (int i = 0; i < 60; ++i) body += fmt::format("{}. Do the step that fits, then check it.\n", i + 1);
  for (int i = 0; i < folders; ++i) {
    const std::string name = fmt::format("skill-{:04}", i);
    put(root / name / "SKILL.md",
        fmt::format("---\nname: {}\ndescription: Handles task kind {} when the request names it\n---\n\n{}",
                    name, i, body));
    put(root / name / "reference.md", "notes");
    put(root / name / "examples" / "one.md", "example");
    put(root / name / "examples" / "two.md", "example");
  }
  tarn_test::FrameClient core({"--data-dir", (tmp / "data").string()});
  core.handshake();
  json first = core.call("w", "skill.user_list", nullptr, std::chrono::seconds(120));
  // The listing holds one skill more than the folders written here, so 500 folders must give 501.
  // Checking the count keeps a partial listing from being timed as a fast one.
  if (first["ok"] != true || first["body"]["skills"].size() != static_cast<std::size_t>(folders + 1)) {
    std::fprintf(stderr, "unexpected answer: %s\n", first.dump().substr(0, 300).c_str());
    return 1;
  }
  std::vector<double> ours, peer;
  for (int i = 0; i < listings; ++i) {
    const auto t0 = Clock::now();
    json r = core.call("l" + std::to_string(i), "skill.user_list", nullptr, std::chrono::seconds(120));
    // The sample is taken before the answer is checked, so only the call is timed.
    ours.push_back(ms_since(t0));
    if (r["ok"] != true) return 1;
  }
  // The quotes keep a space in the temporary path from splitting the argument. Output is discarded
  // so that no terminal speed enters the figure.
  const std::string cli = "find '" + root.string() + "' -name SKILL.md -exec cat {} + >/dev/null";
  for (int i = 0; i < listings; ++i) {
    const auto t0 = Clock::now();
    if (std::system(cli.c_str()) != 0) return 1;
    peer.push_back(ms_since(t0));
  }
  core.close_stdin();
  core.wait_exit();
  std::printf("skill.user_list over %d folders  p50 %.2f ms  p95 %.2f ms\n", folders, pct(ours, 0.5),
              pct(ours, 0.95));
  std::printf("find -exec cat                 p50 %.2f ms  p95 %.2f ms\n", pct(peer, 0.5), pct(peer, 0.95));
  // Above 1, the core is slower than find.
  std::printf("ratio p50 %.2f  p95 %.2f\n", pct(ours, 0.5) / pct(peer, 0.5),
              pct(ours, 0.95) / pct(peer, 0.95));
  return 0;
}
