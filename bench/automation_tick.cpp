// One tick of the product worker over 1,000 timed automations in eight time
// zones, none of them due (the tick's usual work: list them with their
// extras, test each for a last run, expiry and a due time), in-process on a
// real database; beside `systemd-analyze calendar` answering the same 1,000
// rules as calendar expressions in one process (its rate is the wall clock's).
// Run: build/bin/bench_automation_tick
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/engine_fixture.hpp"

namespace {

// Builds one deterministic list of timed rules and feeds it to both benchmarks, so the two sides
// answer the same schedule. The Engine constructor opens a workspace and writes each rule as a row
// in the database, and the tick benchmark then drives the engine on its io context. The calendar
// benchmark turns the same list into one shell command. All of this setup runs outside the timed
// loops.
constexpr int AUTOMATIONS = 1'000;
constexpr std::array<const char*, 8> ZONES = {
    "UTC",          "Europe/Berlin", "America/New_York", "Asia/Tokyo",
    "Asia/Kolkata", "Pacific/Apia",  "Australia/Sydney", "America/St_Johns"};
constexpr std::array<const char*, 7> DAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

struct Rule {
  const char* zone;
  unsigned hour, minute;
  std::vector<unsigned> days;
};

// Built on the first call and shared from then on. Rule 5, for example, gets Pacific/Apia, hour 35
// % 24 = 11, minute 65 % 60 = 5 and days 1 and 2.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> all = [] {
    std::vector<Rule> out;
    for (int i = 0; i < AUTOMATIONS; ++i) {
      Rule r{
          ZONES[i % ZONES.size()], static_cast<unsigned>(i * 7 % 24), static_cast<unsigned>(i * 13 % 60), {}};
      // The low seven bits of i + 1 choose the days: i = 2 gives 3, so days 0 and 1.
      for (unsigned d = 0; d < 7; ++d)
        if ((i + 1) & (1 << d)) r.days.push_back(d);
      // At i = 127 the sum is 128, whose low seven bits are all clear; day 0 keeps the rule from
      // having no weekday.
      if (r.days.empty()) r.days.push_back(0);
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

// Members are destroyed in reverse order, so this handle to the engine goes before the directory
// and the io context it was opened with.
struct Engine {
  boost::asio::io_context io;
  tarn_test::TempDir tmp{"tarn-bench-tick"};
  std::shared_ptr<tarn_engine::Engine> engine;

  Engine() {
    std::filesystem::create_directories(tmp / "ws");
    engine = tarn_test::open_engine(io, tmp / "data").value();
    const std::string ws =
        tarn_test::run_async(io, engine->workspaces().open_workspace((tmp / "ws").string()))
            .value()
            .workspace_id;
    // One transaction spares a commit per row.
    std::string sql = "BEGIN;";
    for (int i = 0; i < AUTOMATIONS; ++i) {
      const Rule& r = rules()[i];
      const nlohmann::json spec = {
          {"name", fmt::format("automation {:04}", i)},
          {"request", {{"workspace_id", ws}, {"user_request", "check"}, {"client_command_id", "x"}}},
          {"timezone", r.zone},
          {"hour", r.hour},
          {"minute", r.minute},
          {"weekdays", r.days},
          {"enabled", true},
          {"trigger", nullptr},
          {"continue_thread", false},
          {"expires_at_ms", nullptr}};
      // The largest 64-bit time keeps every row from coming due. The JSON sits inside a quoted SQL
      // literal, so its values must hold no apostrophe.
      sql += fmt::format("INSERT INTO automations(id,spec,next_at_ms) VALUES('a{}','{}',{});", i, spec.dump(),
                         std::numeric_limits<std::int64_t>::max());
    }
    tarn_test::sql(tmp / "data", sql + "COMMIT;");
  }
};

void BM_tick_over_1000_automations(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count.
  static Engine e;
  for (auto _ : state) {
    auto ticked = tarn_test::run_async(e.io, e.engine->product().product_tick());
    if (!ticked) state.SkipWithError(ticked.error().message.c_str());
  }
}

void BM_systemd_analyze_calendar_1000_rules(benchmark::State& state) {
  // A fixed base time makes each run compute from the same moment.
  std::string cmd = "systemd-analyze calendar --base-time=@1700000000";
  for (const Rule& r : rules()) {
    std::string days;
    for (const auto d : r.days) days += std::string(days.empty() ? "" : ",") + DAYS[d];
    // Rule 5 becomes 'Tue,Wed *-*-* 11:05:00 Pacific/Apia'; the quotes stop the shell from
    // expanding the asterisks.
    cmd += fmt::format(" '{} *-*-* {:02}:{:02}:00 {}'", days, r.hour, r.minute, r.zone);
  }
  cmd += " >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("systemd-analyze is missing or failed");
      return;
    }
}

BENCHMARK(BM_tick_over_1000_automations)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The work happens in a child process, whose CPU time is not counted here, so wall time must
// decide the iterations.
BENCHMARK(BM_systemd_analyze_calendar_1000_rules)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
