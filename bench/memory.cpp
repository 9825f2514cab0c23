// Memory: choosing and rendering a turn's block in process (200 memories of
// 300 characters against a 2,000-character message), and "memory.save" of a
// new memory at 199 stored through the real tarn-core over pipes, beside the
// sqlite3 C library running the same transaction on a database of its own
// (BEGIN IMMEDIATE, read the "memories" row, write the 200-memory list back,
// COMMIT, with the engine's pragmas). The peer does no JSON, no checks and
// no frames: the ratio is what the request costs above its storage.
//   build/bin/bench_memory [block_rounds] [saves]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "domain/json/record.hpp"
#include "tarn-engine/src/memory/select.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn_domain::api::Memory;
using tarn_domain::api::MemorySource;

// `n` characters of words of random small letters (one in five words with an
// "é"), so that no two memories state the same thing.
std::string text_of(std::mt19937_64& rng, std::size_t n, int tag) {
  std::string out = "note" + std::to_string(tag);
  std::size_t chars = out.size();
  while (chars + 1 < n) {
    out += ' ';
    ++chars;
    const std::size_t len = 3 + rng() % 7;
    for (std::size_t i = 0; i < len && chars < n; ++i, ++chars) {
      if (i == 1 && rng() % 5 == 0)
        out += "\u00e9";
      else
        out += static_cast<char>('a' + rng() % 26);
    }
  }
  return out;
}

std::vector<Memory> memories(int n) {
  std::mt19937_64 rng(11);
  std::vector<Memory> out;
  for (int i = 0; i < n; ++i)
    out.push_back(Memory{"mem_" + std::to_string(1000000000000000 + i), text_of(rng, 300, i),
                         MemorySource::added, std::nullopt, std::to_string(1700000000000 + i),
                         std::to_string(1700000000000 + i)});
  return out;
}

double block_micros(int rounds) {
  const auto list = memories(200);
  std::mt19937_64 rng(5);
  const std::string message = text_of(rng, 2000, -1);
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto chosen = tarn_engine::memory::select(list, message, 1500);
    sink += tarn_engine::memory::block(chosen.chosen, chosen.omitted, true).size();
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  if (sink == 0) std::printf("(empty blocks)\n");
  return us;
}

void exec(sqlite3* h, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The peer: the same transaction, the list text ready made.
std::vector<double> peer_micros(const std::filesystem::path& db, const std::string& list199,
                                const std::string& list200, int saves) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  exec(h, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -32768;");
  exec(h, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO meta (key, value) VALUES ('memories', ?) ON CONFLICT(key) DO UPDATE SET "
                     "value = excluded.value",
                     -1, &put, nullptr);
  sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = 'memories'", -1, &get, nullptr);
  auto write = [&](const std::string& value) {
    exec(h, "BEGIN IMMEDIATE");
    sqlite3_step(get);
    std::size_t read = static_cast<std::size_t>(sqlite3_column_bytes(get, 0));
    sqlite3_reset(get);
    sqlite3_bind_text(put, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_step(put);
    sqlite3_reset(put);
    exec(h, "COMMIT");
    return read;
  };
  write(list199);
  std::vector<double> out;
  for (int i = 0; i < saves; ++i) {
    const auto start = Clock::now();
    write(list200);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    write(list199);
  }
  sqlite3_finalize(put);
  sqlite3_finalize(get);
  sqlite3_close(h);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int saves = argc > 2 ? std::atoi(argv[2]) : 200;
  std::printf("select + block, 200 memories of 300 characters, a 2,000-character message: %.1f us per turn\n",
              block_micros(rounds));

  tarn_test::TempDir tmp("tarn-bench-memory");
  auto list = memories(199);
  const std::string list199 = tarn_domain::json::to_text(list);
  std::mt19937_64 rng(3);
  list.push_back(
      Memory{"mem_2000000000000000", text_of(rng, 300, 5000), MemorySource::added, std::nullopt, "1", "1"});
  const std::string list200 = tarn_domain::json::to_text(list);
  const auto peer = peer_micros(tmp / "peer.db", list199, list200, saves);

  std::vector<double> ours;
  {
    tarn_test::FrameClient core({"--data-dir", (tmp / "data").string()});
    core.handshake("bench");
    int n = 0;
    core.call("r" + std::to_string(++n), "memory.get", nullptr);
    {
      sqlite3* h = nullptr;
      sqlite3_open((tmp / "data" / "tarn.db").c_str(), &h);
      sqlite3_busy_timeout(h, 5000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(h, "INSERT INTO meta (key, value) VALUES ('memories', ?)", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, list199.data(), static_cast<int>(list199.size()), SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_finalize(st);
      sqlite3_close(h);
    }
    for (int i = 0; i < saves; ++i) {
      const std::string text = text_of(rng, 300, 6000 + i);
      const auto start = Clock::now();
      nlohmann::json r = core.call("r" + std::to_string(++n), "memory.save", {{"text", text}});
      ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (r["ok"] != true) {
        std::fprintf(stderr, "memory.save failed: %s\n", r.dump().c_str());
        return 1;
      }
      // Back to 199: the newest memory is listed first.
      const std::string id = r["body"]["memories"][0]["id"];
      core.call("r" + std::to_string(++n), "memory.delete", {{"id", id}});
    }
    core.close_stdin();
    core.wait_exit();
  }
  const double ours_m = median(ours), peer_m = median(peer);
  std::printf("memory.save at 199 memories, through tarn-core over pipes: median %.0f us (%d saves)\n",
              ours_m, saves);
  std::printf("sqlite3, the same transaction (read the row, write 200 memories, COMMIT): median %.0f us\n",
              peer_m);
  std::printf("ratio: %.2f\n", ours_m / peer_m);
  return 0;
}
