// The Secret Service store against gnome-keyring on a private bus, per call:
// a read of an existing item, a read of a missing one, a replacing write, and
// reads from several threads at once (one store shared, as the engine does).
//   build/bin/bench_secret_service
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tarn-engine/src/platform/secret_store.hpp"
#include "tests/support/session_keyring.hpp"

namespace {

using namespace std::chrono_literals;

struct Shared {
  std::unique_ptr<tarn_test::SessionKeyring> keyring;
  std::unique_ptr<tarn_engine::platform::SecretStore> store;
};

Shared& shared() {
  static Shared s = [] {
    Shared s;
    s.keyring = std::make_unique<tarn_test::SessionKeyring>();
    auto store = tarn_engine::platform::open_secret_service_store(5000ms);
    if (!store) {
      std::fprintf(stderr, "cannot open the store: %s\n", store.error().c_str());
      std::abort();
    }
    s.store = std::move(*store);
    if (!s.store->set("bench", "openrouter", "sk-or-v1-0123456789abcdef0123456789abcdef")) std::abort();
    return s;
  }();
  return s;
}

void BM_GetExisting(benchmark::State& state) {
  auto& store = *shared().store;
  for (auto _ : state) {
    auto r = store.get("bench", "openrouter");
    if (!r || !*r) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_GetExisting)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetExisting)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(4);

void BM_GetMissing(benchmark::State& state) {
  auto& store = *shared().store;
  for (auto _ : state) {
    auto r = store.get("bench", "never-written");
    if (!r || *r) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_GetMissing)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SetReplace(benchmark::State& state) {
  auto& store = *shared().store;
  for (auto _ : state) {
    if (!store.set("bench", "daytona", "dtn-0123456789abcdef")) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SetReplace)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
