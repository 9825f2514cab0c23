// The schedule-words test over 100,000 requests (chat requests of 40 to 400
// bytes, one in eight with a schedule word, English and Turkish, some words
// that only look like one), beside `grep -P -i -c` given the same pattern and
// the same requests as lines of a file (its rate is the wall clock's, the
// process start included). Both count the matching requests; the grep run
// reports whether the counts agree.
// Run: build/bin/bench_about_schedules
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/schedules/schedules.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

constexpr int REQUESTS = 100'000;

const std::array<std::string_view, 24> PLAIN = {
    "fix",      "the",      "build",   "parser", "watchdog", "test",  "everyday", "rename",
    "function", "and",      "döküman", "kodu",   "güncelle", "check", "the",      "output",
    "please",   "refactor", "module",  "error",  "handler",  "for",   "users",    "review"};
const std::array<std::string_view, 12> WORDS = {"every",      "each morning", "daily",       "reminder",
                                                "monitoring", "watches",      "keep an eye", "her sabah",
                                                "günlük",     "takip et",     "cron",        "scheduled"};

const std::vector<std::string>& requests() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(7);
    std::vector<std::string> out;
    out.reserve(REQUESTS);
    for (int i = 0; i < REQUESTS; ++i) {
      const std::size_t length = 40 + rng() % 360;
      const bool worded = rng() % 8 == 0;
      const std::size_t at = rng() % length;
      std::vector<std::string_view> parts;
      std::size_t size = 0;
      bool placed = false;
      while (size < length) {
        if (worded && !placed && size >= at) {
          parts.push_back(WORDS[rng() % WORDS.size()]);
          size += parts.back().size();
          placed = true;
        } else {
          parts.push_back(PLAIN[rng() % PLAIN.size()]);
          size += parts.back().size();
        }
      }
      std::string r = fmt::format("{}", fmt::join(parts, " "));
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

std::int64_t ours() {
  std::int64_t n = 0;
  for (const auto& r : requests()) n += tarn_engine::schedules::about_schedules(r) ? 1 : 0;
  return n;
}

void BM_about_schedules(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) n = ours();
  benchmark::DoNotOptimize(n);
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * REQUESTS, benchmark::Counter::kIsRate);
  state.counters["matched"] = static_cast<double>(n);
}

void BM_grep_P(benchmark::State& state) {
  tarn_test::TempDir dir("tarn-bench-schedule-words");
  const auto lines = dir.path() / "requests";
  const auto pattern = dir.path() / "pattern";
  {
    std::ofstream out(lines, std::ios::binary);
    for (const auto& r : requests()) out << r << '\n';
  }
  // grep 3.8 leaves PCRE2's Unicode classes off unless asked.
  std::ofstream(pattern, std::ios::binary) << "(*UCP)" << tarn_engine::schedules::SCHEDULE_WORDS;
  const std::string cmd =
      "LC_ALL=C.UTF-8 grep -P -i -c -f '" + pattern.string() + "' '" + lines.string() + "' 2>&1";
  long counted = -1;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("grep cannot start");
      return;
    }
    char buf[64] = {};
    if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
    ::pclose(p);
    counted = std::strtol(buf, nullptr, 10);
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * REQUESTS, benchmark::Counter::kIsRate);
  state.counters["matched"] = static_cast<double>(counted);
  state.counters["agree"] = counted == ours() ? 1 : 0;
}

BENCHMARK(BM_about_schedules)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_grep_P)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
