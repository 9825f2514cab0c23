// Whole-process benchmark of the syntax index: the real tarn-core indexes a
// copy of the given folders (so edits touch nothing of the caller's).
// Reported: files per second of the first full index cold (the copy's pages
// evicted from the page cache, a new data directory) and warm (cached, a new
// data directory), the parse time's share, a restart on the same data
// directory (nothing to parse), universal-ctags over the same files cold and
// warm, and with the watcher on the time from writing one file to its
// `index_updated` (p50/p95 over 20 edits) with "core.ping" round trips
// meanwhile (p50/p99).
//
//   bench_index_full FOLDER...
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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

#include "tarn-engine/src/index/cst.hpp"
#include "tarn-engine/src/workspace/policy.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string run_text(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p) {
    const std::size_t n = fread(buf, 1, sizeof buf, p);
    if (n == 0) break;
    out.append(buf, n);
  }
  if (p) pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Drops the files' clean pages from the page cache (only these files: the
// machine's other work keeps its cache).
void evict(const std::vector<std::string>& files) {
  ::sync();
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

struct Core {
  explicit Core(const fs::path& data) : client({"--data-dir", data.string()}) { client.handshake(); }
  ~Core() {
    client.close_stdin();
    client.wait_exit(60s);
  }
  json call(std::string_view method, const json& body) {
    return client.call(std::to_string(++n), method, body, 600s)["body"];
  }
  json settled(const std::string& ws) {
    for (;;) {
      json s = call("index.status", {{"workspace_id", ws}});
      if (s["pending"] == false) return s;
      std::this_thread::sleep_for(5ms);
    }
  }
  tarn_test::FrameClient client;
  int n = 0;
};

struct Full {
  double ms = 0, open_ms = 0;
  int files = 0, symbols = 0;
  std::string ws;
};

Full full_index(Core& core, const fs::path& root) {
  Full f;
  const auto t0 = Clock::now();
  f.ws = core.call("workspace.open", {{"root_path", root.string()}})["workspace_id"];
  f.open_ms = ms_since(t0);
  json status = core.settled(f.ws);
  f.ms = ms_since(t0);
  f.files = status["files"];
  f.symbols = status["symbols"];
  return f;
}

void report(const char* what, const Full& f, const fs::path& data) {
  const std::string parse = run_text(
      fmt::format("sqlite3 {} 'SELECT SUM(parse_micros) FROM index_files'", (data / "tarn.db").string()));
  const double parse_ms = parse.empty() ? 0 : std::stod(parse) / 1000.0;
  std::printf(
      "%-28s %6d files, %7d symbols in %8.0f ms: %7.0f files/s; parse %6.0f ms of CPU "
      "(%.0f%% of 4 workers' wall time); workspace.open answered after %.0f ms\n",
      what, f.files, f.symbols, f.ms, f.files / (f.ms / 1000.0), parse_ms, 100.0 * parse_ms / (4.0 * f.ms),
      f.open_ms);
}

double ctags(const fs::path& list) {
  const auto c0 = Clock::now();
  const std::string cmd = fmt::format("ctags -f /dev/null -L {} 2>/dev/null", list.string());
  if (std::system(cmd.c_str()) != 0) return -1;
  return ms_since(c0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER...\n", argv[0]);
    return 2;
  }
  tarn_test::TempDir tmp("bench-index");
  const fs::path root = tmp / "tree";
  fs::create_directories(root);
  for (int i = 1; i < argc; ++i)
    fs::copy(argv[i], root / fmt::format("{}-{}", i, fs::path(argv[i]).filename().string()),
             fs::copy_options::recursive | fs::copy_options::skip_symlinks);
  // The files the index takes: a language and not left out by the file policy.
  std::vector<std::string> sources;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      if (tarn_engine::snapshots::exclusion_reason(rel + "/x")) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && tarn_engine::index::cst::Lang::from_path(rel) &&
        !tarn_engine::snapshots::exclusion_reason(rel))
      sources.push_back(it->path().string());
  }
  std::sort(sources.begin(), sources.end());
  {
    std::ofstream list(tmp / "list");
    for (const auto& s : sources) list << s << "\n";
  }
  std::printf("tree: %zu source files from %d folder(s); %u cores online\n", sources.size(), argc - 1,
              std::thread::hardware_concurrency());

  evict(sources);
  {
    Core core(tmp / "cold");
    report("full index, cold:", full_index(core, root), tmp / "cold");
  }
  {
    Core core(tmp / "warm");
    report("full index, warm:", full_index(core, root), tmp / "warm");
  }
  {
    Core core(tmp / "warm");
    const Full again = full_index(core, root);
    std::printf("%-28s %6d files checked in %8.0f ms (nothing parsed)\n", "restart, same data:", again.files,
                again.ms);

    std::string after = core.call("events.list", {{"after_seq", "0"}, {"limit", 1}})["latest_seq"];
    std::vector<double> latencies, pings;
    const std::string victim = sources.front();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      {
        std::ofstream out(victim, std::ios::app);
        out << "\n";  // a new digest in every language
      }
      const auto w0 = Clock::now();
      for (bool seen = false; !seen;) {
        const auto p0 = Clock::now();
        core.call("core.ping", {{"nonce", "n"}});
        pings.push_back(ms_since(p0));
        json r = core.call("events.list", {{"after_seq", after}, {"wait_ms", 20}});
        for (const auto& rec : r["events"]) {
          after = rec["seq"];
          if (rec["event"]["type"] == "index_updated") seen = true;
        }
      }
      latencies.push_back(ms_since(w0));
    }
    std::printf(
        "one changed file, write to index_updated: p50 %.1f ms, p95 %.1f ms (60 ms of it the gathering "
        "wait)\n",
        pct(latencies, 0.5), pct(latencies, 0.95));
    std::printf("core.ping meanwhile: %zu pings, p50 %.2f ms, p99 %.2f ms\n", pings.size(), pct(pings, 0.5),
                pct(pings, 0.99));
  }

  evict(sources);
  const double cold = ctags(tmp / "list");
  const double warm = ctags(tmp / "list");
  if (cold >= 0)
    std::printf("ctags -L, cold: %zu files in %.0f ms: %.0f files/s; warm: %.0f ms: %.0f files/s\n",
                sources.size(), cold, sources.size() / (cold / 1000.0), warm,
                sources.size() / (warm / 1000.0));
  else
    std::printf("ctags -L: not available\n");
  return 0;
}
