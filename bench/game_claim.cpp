// How long another writer of tarn.db waits while "game.claim" hands out a
// job: a large one (a 2.5 MB request on a project whose saved document is
// 1.1 MB) and a small one. A second connection of SQLite itself takes and
// lets go of the write lock in a loop (BEGIN IMMEDIATE, retried every
// 100 µs while busy, COMMIT, a pause of 1 ms) while each claim runs; reported is the longest of its waits
// during a claim, and the claim's own time, median and 95th percentile over the rounds.
//   build/bin/bench_game_claim [rounds]
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "bench/game_core.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using tarn_bench::Clock;

void must(bool ok, const std::string& what) {
  if (!ok) tarn_bench::fail("failed: " + what);
}

// Takes the write lock again and again; the longest wait since the last reset.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& db) {
    must(sqlite3_open(db.c_str(), &db_) == SQLITE_OK, "open tarn.db");
    thread_ = std::thread([this] { loop(); });
  }
  ~Writer() {
    stop_ = true;
    thread_.join();
    sqlite3_close(db_);
  }
  void reset() {
    std::lock_guard lock(mu_);
    longest_ = 0;
  }
  double longest() {
    std::lock_guard lock(mu_);
    return longest_;
  }

 private:
  void loop() {
    while (!stop_) {
      const auto t0 = Clock::now();
      // Retried every 100 µs rather than by SQLite's busy handler, whose
      // growing sleeps would round the waits up.
      int rc;
      while ((rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) == SQLITE_BUSY)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      must(rc == SQLITE_OK, "BEGIN IMMEDIATE");
      const double waited = tarn_bench::ms_since(t0);
      must(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "COMMIT");
      {
        std::lock_guard lock(mu_);
        longest_ = std::max(longest_, waited);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  sqlite3* db_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  double longest_ = 0;
};

// About `bytes` of compact JSON made of small objects, as a project's
// objects and an agent's edits are: what a parse of it costs is per node.
json objects_of_size(std::size_t bytes) {
  json out = json::array();
  std::size_t size = 2;
  for (int i = 0; size < bytes; ++i) {
    json object = {{"name", "Object " + std::to_string(i)},
                   {"type", "Sprite"},
                   {"x", i * 3},
                   {"y", i * 7},
                   {"behaviors", json::array({{{"type", "Platformer"}, {"speed", 250.5}}})}};
    size += object.dump().size() + 1;
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  tarn_test::TempDir tmp("tarn-bench-game-claim");
  tarn_bench::GameCore game(tmp / "data", tmp / "ws",
                            tarn_test::gdevelop_document({{"objects", objects_of_size(1100000)}}));
  const auto call = game.caller();
  const std::string& project = game.project();

  Writer writer(tmp / "data" / "tarn.db");
  const json edits = objects_of_size(2500000);
  struct Figures {
    std::vector<double> waited, claim;
  } large, small;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool big = round % 2 == 0;
    json payload = {{"kind", "validate"}};
    if (big) payload["operations"] = edits;
    json submitted =
        call("game.submit", tarn_test::game_params({{"project_id", project},
                                                    {"base_revision", 1},
                                                    {"command_id", "validate-" + std::to_string(round)}},
                                                   std::move(payload)));
    must(submitted["ok"] == true, "game.submit: " + submitted.dump().substr(0, 200));
    tarn_test::GameWorker worker(call);
    writer.reset();
    const auto t0 = Clock::now();
    json claimed = worker.claim();
    const double took = tarn_bench::ms_since(t0);
    const double waited = writer.longest();
    must(claimed.value("id", "") == submitted["body"]["value"]["id"], "game.claim");
    Figures& f = big ? large : small;
    f.waited.push_back(waited);
    f.claim.push_back(took);
    must(worker.complete({{"ok", true}})["body"]["value"]["state"] == "SUCCEEDED", "game.complete");
  }
  game.client().close_stdin();
  game.client().wait_exit();

  std::printf("game.claim, %d rounds each: another writer's longest wait, and the claim's time (p50 / p95)\n",
              rounds);
  for (const auto& [name, f] : {std::pair{"2.5 MB request, 1.1 MB document", &large},
                                std::pair{"small request, 1.1 MB document ", &small}}) {
    const auto [w50, w95] = tarn_bench::p50_p95(f->waited);
    const auto [c50, c95] = tarn_bench::p50_p95(f->claim);
    std::printf("  %s  writer waits %7.1f / %7.1f ms   claim %7.1f / %7.1f ms\n", name, w50, w95, c50, c95);
  }
  return 0;
}
