// A run's code index and context selection on a large real tree, beside the
// usual command-line tools on the same files: the cold index build beside
// universal-ctags, a warm update after one change and one with none, and
// selections for a named function, a traceback and plain words beside rg
// finding the same identifiers.
//
//   bench_sce_selection [FOLDER]   (default /usr/lib/python3.11: the Python
//                                   standard library with its test suite)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/context/select.hpp"
#include "tarn-engine/src/agent/context/task_index.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarn_engine::agent;

namespace {

// Fractions of a millisecond are kept, since the warm updates are printed to a tenth.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs a shell command, returning its wall time and its output's line count.
std::pair<double, std::size_t> timed(const std::string& cmd) {
  const auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  std::size_t lines = 0;
  if (p) {
    // The output is read to its end, so the command never stalls on a full pipe. Newline bytes are
    // counted, so a last line without one does not count.
    char buf[65536];
    while (auto n = fread(buf, 1, sizeof buf, p))
      for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    // Waits for the command to exit, so the time returned covers its whole life. If popen fails,
    // the count is 0 and the time close to 0.
    pclose(p);
  }
  return {ms_since(t0), lines};
}

}  // namespace

// Reads the whole tree into memory first, so that the index and the selections work without the
// disk, while ctags and rg read the files themselves.
int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/lib/python3.11");
  std::vector<tarn_engine::sandbox::docker::FileEntry> entries;
  std::size_t bytes = 0;
  for (const auto& e :
       fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    // is_regular_file() follows links, so the second test is needed to leave out links to files,
    // which would bring the same contents in twice.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Counted before the next statement moves the contents away.
    bytes += contents.size();
    // Paths are kept relative to the root with forward slashes, as in "json/decoder.py"; the
    // lookup of the changed file below depends on this form.
    entries.push_back({fs::relative(e.path(), root).generic_string(), std::move(contents), 0644});
  }
  auto tree = tree::TaskTree::from_entries(std::move(entries));
  fmt::print("tree: {} files, {:.1f} MB under {}\n", tree.size(), bytes / 1e6, root.string());

  sce::TaskIndex index;
  auto t0 = Clock::now();
  // The index starts out empty, so this update has every file to take in.
  index.update_now(tree);
  const double cold = ms_since(t0);
  std::size_t symbols = 0;
  // Counting the symbols happens after the clock was read, so it adds nothing to the cold time.
  for (const auto& [p, f] : index.files()) symbols += f.symbols.symbols.size();
  fmt::print("cold index:    {:8.0f} ms  {} files, {} symbols (large: {})\n", cold, index.files().size(),
             symbols, sce::is_large(index));
  // "-f -" sends the tags to standard output, one a line, so the line count is the tag count.
  // Errors go to /dev/null: where ctags is not installed, this shows as 0 tags in a very short
  // time.
  const auto [ctags_ms, ctags_tags] =
      timed(fmt::format("ctags -R --languages=Python -f - '{}' 2>/dev/null", root.string()));
  fmt::print("universal-ctags on the same .py files: {:8.0f} ms  {} tags\n", ctags_ms, ctags_tags);

  t0 = Clock::now();
  const bool unchanged = index.update_now(tree);
  fmt::print("warm update, no change:  {:8.1f} ms (changed: {})\n", ms_since(t0), unchanged);
  const std::string victim = "json/decoder.py";
  // A folder without this file skips the step. The longer text is built from *c before put() gets
  // it, so the old contents are not needed once the tree changes.
  if (const std::string* c = tree.get(victim)) {
    tree.put(victim, *c + "\n\ndef added_for_bench():\n    return 1\n", 0644);
    // The clock starts after the put, so only the index update is timed. The added function stays
    // in the tree for the selections below, while rg reads the unchanged file on disk.
    t0 = Clock::now();
    index.update_now(tree);
    fmt::print("warm update, one file:   {:8.1f} ms\n", ms_since(t0));
  }

  // One question in two forms: the request, with command output if there is any, for the
  // selection, and the exact identifier for rg.
  struct Ask {
    const char* what;
    std::string request;
    std::optional<std::string> output;
    const char* rg_word;
  };
  // The traceback gives paths as /workspace/json/decoder.py where the tree has json/decoder.py.
  // The last request says "sniffer" in plain words, while rg is handed the class name itself.
  const std::vector<Ask> asks = {
      {"named function", "Fix `urljoin()` so that a base without a path keeps its query", std::nullopt,
       "urljoin"},
      {"traceback", "The decoder fails on this input",
       "Traceback (most recent call last):\n  File \"/workspace/json/__init__.py\", line 346, in loads\n    "
       "return "
       "_default_decoder.decode(s)\n  File \"/workspace/json/decoder.py\", line 337, in decode\n    obj, end "
       "= "
       "self.raw_decode(s, idx=_w(s, 0).end())\n  File \"/workspace/json/decoder.py\", line 355, in "
       "raw_decode\n    "
       "raise JSONDecodeError(\"Expecting value\", s, err.value) from None\njson.decoder.JSONDecodeError: "
       "Expecting "
       "value: line 1 column 1 (char 0)\n",
       "raw_decode"},
      {"plain words", "the csv sniffer guesses the wrong delimiter for semicolons", std::nullopt, "Sniffer"},
  };
  for (const auto& a : asks) {
    // A view of the string inside asks, not a copy; asks outlives the loop, so the view stays
    // valid during the call.
    std::optional<std::string_view> out;
    if (a.output) out = *a.output;
    t0 = Clock::now();
    const auto s = sce::select(tree, index, a.request, out, 3000);
    const double took = ms_since(t0);
    // The first segment is read only when there is one; an empty selection prints "-".
    fmt::print("select ({}): {:8.1f} ms  {} segments, {} omitted, ~{} tokens; first: {}\n", a.what, took,
               s.manifest.segments.size(), s.manifest.omitted.size(), s.manifest.estimated_tokens,
               s.manifest.segments.empty()
                   ? std::string("-")
                   : s.manifest.segments[0].path + " " + s.manifest.segments[0].label);
    const auto [rg_ms, rg_lines] =
        timed(fmt::format("rg -n -w -F -t py '{}' '{}' 2>/dev/null", a.rg_word, root.string()));
    fmt::print("  rg -w -F {}: {:8.1f} ms  {} lines\n", a.rg_word, rg_ms, rg_lines);
  }
}
