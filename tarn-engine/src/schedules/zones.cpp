// Local times over the system's tzdata (date/tz). A zone is found by its name
// in the database's list, which the library reads from the tzdata folder
// itself; a name is never made into a path, and one that could not be a
// zone name is refused before the lookup.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"

namespace tarn_engine::schedules {
namespace {

namespace api = tarn_domain::api;
using error::EngineError;
using namespace std::chrono;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > I64_MAX - b) return I64_MAX;
  return a + b;
}

// The shape of a tzdata name: letters, digits and "/_+-", no empty, "." or
// ".." part.
bool plausible_zone(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '/' || name.back() == '/') return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
               c == '_' || c == '+' || c == '-';
      }))
    return false;
  return name.find("//") == std::string_view::npos;
}

const date::time_zone* find_zone(std::string_view name) {
  if (!plausible_zone(name)) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The days date's calendar holds, with room for the nine days looked at.
constexpr date::sys_days FIRST_DAY = date::sys_days{date::year{-32767} / 1 / 1} + days{16};
constexpr date::sys_days LAST_DAY = date::sys_days{date::year{32767} / 12 / 31} - days{16};

std::optional<sys_seconds> calendar_instant(std::int64_t ms) {
  const sys_seconds at{floor<seconds>(milliseconds{ms})};
  if (floor<days>(at) < FIRST_DAY || floor<days>(at) > LAST_DAY) return std::nullopt;
  return at;
}

EngineError invalid_date() { return EngineError::invalid("Invalid date"); }

}  // namespace

bool known_zone(std::string_view name) { return find_zone(name) != nullptr; }

boost::asio::awaitable<Result<void>> warm_zones() {
  // The library reads its list of zones once, at its first lookup.
  auto load = []() -> std::string {
    try {
      (void)date::get_tzdb();
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::string failed = co_await runtime::run_blocking(load);
  if (!failed.empty()) util::log_line(fmt::format("time zones unavailable: {}", failed));
  co_return ok();
}

Result<std::int64_t> next_occurrence(const api::AutomationSpec& spec, std::int64_t from_ms) {
  if (spec.trigger) {
    const std::uint32_t interval =
        std::visit([](const auto& t) { return t.interval_seconds; }, *spec.trigger);
    if (interval < 60 || interval > 86'400)
      return std::unexpected(EngineError::invalid("Check intervals must be 1 minute to 24 hours"));
    return saturating_add(from_ms, static_cast<std::int64_t>(interval) * 1000);
  }
  const date::time_zone* zone = find_zone(spec.timezone);
  if (!zone) return std::unexpected(EngineError::invalid("Choose a valid time zone"));
  if (spec.hour > 23 || spec.minute > 59 || spec.weekdays.empty() ||
      std::any_of(spec.weekdays.begin(), spec.weekdays.end(), [](std::uint32_t d) { return d > 6; }))
    return std::unexpected(EngineError::invalid("Choose a time and at least one weekday"));
  const auto from = calendar_instant(from_ms);
  if (!from) return std::unexpected(invalid_date());
  try {
    const date::local_days first = floor<days>(zone->to_local(*from));
    for (int i = 0; i < 9; ++i) {
      const date::local_days day = first + days{i};
      const unsigned weekday = date::weekday{day}.iso_encoding() - 1;
      if (std::find(spec.weekdays.begin(), spec.weekdays.end(), weekday) == spec.weekdays.end()) continue;
      const date::local_seconds at = day + hours{spec.hour} + minutes{spec.minute};
      const date::local_info info = zone->get_info(at);
      // Skipped by a clock change: no occurrence that day. Repeated: the
      // earlier instant, whose offset is the one before the change.
      if (info.result == date::local_info::nonexistent) continue;
      const sys_seconds instant{at.time_since_epoch() - info.first.offset};
      const std::int64_t ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
      if (ms > from_ms) return ms;
    }
  } catch (const std::exception&) {
    return std::unexpected(invalid_date());
  }
  return std::unexpected(EngineError::invalid("No upcoming occurrence"));
}

Result<std::int64_t> next_at(const api::AutomationSpec& spec, const api::AutomationSchedule& schedule,
                             std::int64_t now_ms) {
  if (schedule.interval_minutes && !spec.trigger)
    return saturating_add(now_ms, static_cast<std::int64_t>(*schedule.interval_minutes) * 60'000);
  return next_occurrence(spec, now_ms);
}

std::optional<std::string> local_clock(std::int64_t now_ms, std::string_view timezone) {
  const auto at = calendar_instant(now_ms);
  if (!at) return std::nullopt;
  const date::time_zone* zone = find_zone(timezone);
  try {
    if (!zone) return date::format("%A %H:%M %Z", *at);
    return date::format("%A %H:%M %Z", date::make_zoned(zone, *at));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tarn_engine::schedules
