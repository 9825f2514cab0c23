// The next due time of timed automations: 100,000 definitions (random times and
// weekday sets) spread over 20 time zones, beside `systemd-analyze calendar`
// answering the same definitions as calendar expressions (a sample of them, many
// expressions per process; its rate is the wall clock's). The systemd run
// also counts how many of its answers agree with ours.
// Run: build/bin/bench_next_occurrence
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "domain/api/automations.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"

namespace {

namespace api = tarn_domain::api;

// Both benchmarks read the same list, but the systemd side takes just its first 2,000 entries, in
// 2,000 / 500 = 4 processes. Keep SYSTEMD_SAMPLE a multiple of PER_PROCESS and no larger than
// SPECS, since the batches index the list without a bounds check.
constexpr int SPECS = 100'000;
constexpr int SYSTEMD_SAMPLE = 2'000;
constexpr int PER_PROCESS = 500;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t FROM_S = 1'700'000'000;

const std::array<const char*, 20> ZONES = {"UTC",
                                           "Europe/Berlin",
                                           "Europe/London",
                                           "America/New_York",
                                           "America/Chicago",
                                           "America/Denver",
                                           "America/Los_Angeles",
                                           "America/Sao_Paulo",
                                           "Asia/Tokyo",
                                           "Asia/Kolkata",
                                           "Asia/Shanghai",
                                           "Asia/Kathmandu",
                                           "Australia/Sydney",
                                           "Australia/Adelaide",
                                           "Pacific/Auckland",
                                           "Pacific/Apia",
                                           "Africa/Cairo",
                                           "Europe/Moscow",
                                           "America/St_Johns",
                                           "Asia/Tehran"};

// Built on the first call and kept for the rest of the run. The fixed seed gives the same
// definitions from run to run, and both benchmarks fetch the list before their timed loop, so
// building it is not measured.
const std::vector<api::AutomationSpec>& specs() {
  static const std::vector<api::AutomationSpec> all = [] {
    std::mt19937 rng(11);
    std::vector<api::AutomationSpec> out;
    out.reserve(SPECS);
    for (int i = 0; i < SPECS; ++i) {
      api::AutomationSpec s;
      // Taking the zones in turn gives each of the 20 exactly 5,000 definitions.
      s.timezone = ZONES[i % ZONES.size()];
      s.hour = rng() % 24;
      s.minute = rng() % 60;
      // The mask runs from 1 to 127, so a definition has at least one weekday. Mask 9 has bits 0
      // and 3 set and gives weekdays {0, 3}, which expression() writes as "Mon,Thu".
      const unsigned mask = 1 + rng() % 127;
      for (std::uint32_t d = 0; d < 7; ++d)
        if (mask & (1u << d)) s.weekdays.push_back(d);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

// One iteration walks the whole list, so the rate multiplies the iterations by SPECS. The instant
// is passed in milliseconds, hence FROM_S * 1000.
void BM_next_occurrence(benchmark::State& state) {
  const auto& all = specs();
  std::int64_t sum = 0;
  for (auto _ : state)
    for (const auto& s : all) sum += tarn_engine::schedules::next_occurrence(s, FROM_S * 1000).value_or(0);
  // The sum gives the calls a visible result, which keeps the compiler from dropping them.
  benchmark::DoNotOptimize(sum);
  state.counters["definitions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * SPECS, benchmark::Counter::kIsRate);
}

// "Mon,Thu *-*-* 07:05:00 Europe/Berlin"
std::string expression(const api::AutomationSpec& s) {
  // Weekday 0 is Monday here, unlike tm_wday, where 0 is Sunday.
  static constexpr std::array<const char*, 7> DAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  std::string days;
  for (const auto d : s.weekdays) days += std::string(days.empty() ? "" : ",") + DAYS[d];
  char text[96];
  // The longest text, seven days (27 characters) with America/Los_Angeles (19), comes to 62
  // characters and fits. A much longer zone name would be cut short by snprintf.
  std::snprintf(text, sizeof text, "%s *-*-* %02u:%02u:00 %s", days.c_str(), s.hour, s.minute,
                s.timezone.c_str());
  return text;
}

// Seconds since the epoch of "Next elapse: Fri 2023-11-17 08:30:00 UTC".
std::int64_t elapse_of(const std::string& line) {
  std::tm tm{};
  const auto at = line.find("Next elapse: ");
  if (at == std::string::npos) return -1;
  // Skips the 13 characters of "Next elapse: " and the 4 of a weekday such as "Fri ". Parsing
  // stops after the seconds, so the zone name behind them is not read and timegm takes the fields
  // as UTC.
  if (!strptime(line.c_str() + at + 13 + 4, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Starts one process per batch of 500 expressions and reads its answers from a pipe, so the start
// of a process is spread over many definitions. Any failure to start or a non-zero exit marks the
// benchmark as an error instead of reporting a rate.
void BM_systemd_analyze_calendar(benchmark::State& state) {
  const auto& all = specs();
  std::int64_t agree = 0, compared = 0;
  for (auto _ : state) {
    // Reset on each iteration, so the two counters describe the last pass over the sample and do
    // not grow with the number of iterations.
    agree = compared = 0;
    for (int first = 0; first < SYSTEMD_SAMPLE; first += PER_PROCESS) {
      std::string cmd = "systemd-analyze calendar --base-time=@" + std::to_string(FROM_S);
      // The single quotes make each expression one argument despite its spaces, and keep the shell
      // from expanding the asterisks as file names.
      for (int i = first; i < first + PER_PROCESS; ++i) cmd += " '" + expression(all[i]) + "'";
      cmd += " 2>&1";
      FILE* p = ::popen(cmd.c_str(), "r");
      if (!p) {
        state.SkipWithError("systemd-analyze cannot start");
        return;
      }
      char buf[512];
      int i = first;
      while (std::fgets(buf, sizeof buf, p)) {
        const std::string line = buf;
        if (line.find("Next elapse: ") == std::string::npos) continue;
        // Answers carry no definition number, so they are paired by order: the first "Next elapse"
        // line of a batch belongs to all[first], the next to all[first + 1]. This relies on one
        // such line per expression.
        const auto ours = tarn_engine::schedules::next_occurrence(all[i++], FROM_S * 1000);
        ++compared;
        // Our answer is in milliseconds and systemd's in seconds, so ours is divided before
        // comparing.
        if (ours && *ours / 1000 == elapse_of(line)) ++agree;
      }
      // pclose waits for the process to end and returns its status, so it has to come after the
      // output is read.
      if (::pclose(p) != 0) {
        state.SkipWithError("systemd-analyze failed");
        return;
      }
    }
  }
  state.counters["definitions/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * SYSTEMD_SAMPLE, benchmark::Counter::kIsRate);
  state.counters["agree"] = static_cast<double>(agree);
  state.counters["compared"] = static_cast<double>(compared);
}

BENCHMARK(BM_next_occurrence)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The work happens in child processes, whose CPU time this process's own clock does not show, so
// the rate has to rest on real time.
BENCHMARK(BM_systemd_analyze_calendar)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
