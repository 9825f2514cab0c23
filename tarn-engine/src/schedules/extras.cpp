// The schedule extras rows and the pure wording around them.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::schedules {
namespace {

namespace api = tarn_domain::api;
using storage::Connection;

// The id "a1" gets the prefix put in front of it; extras_in strips the same length off again to
// recover the id.
std::string key_of(std::string_view id) { return fmt::format("{}{}", EXTRA_PREFIX, id); }

}  // namespace

// `enabled` is not part of the result; with_extra carries it over to the spec instead. The last
// run time goes out as decimal text, or as nothing if the task has not run.
api::AutomationSchedule Extra::schedule() const {
  return api::AutomationSchedule{
      .kind = kind,
      .thread_id = thread_id,
      .interval_minutes = interval_minutes,
      .notify = notify,
      .proposal = proposal,
      .last_run_at_unix_ms = last_run_at_ms ? std::optional(std::to_string(*last_run_at_ms)) : std::nullopt,
      .catch_up_task_id = catch_up_task_id};
}

std::string Extra::text() const { return tarn_domain::json::to_text(*this); }

// Reads back what text() wrote. Text that doesn't parse gives nothing, with the reason dropped.
std::optional<Extra> Extra::read(std::string_view text) {
  auto r = tarn_domain::json::from_text<Extra>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<Extras> extras_in(Connection& c) {
  // The keys from "automation:" up to "automation;": exactly those beginning
  // with the prefix, found through the primary key's order.
  auto st = TRY(c.query("SELECT key,value FROM meta WHERE key>=? AND key<?", EXTRA_PREFIX, "automation;"));
  Extras out;
  while (TRY(st.step())) {
    const auto row = st.row();
    auto extra = Extra::read(row.text(1));
    // A row that can't be read is skipped, so one bad value doesn't fail the whole list; its task
    // then looks like one with no extra.
    if (extra) out.insert_or_assign(row.text(0).substr(EXTRA_PREFIX.size()), std::move(*extra));
  }
  return out;
}

// An empty `extra` removes the row, and removing one that isn't there still succeeds. Otherwise
// the value is inserted or replaced whole, so the caller must supply every field and not only the
// changed ones.
Result<void> save_extra_in(Connection& c, std::string_view id, const std::optional<Extra>& extra) {
  if (extra) {
    TRY(c.execute(
        "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        key_of(id), extra->text()));
  } else {
    TRY(c.execute("DELETE FROM meta WHERE key=?", key_of(id)));
  }
  return ok();
}

boost::asio::awaitable<Result<Extras>> automation_extras(Engine& engine) {
  auto read = [](Connection& c) { return extras_in(c); };
  co_return co_await engine.storage().read(read);
}

boost::asio::awaitable<Result<void>> save_extra(Engine& engine, std::string id, std::optional<Extra> extra) {
  auto write = [](Connection& c, const std::string& id, const std::optional<Extra>& extra) {
    return save_extra_in(c, id, extra);
  };
  co_return co_await engine.storage().read(write, std::move(id), std::move(extra));
}

// A task with no extra has nothing to pause here and counts as success. Otherwise the row is
// written back as read, with only `enabled` changed.
boost::asio::awaitable<Result<void>> pause_extra(Engine& engine, std::string id) {
  auto all_r = co_await automation_extras(engine);
  auto all = CO_TRY(std::move(all_r));
  const auto found = all.find(id);
  if (found == all.end()) co_return ok();
  Extra paused = found->second;
  paused.enabled = false;
  co_return co_await save_extra(engine, std::move(id), std::move(paused));
}

api::AutomationInfo with_extra(api::AutomationInfo info, const Extra* extra) {
  if (!extra) return info;
  // For heartbeats and interval tasks the extra's switch replaces the one in the spec. Other tasks
  // keep the spec's own value, though the schedule is attached to them as well.
  if (extra->kind == api::AutomationKind::heartbeat || extra->interval_minutes)
    info.spec.enabled = extra->enabled;
  info.schedule = extra->schedule();
  return info;
}

// Wraps the task's prompt for a turn in its chat. draft.cpp recognises the opening words and cuts
// the text at the note, and quiet looks for the closing word asked for here, so a change of
// wording must be made in all three places.
std::string heartbeat_message(std::string_view name, std::string_view prompt, std::int64_t now_ms,
                              std::string_view timezone) {
  const auto clock = local_clock(now_ms, timezone);
  // If no local time can be worked out, the brackets go too and the sentence reads on without
  // them.
  const std::string when = clock ? fmt::format(" ({})", *clock) : std::string();
  return fmt::format(
      "Scheduled task: {}\n\n{}\n\n---\nApp note: The scheduled task \u201c{}\u201d started this turn in "
      "this "
      "chat{}; the person did not type it. Do what it asks, building on this chat's earlier turns and the "
      "task's earlier runs, and keep the answer short. If nothing changed that the person needs to see, "
      "answer in one short line and end with DONT_NOTIFY on a line of its own; otherwise end with NOTIFY on "
      "a line of its own. The task is already scheduled: do not schedule it again.",
      name, prompt, name, when);
}

// Trailing blanks go first, or a final newline would make the last line empty. "All
// fine.\n**DONT_NOTIFY**" is quiet; the word inside a longer last line, or an empty answer, is
// not.
bool quiet(std::string_view answer) {
  const std::string_view kept = util::trim_unicode_end(answer);
  const auto newline = kept.rfind('\n');
  std::string_view last = newline == std::string_view::npos ? kept : kept.substr(newline + 1);
  last = util::trim(util::trim_unicode(last), "*`.");
  return last == "DONT_NOTIFY";
}

std::string summary(const api::AutomationSpec& spec, const api::AutomationSchedule& schedule) {
  // An interval wins over days and time: 60 gives "every hour", 90 "every 90 minutes" and 120
  // "every 2 hours".
  if (schedule.interval_minutes) {
    const std::uint32_t m = *schedule.interval_minutes;
    if (m == 60) return "every hour";
    if (m % 60 != 0) return fmt::format("every {} minutes", m);
    return fmt::format("every {} hours", m / 60);
  }
  // The set sorts the days and drops repeats, so 4, 0, 4 reads "on Mon, Fri". Day 0 is Monday.
  const std::set<std::uint32_t> days(spec.weekdays.begin(), spec.weekdays.end());
  std::string when;
  if (days == std::set<std::uint32_t>{5, 6}) {
    when = "weekends";
  } else if (days == std::set<std::uint32_t>{0, 1, 2, 3, 4}) {
    when = "weekdays";
  } else if (days == std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}) {
    when = "daily";
  } else {
    static constexpr std::array<std::string_view, 7> NAMES = {"Mon", "Tue", "Wed", "Thu",
                                                              "Fri", "Sat", "Sun"};
    std::string list;
    for (const std::uint32_t d : days) {
      // Keeps the index within the seven names; a larger number is left out of the list.
      if (d > 6) continue;
      if (!list.empty()) list += ", ";
      list += NAMES[d];
    }
    when = fmt::format("on {}", list);
  }
  // Both numbers are padded to two digits: weekdays with hour 9 and minute 5 give "weekdays at
  // 09:05".
  return fmt::format("{} at {:02}:{:02}", when, spec.hour, spec.minute);
}

}  // namespace tarn_engine::schedules
