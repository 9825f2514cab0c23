// Secret lookups and the classifier's local work, per operation:
// - a cached read_secret (read lock + cache map, no store call);
// - a lookup of an id without an item (one blocking-pool round trip each);
// - the baseline rules on an ASCII and a non-ASCII request, and parse_intent.
//   build/bin/bench_secrets
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/jev/jev.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using tarn_engine::Engine;

// The members are destroyed in reverse order: the engine first, then its folder, and last the
// context it was opened on. Moving engine above the other two would break this.
struct Opened {
  asio::io_context io;
  tarn_test::TempDir tmp{"tarn-bench-secrets"};
  std::shared_ptr<Engine> engine;
  Opened() {
    // The open runs to its end on io before the constructor goes on; value() throws if it failed,
    // so no benchmark runs on a half-opened engine.
    engine = tarn_test::run_to_end(io, Engine::open(tmp / "data", "0.4.0",
                                                    tarn_engine::credentials::CredentialBackend::in_memory(),
                                                    std::nullopt, std::nullopt))
                 .value();
    // Puts one id in the cache. The cached benchmark asks for this id, the other for "daytona",
    // which is not stored here.
    engine->credentials().cache_secret("openrouter", "sk-bench");
  }
};

// The lookups run one after another, each awaited before the next begins. The id is taken by value
// so that the coroutine frame owns it; the engine is a reference and has to outlive the run.
asio::awaitable<int> lookups(Engine& engine, std::string id, int n) {
  int found = 0;
  for (int i = 0; i < n; ++i) {
    auto reading = engine.credentials().read_secret(id);
    // An awaitable can only be moved, so the stored one is given up here and cannot be awaited
    // again.
    auto r = co_await std::move(reading);
    found += r.has_value();
  }
  co_return found;
}

void BM_ReadSecretCached(benchmark::State& state) {
  // Opened outside the timed loop, so starting an engine is not part of the figure.
  Opened o;
  for (auto _ : state)
    benchmark::DoNotOptimize(tarn_test::run_to_end(o.io, lookups(*o.engine, "openrouter", 1000)));
  // The time shown is for a batch of 1,000 lookups, while items/s counts single ones. The batch
  // also spreads the cost of one run_to_end over 1,000 lookups.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadSecretCached)->Unit(benchmark::kMillisecond);

void BM_ReadSecretMissing(benchmark::State& state) {
  Opened o;
  for (auto _ : state)
    benchmark::DoNotOptimize(tarn_test::run_to_end(o.io, lookups(*o.engine, "daytona", 100)));
  // Has to match the 100 lookups passed above, or the items/s figure would be off.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ReadSecretMissing)->Unit(benchmark::kMillisecond);

void BM_BaselineAscii(benchmark::State& state) {
  const std::string request =
      "The login page shows the wrong greeting after the upgrade; please make it use the user's name again.";
  for (auto _ : state) benchmark::DoNotOptimize(tarn_engine::jev::baseline_intent(request));
}
BENCHMARK(BM_BaselineAscii);

void BM_BaselineUnicode(benchmark::State& state) {
  // The two non-ASCII letters are written as UTF-8 bytes. The escape \x9f ends where it should
  // because the "u" after it is not a hex digit.
  const std::string request =
      "Die Anmeldeseite zeigt nach dem Update die falsche Begr\xc3\xbc\xc3\x9fung; BITTE wieder den Namen "
      "nutzen.";
  for (auto _ : state) benchmark::DoNotOptimize(tarn_engine::jev::baseline_intent(request));
}
BENCHMARK(BM_BaselineUnicode);

void BM_ParseIntent(benchmark::State& state) {
  // The two raw strings are joined by the compiler into one JSON document, so each iteration
  // parses a complete answer.
  const std::string body =
      R"({"answers":{"intent":{"choice":"bugfix","confidence":0.82},"needs_run":{"noul":0.4}},)"
      R"("model":"judge-2","usage":{"input_tokens":412,"output_tokens":9}})";
  for (auto _ : state) benchmark::DoNotOptimize(tarn_engine::jev::parse_intent(body));
}
BENCHMARK(BM_ParseIntent);

}  // namespace

BENCHMARK_MAIN();
