// The search tool's speed: TaskTree::search over a real tree of about 20,000
// files held in memory, beside `grep -rn` and `rg -n` over the same files on
// disk (warm cache), for five patterns. Reported: ms per search of each and
// the ratio to grep.
//
//   bench_tree_search [FOLDER]   (default /usr/include)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the regular files under a folder into memory, builds a TaskTree from them, and times its
// search against grep and rg on the same folder on disk. Each pattern gets three rounds per tool,
// and the means are printed and summed for a closing line. Loading and building are not timed, and
// reading the files beforehand also helps to warm the disk cache for the two commands.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Gives the mean time of a run, or -1 if the command could not be launched. Other exit codes are
// accepted, because grep returns 1 when nothing matches.
double shell_ms(const std::string& command, int rounds) {
  const auto t = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (std::system(command.c_str()) == -1) return -1;
  return ms_since(t) / rounds;
}

// Keeps the shell from touching the $, backslashes and braces in patterns. A quote inside closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/include");
  std::vector<tarn_engine::sandbox::docker::FileEntry> entries;
  std::uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    // The link test comes first because is_regular_file follows links. Skipping links matches grep
    // -r and rg, which do not follow those they meet on the way.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    bytes += body.str().size();
    entries.push_back({fs::relative(it->path(), root).string(), body.str(), 0644});
  }
  const auto tree = tarn_engine::agent::tree::TaskTree::from_entries(entries);
  std::printf("tree: %zu files, %.1f MB from %s\n", entries.size(), static_cast<double>(bytes) / 1e6,
              root.c_str());

  const std::vector<std::string> patterns = {"EXIT_FAILURE", "(?i)mutex", "^#define\\s+\\w+_H\\b",
                                             "struct \\w+ \\{", "[0-9]{8,}"};
  const int rounds = 3;
  double ours_total = 0, grep_total = 0, rg_total = 0;
  for (const auto& pattern : patterns) {
    const auto t = Clock::now();
    std::size_t lines = 0;
    for (int i = 0; i < rounds; ++i) {
      auto answer = tree.search(pattern, std::nullopt);
      // Counts the lines of the answer's text from the last round; a search without an answer
      // counts as 0.
      lines = answer ? static_cast<std::size_t>(std::count(answer->begin(), answer->end(), '\n')) : 0;
    }
    const double ours = ms_since(t) / rounds;
    // grep's -P is the closest to RE2's syntax for these patterns.
    const std::string grep =
        "cd " + quoted(root.string()) + " && grep -rnP " + quoted(pattern) + " . > /dev/null";
    // By default rg passes over ignored and hidden files, which the tree and grep include, so both
    // flags are needed for equal work. One thread keeps it comparable with grep.
    const std::string rg = "cd " + quoted(root.string()) + " && rg -n --no-ignore --hidden -j1 " +
                           quoted(pattern) + " . > /dev/null";
    const double g = shell_ms(grep, rounds);
    const double r = shell_ms(rg, rounds);
    ours_total += ours;
    grep_total += g;
    rg_total += r;
    std::printf(
        "%-24s ours %8.1f ms (%zu lines shown)   grep -rnP %8.1f ms   rg -j1 %8.1f ms   ours/grep %.2f\n",
        pattern.c_str(), ours, lines, g, r, ours / g);
  }
  // These are ratios of sums, so slow patterns weigh more: 10 and 90 ms against 20 and 30 ms gives
  // 2.00, not the mean ratio of 1.75.
  std::printf("all five: ours %.1f ms, grep %.1f ms, rg %.1f ms; ours/grep %.2f, ours/rg %.2f\n", ours_total,
              grep_total, rg_total, ours_total / grep_total, ours_total / rg_total);
  return 0;
}
