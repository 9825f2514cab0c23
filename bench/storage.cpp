// Write throughput of the storage layer: 10,000 meta upserts, each in its own
// write transaction (BEGIN IMMEDIATE, one statement, COMMIT with full sync),
// driven from a coroutine on the main thread like a request would.
//   build/bin/bench_storage [count] [data-dir-parent]
#include "tarn-engine/src/storage/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine;
using namespace tarn_engine::storage;
namespace asio = boost::asio;

asio::awaitable<Result<void>> upserts(const Storage& s, int count) {
  for (int i = 0; i < count; ++i) {
    auto tx_r = co_await s.write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto upsert = [](Connection& c, auto& i) {
      return c.execute(
          "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = "
          "excluded.value",
          "bench." + std::to_string(i % 100), std::to_string(i));
    };
    auto w = co_await tx.run(upsert, i);
    CO_TRY(std::move(w));
    auto c = co_await tx.commit();
    CO_TRY(std::move(c));
  }
  co_return ok();
}

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  tarn_test::DataDirFixture tmp;
  asio::io_context io;
  auto s = tarn_test::run_to_end(io, Storage::open(tmp.path));
  if (!s) {
    std::fprintf(stderr, "open failed: %s\n", s.error().message.c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto r = tarn_test::run_to_end(io, upserts(**s, count));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "failed: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%d meta upserts, one write transaction each: %.2f s, %.0f transactions/s (%.1f us each)\n",
              count, secs, count / secs, secs * 1e6 / count);
  return 0;
}
