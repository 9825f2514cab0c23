// Splitting command lines and checking them against saved prefixes, beside
// `bash -n` parsing the same lines in the same run: 100,000 lines, 400 rules.
// Run: build/bin/bench_prefixes
#include "tarn-engine/src/permissions/prefixes.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace {

using tarn_engine::permissions::Words;

// Also the factor in the lines/s counters: one benchmark iteration goes through the whole set of
// lines.
constexpr int LINES = 100'000;
constexpr int RULES = 400;

// Lines of the shapes agents send: cd first, pipes, quoted arguments, chains.
const std::vector<std::string>& lines() {
  // Built on the first call and shared afterwards. The benchmarks call lines() ahead of their
  // timed loops, so generating the text is not measured.
  static const std::vector<std::string> all = [] {
    // The fixed seed gives the same lines in every run, which keeps figures from different runs
    // comparable.
    std::mt19937 rng(7);
    const char* shapes[] = {
        "tool{} run test",
        "cd web && tool{} run build --prod",
        "tool{} status | head -20",
        "tool{} -q 'tests/unit test.py' ; tool{} report \"out dir/x\"",
        "tool{} check src/a\\ b.c && tool{} lint || tool{} fix",
        "cd .. && cd pkg && tool{} install --frozen-lockfile",
    };
    std::vector<std::string> out;
    out.reserve(LINES);
    for (int i = 0; i < LINES; ++i) {
      std::string line = shapes[rng() % std::size(shapes)];
      std::string filled;
      for (std::size_t at = 0; at < line.size(); ++at) {
        // At the last character compare() looks at just the one character left, so it cannot match
        // "{}" or read past the end.
        if (line.compare(at, 2, "{}") == 0) {
          // Numbers run from 0 to 799 while the rules name tool0 to tool399, so about half of the
          // tools drawn have a rule. Each placeholder draws its own number: "tool{} status | head
          // -20" may become "tool512 status | head -20".
          filled += std::to_string(rng() % (RULES * 2));
          // Steps over the closing brace; the loop's own increment steps over the opening one.
          ++at;
        } else {
          filled.push_back(line[at]);
        }
      }
      out.push_back(std::move(filled));
    }
    return out;
  }();
  return all;
}

// Even numbers give a one-word prefix such as "tool4", odd ones a two-word prefix such as "tool5
// run", so a lookup meets both lengths.
const std::vector<Words>& rules() {
  static const std::vector<Words> all = [] {
    std::vector<Words> out;
    for (int i = 0; i < RULES; ++i) {
      if (i % 2 == 0)
        out.push_back({"tool" + std::to_string(i)});
      else
        out.push_back({"tool" + std::to_string(i), "run"});
    }
    return out;
  }();
  return all;
}

// The count of allowed lines is kept and handed to DoNotOptimize so that the compiler cannot drop
// the calls being measured.
void BM_prefix_allows(benchmark::State& state) {
  const auto& ls = lines();
  const auto& rs = rules();
  std::size_t allowed = 0;
  for (auto _ : state)
    for (const auto& line : ls) allowed += tarn_engine::permissions::prefix_allows(rs, line) ? 1 : 0;
  benchmark::DoNotOptimize(allowed);
  // kIsRate divides the total by the elapsed time: 10 iterations in 2 seconds are 10 * 100,000 / 2
  // = 500,000 lines/s.
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * LINES, benchmark::Counter::kIsRate);
}

// Measures the splitting alone, without rules. A line for which no split comes back adds nothing
// to the count but still costs its time and is part of the rate.
void BM_simple_commands(benchmark::State& state) {
  const auto& ls = lines();
  std::size_t commands = 0;
  for (auto _ : state)
    for (const auto& line : ls)
      if (auto split = tarn_engine::permissions::simple_commands(line)) commands += split->size();
  benchmark::DoNotOptimize(commands);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * LINES, benchmark::Counter::kIsRate);
}

// One bash process parsing every line without running any; its time is the
// wall clock, since the work is in the child.
void BM_bash_n(benchmark::State& state) {
  tarn_test::TempDir dir("tarn-bench-prefixes");
  const auto file = dir / "lines.sh";
  {
    // The inner scope closes the stream, which flushes it; otherwise bash could read a file with
    // its tail missing.
    std::ofstream out(file);
    for (const auto& line : lines()) out << line << '\n';
  }
  const std::string cmd = "bash -n " + file.string();
  // Each iteration starts a shell and bash anew, so process start is part of the figure, spread
  // over 100,000 lines.
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("bash -n failed");
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * LINES, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_simple_commands)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_prefix_allows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// UseRealTime makes the rate use the wall clock too. MinTime keeps each benchmark repeating for at
// least a second, as the two above do.
BENCHMARK(BM_bash_n)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
