// The JSON reader and writer against nlohmann::json's own parse and dump, on
// the same ~4 MiB body in the same run. Run: build/bin/bench_json
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "domain/protocol/envelope.hpp"

namespace {

// A request-like body: records with ids, texts (some escaped, some not
// ASCII), integers, floats, booleans, nulls and nested lists.
std::string make_body(std::size_t target) {
  // The fixed seed and the generator's standard-defined sequence give the same random values on
  // each run, so figures from different runs compare the same body.
  std::mt19937_64 rng(42);
  nlohmann::json items = nlohmann::json::array();
  std::string text;
  // Counts serialized bytes, not items; the loop stops at the first item that brings the sum to
  // the target.
  std::size_t size = 0;
  for (int i = 0; size < target; ++i) {
    // Each rng() call moves the sequence on, so adding, dropping or reordering a random field
    // changes the values after it and with them the body. In nlohmann's brace lists, pairs that
    // all start with a string become an object, as in "range", while the three strings of "tags"
    // become an array.
    nlohmann::json item = {
        {"id", "item-" + std::to_string(i)},
        {"seq", std::to_string(rng())},
        {"count", static_cast<std::uint32_t>(rng() % 100000)},
        {"delta", static_cast<std::int64_t>(rng() % 2000) - 1000},
        {"ratio", static_cast<double>(rng() % 1000000) / 997.0},
        {"ok", (rng() & 1) != 0},
        {"note", nullptr},
        {"path", "src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".cpp"},
        {"text", "line one\n\t\"quoted\" caf\u00e9 \u2192 done " + std::to_string(rng() % 1000)},
        {"tags", {"alpha", "beta", std::to_string(i % 7)}},
        {"range",
         {{"start", {{"line", i % 500}, {"character", i % 80}}},
          {"end", {{"line", i % 500 + 1}, {"character", 0}}}}},
    };
    // The extra 1 stands for the comma between items. The outer object's few bytes are not
    // counted, which is what the 256 bytes taken off the target in body() leave room for.
    size += item.dump().size() + 1;
    items.push_back(std::move(item));
  }
  return nlohmann::json{{"items", std::move(items)}, {"total", size}}.dump();
}

// Built once, on first use, and shared by all the benchmarks, so readers and writers work on
// identical data.
const std::string& body() {
  static const std::string b = make_body(4 * 1024 * 1024 - 256);
  return b;
}

// The value is destroyed inside the loop, so freeing it counts towards the time, as it does for
// the nlohmann reader. DoNotOptimize keeps the compiler from dropping a result nobody uses.
void BM_read_tarn(benchmark::State& state) {
  for (auto _ : state) {
    auto v = tarn_domain::json::read_value(body());
    benchmark::DoNotOptimize(v);
  }
  // Iterations times body size lets the library print bytes per second, which stays comparable if
  // the body's size changes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
void BM_read_nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(body());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
void BM_write_tarn(benchmark::State& state) {
  // Parsed once before the loop so that only writing is timed. Both writers start from the same
  // nlohmann value.
  const auto v = nlohmann::json::parse(body());
  for (auto _ : state) {
    auto s = tarn_domain::json::write_value(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
void BM_write_nlohmann(benchmark::State& state) {
  const auto v = nlohmann::json::parse(body());
  for (auto _ : state) {
    // Without arguments dump writes the compact form, with no indentation or line breaks.
    auto s = v.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
// A whole request envelope carrying the body, as the session reads it.
void BM_read_envelope(benchmark::State& state) {
  // The body is spliced in as raw text and the last brace closes the envelope. Joining happens
  // before the loop, and the rate below uses the frame's size, not the body's.
  const std::string frame =
      R"({"kind":"request","protocol_version":1,"request_id":"r1","method":"m","body":)" + body() + "}";
  for (auto _ : state) {
    auto e = tarn_domain::protocol::read_envelope(frame);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Registration is what makes a function run: a new benchmark needs a line here. The unit changes
// only how times are printed.
BENCHMARK(BM_read_tarn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_tarn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_envelope)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
