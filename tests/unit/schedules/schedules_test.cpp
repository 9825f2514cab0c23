// The pure rules of automations: the next occurrence of a timed definition (against
// Python's zoneinfo on the same tzdata), trigger and expiry validation, the
// schedule extras' stored form and projection, the notify marker, schedule
// wording and the heartbeat message's clock (against `date`).
#include "tarn-engine/src/schedules/schedules.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/automations.hpp"
#include "tarn-engine/src/automation_triggers/triggers.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tests/support/oracle.hpp"

namespace schedules_test {
namespace {

namespace api = tarn_domain::api;
namespace schedules = tarn_engine::schedules;
using nlohmann::json;

// Only the name and the timing fields are set, so no trigger is present and the time of day and
// weekdays decide the result. Weekdays count from Monday as 0 to Sunday as 6.
api::AutomationSpec timed(std::string zone, std::uint32_t hour, std::uint32_t minute,
                          std::vector<std::uint32_t> weekdays) {
  api::AutomationSpec s;
  s.name = "n";
  s.timezone = std::move(zone);
  s.hour = hour;
  s.minute = minute;
  s.weekdays = std::move(weekdays);
  return s;
}

// A success maps to the empty string, so one comparison with the expected message covers both
// outcomes: a case that expects "" fails with the error's text if the call is refused.
std::string message_of(const tarn_engine::Result<std::int64_t>& r) { return r ? "" : r.error().message; }

// Cases are written as local times, and the oracle turns them into instants, so no epoch number is
// worked out by hand here.
TEST(NextOccurrence, AgreesWithZoneinfo) {
  const std::vector<std::uint32_t> all = {0, 1, 2, 3, 4, 5, 6};
  struct Case {
    std::string name;
    api::AutomationSpec spec;
    std::string from;                   // local time in the definition's zone
    std::optional<std::string> expect;  // local time of the result, or none
    std::string message;                // the failure when none
  };
  // The result lies strictly after `from`: on Friday 2024-06-07 at exactly 09:00 a weekday
  // schedule moves on to Monday the 10th, while one second earlier it still gives that Friday.
  // Kolkata shows the same for a weekly run, since 2024-05-01 is itself a Wednesday (day 2) and
  // the answer is a week later. Apia had no Friday 2011-12-30, and the search ends with a failure
  // rather than going on to 6 January.
  const std::vector<Case> cases = {
      {"Friday 09:00 is due Monday", timed("Europe/Berlin", 9, 0, {0, 1, 2, 3, 4}), "2024-06-07T09:00:00",
       "2024-06-10T09:00:00", ""},
      {"a second before is that day", timed("Europe/Berlin", 9, 0, {4}), "2024-06-07T08:59:59",
       "2024-06-07T09:00:00", ""},
      {"spring gap skips the day", timed("America/New_York", 2, 30, all), "2024-03-09T03:00:00",
       "2024-03-11T02:30:00", ""},
      {"autumn repeat takes the earlier instant", timed("America/New_York", 1, 30, all),
       "2024-11-02T12:00:00", "2024-11-03T01:30:00", ""},
      {"Apia's missing day leaves nothing", timed("Pacific/Apia", 9, 0, {4}), "2011-12-23T12:00:00",
       std::nullopt, "No upcoming occurrence"},
      {"Sunday is 6", timed("Asia/Tokyo", 23, 59, {6}), "2024-01-01T00:00:00", "2024-01-07T23:59:00", ""},
      {"a half-hour zone", timed("Asia/Kolkata", 0, 0, {2}), "2024-05-01T00:00:00", "2024-05-08T00:00:00",
       ""},
  };
  // The questions go to the oracle as one flat list: each case adds its `from`, and then its
  // expected time if it has one. The loop that checks the results must read the answers in this
  // same order.
  json asked = json::array();
  for (const auto& c : cases) {
    asked.push_back({c.spec.timezone, c.from});
    if (c.expect) asked.push_back({c.spec.timezone, *c.expect});
  }
  std::string why;
  const json instants = tarn_test::oracle("zoneinfo_instants.py", asked, why);
  // The answers are indexed below, so a failed oracle run has to stop the test here, with its
  // reason.
  ASSERT_TRUE(instants.is_array()) << why;
  // Walks the flat list of answers. A case takes two of them, or one when it expects no
  // occurrence: the fifth case, Apia, takes only index 8, so the sixth starts at 9.
  std::size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t from = instants[at++].get<std::int64_t>();
    const auto got = schedules::next_occurrence(c.spec, from);
    // No second answer was asked for in this case, so `at` must not advance again before the next
    // one.
    if (!c.expect) {
      EXPECT_EQ(message_of(got), c.message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, instants[at++].get<std::int64_t>());
  }
  // The skipped time really is skipped in the oracle too.
  const json gap = tarn_test::oracle("zoneinfo_instants.py",
                                     json::array({{"America/New_York", "2024-03-10T02:30:00"}}), why);
  // A null from the oracle means the local time does not exist. This confirms that 02:30 on
  // 2024-03-10 falls in the gap, which the spring case relies on when it expects the 11th.
  EXPECT_EQ(gap, json::array({nullptr})) << why;
}

TEST(NextOccurrence, Refusals) {
  api::AutomationSpec watch = timed("UTC", 9, 0, {0});
  // Each call changes a copy of `watch`, so the cases stay independent. The interval is given in
  // seconds, while instants are in milliseconds.
  const auto with_interval = [&](std::uint32_t seconds) {
    api::AutomationSpec s = watch;
    s.trigger = api::ProjectFileChanged{"a", seconds};
    return s;
  };
  struct Case {
    std::string name;
    api::AutomationSpec spec;
    std::int64_t from;
    std::string message;
    // Compared only when `message` is empty; the refused cases leave it at 0.
    std::int64_t expect = 0;
  };
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  const std::string intervals = "Check intervals must be 1 minute to 24 hours";
  const std::string time = "Choose a time and at least one weekday";
  // Both interval limits are inclusive: 60 s from 1000 gives 61,000, and 86,400 s is still
  // accepted. Adding 60,000 ms to MAX - 5 would overflow, so the result stays at MAX. One bad
  // weekday refuses the whole list, as {0, 7} shows. US/Eastern is five hours behind UTC at
  // instant 0, which is 19:00 on the evening before, so the next 09:00 there is 14:00 UTC, or 14
  // hours after the epoch.
  const std::vector<Case> cases = {
      {"check every 59 s", with_interval(59), 0, intervals},
      {"check every 60 s", with_interval(60), 1000, "", 61'000},
      {"check every day", with_interval(86'400), 0, "", 86'400'000},
      {"check every 86,401 s", with_interval(86'401), 0, intervals},
      {"a check saturates", with_interval(60), MAX - 5, "", MAX},
      {"unknown zone", timed("Mars/Olympus", 9, 0, {0}), 0, "Choose a valid time zone"},
      {"zone as a path", timed("../../etc/passwd", 9, 0, {0}), 0, "Choose a valid time zone"},
      {"absolute zone path", timed("/usr/share/zoneinfo/UTC", 9, 0, {0}), 0, "Choose a valid time zone"},
      {"empty zone", timed("", 9, 0, {0}), 0, "Choose a valid time zone"},
      {"hour 24", timed("UTC", 24, 0, {0}), 0, time},
      {"minute 60", timed("UTC", 9, 60, {0}), 0, time},
      {"weekday 7", timed("UTC", 9, 0, {0, 7}), 0, time},
      {"no weekday", timed("UTC", 9, 0, {}), 0, time},
      {"beyond the calendar", timed("UTC", 9, 0, {0}), MAX, "Invalid date"},
      {"a link name", timed("US/Eastern", 9, 0, {0, 1, 2, 3, 4, 5, 6}), 0, "", 14 * 3'600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = schedules::next_occurrence(c.spec, c.from);
    EXPECT_EQ(message_of(got), c.message);
    // An unexpected refusal has already failed the message check above, so `got` is tested here
    // only to avoid dereferencing an error.
    if (c.message.empty() && got) {
      EXPECT_EQ(*got, c.expect);
    }
    // Bad intervals, zones, times and dates all share one error code; only the message tells them
    // apart.
    if (!got) {
      EXPECT_EQ(got.error().code, tarn_domain::protocol::ErrorCode::InvalidRequest);
    }
  }
}

TEST(NextAt, IntervalsWithoutATrigger) {
  api::AutomationSpec s = timed("UTC", 9, 0, {0});
  api::AutomationSchedule day;
  // A schedule's interval is in minutes: 1440 of them make 86,400,000 ms, the value expected from
  // instant 0.
  day.interval_minutes = 1440;
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(schedules::next_at(s, day, 0).value(), 86'400'000);
  // As with a trigger's interval, the sum stops at the largest value instead of wrapping round.
  EXPECT_EQ(schedules::next_at(s, day, MAX).value(), MAX);
  // A trigger's interval wins over the schedule's.
  s.trigger = api::ProjectFileChanged{"a", 60};
  // The trigger's 60 counts seconds and the schedule's 1440 counts minutes, so 60,000 shows both
  // which one was used and that its unit was respected.
  EXPECT_EQ(schedules::next_at(s, day, 0).value(), 60'000);
  // No interval: the time of day (1970-01-01 was a Thursday, day 3).
  EXPECT_EQ(schedules::next_at(timed("UTC", 9, 0, {3}), {}, 0).value(), 9 * 3'600'000);
}

TEST(Validate, TriggersAndExpiry) {
  // The default interval is the smallest one allowed, so in the path cases the path alone decides
  // the outcome.
  const auto file = [](std::string path, std::uint32_t interval = 60) {
    api::AutomationSpec s;
    s.trigger = api::ProjectFileChanged{std::move(path), interval};
    return s;
  };
  const auto page = [](std::string url, std::string contains) {
    api::AutomationSpec s;
    s.trigger = api::PublicPageCondition{std::move(url), std::move(contains), 600};
    return s;
  };
  // No trigger is set, so the expiry text is the one thing under test.
  const auto expiring = [](std::string at) {
    api::AutomationSpec s;
    s.expires_at_ms = std::move(at);
    return s;
  };
  const std::string path = "Choose a project-relative file path";
  const std::string condition = "Enter a condition of 1\u2013200 characters";
  const std::string expiry = "Invalid expiration date";
  // Each of these characters takes two bytes in UTF-8, so the string is 400 bytes long but 200
  // characters. Its acceptance shows that the condition's limit counts characters, unlike the path
  // limit, which the 4,096 and 4,097 cases test with one-byte letters.
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "\u00e9";
  struct Case {
    std::string name;
    api::AutomationSpec spec;
    std::string message;  // empty: valid
  };
  // An expiry is a whole signed 64-bit number with an optional single sign; a negative one passes,
  // because the check does not ask whether the time is past. A dot part is accepted inside a path
  // ("a/./b") but not at its start ("./a"), and a ".." part is refused wherever it stands.
  // "interval first" has both a bad path and a bad interval, and the expected message shows that
  // the interval is checked before the path. The ideographic space U+3000 counts as white space,
  // so it cannot fill a condition.
  const std::vector<Case> cases = {
      {"no trigger", {}, ""},
      {"expiry digits", expiring("1700000000000"), ""},
      {"expiry signed", expiring("-5"), ""},
      {"expiry plus", expiring("+5"), ""},
      {"expiry lowest", expiring("-9223372036854775808"), ""},
      {"expiry overflow", expiring("9223372036854775808"), expiry},
      {"expiry sign only", expiring("-"), expiry},
      {"expiry two signs", expiring("+-5"), expiry},
      {"expiry words", expiring("tomorrow"), expiry},
      {"expiry empty", expiring(""), expiry},
      {"expiry spaced", expiring(" 5"), expiry},
      {"interior dot", file("a/./b"), ""},
      {"repeated separator", file("a//b"), ""},
      {"plain", file("src/main.rs"), ""},
      {"leading dot", file("./a"), path},
      {"absolute", file("/a"), path},
      {"parent", file("a/../b"), path},
      {"parent first", file("../a"), path},
      {"dot only", file("."), path},
      {"empty", file(""), path},
      {"4,096 bytes", file(std::string(4096, 'a')), ""},
      {"4,097 bytes", file(std::string(4097, 'a')), path},
      {"interval first", file("/a", 59), "Check intervals must be 1 minute to 24 hours"},
      {"public page", page("https://example.com/status", "down"), ""},
      {"200 characters", page("https://example.com/", two_hundred), ""},
      {"201 characters", page("https://example.com/", two_hundred + "e"), condition},
      {"white space", page("https://example.com/", " \t\u3000"), condition},
      {"loopback", page("https://127.0.0.1/", "x"), "local/private source addresses are not allowed"},
      {"localhost", page("https://localhost/", "x"), "local/private source hostnames are not allowed"},
      {"plain HTTP", page("http://example.com/", "x"),
       "web_read accepts public HTTPS on port 443 without URL credentials"},
      {"credentials", page("https://u:p@example.com/", "x"),
       "web_read accepts public HTTPS on port 443 without URL credentials"},
      {"private", page("https://10.0.0.1/", "x"), "local/private source addresses are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = tarn_engine::automation_triggers::validate(c.spec);
    EXPECT_EQ(got ? "" : got.error().message, c.message);
  }
}

TEST(Extras, StoredFormAndProjection) {
  struct Case {
    std::string name, stored;
    std::optional<std::string> written;  // none: unreadable
  };
  // Reading fills in defaults: kind cron, notify all, enabled false. These three are written back
  // even when the stored text lacked them, while unset optional fields are left out. The array
  // form assigns values by position in the written key order, so ["heartbeat","t",15] sets kind,
  // thread_id and interval_minutes. Unknown keys are dropped, but a repeated key makes the whole
  // text unreadable.
  const std::vector<Case> cases = {
      {"only the kind", R"({"kind":"heartbeat"})", R"({"kind":"heartbeat","notify":"all","enabled":false})"},
      {"empty", "{}", R"({"kind":"cron","notify":"all","enabled":false})"},
      {"every field",
       R"({"kind":"heartbeat","thread_id":"t","interval_minutes":30,"notify":"failed_runs_only","proposal":"p","enabled":true,"last_run_at_ms":-5,"catch_up_task_id":"k"})",
       R"({"kind":"heartbeat","thread_id":"t","interval_minutes":30,"notify":"failed_runs_only","proposal":"p","enabled":true,"last_run_at_ms":-5,"catch_up_task_id":"k"})"},
      {"nulls are unset", R"({"thread_id":null,"proposal":null})",
       R"({"kind":"cron","notify":"all","enabled":false})"},
      {"unknown keys ignored", R"({"colour":"blue","enabled":true})",
       R"({"kind":"cron","notify":"all","enabled":true})"},
      {"array form", R"(["heartbeat","t",15])",
       R"({"kind":"heartbeat","thread_id":"t","interval_minutes":15,"notify":"all","enabled":false})"},
      {"wrong type", R"({"kind":7})", std::nullopt},
      {"repeated key", R"({"enabled":true,"enabled":false})", std::nullopt},
      {"not JSON", "{\"kind\":", std::nullopt},
      {"garbage", "\x01\x02", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = schedules::Extra::read(c.stored);
    // This must stop the test on a mismatch, because `*c.written` is read below whenever the
    // stored text was readable.
    ASSERT_EQ(read.has_value(), c.written.has_value());
    if (read) {
      // The text is compared exactly, so the order of the keys is part of the stored form.
      EXPECT_EQ(read->text(), *c.written);
    }
  }
  const schedules::Extra minus = *schedules::Extra::read(R"({"last_run_at_ms":-5})");
  // The last run is a number in the stored form but a decimal string in the projected schedule.
  EXPECT_EQ(minus.schedule().last_run_at_unix_ms, "-5");

  // with_extra: a cron extra without an interval keeps the definition's switch.
  api::AutomationInfo info{.id = "a", .spec = timed("UTC", 9, 0, {0})};
  // Switched on here so that the two cases below differ: a cron extra leaves it on, an extra with
  // an interval turns it off.
  info.spec.enabled = true;
  const schedules::Extra cron{.notify = api::AutomationNotify::failed_runs_only};
  EXPECT_TRUE(schedules::with_extra(info, &cron).spec.enabled);
  EXPECT_EQ(schedules::with_extra(info, &cron).schedule.notify, api::AutomationNotify::failed_runs_only);
  // With an interval, the extra's own switch replaces the definition's; it is not set here, so the
  // result is off although the definition says on.
  const schedules::Extra interval{.interval_minutes = 30};
  EXPECT_FALSE(schedules::with_extra(info, &interval).spec.enabled);
  // Without an extra the definition comes back unchanged.
  EXPECT_EQ(schedules::with_extra(info, nullptr), info);
}

TEST(Quiet, TheLastLineDecides) {
  // Blank lines at the end are passed over, and then the last line must be the marker alone once
  // white space, including the no-break space U+00A0, and the surrounding asterisks, backticks and
  // full stop are taken off. A marker on an earlier line, or one followed by another word, does
  // not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"All fine.\n**DONT_NOTIFY**.\n", true},
      {"DONT_NOTIFY", true},
      {"x\n  `DONT_NOTIFY`  \n\n", true},
      {"x\nDONT_NOTIFY now", false},
      {"x\nNOTIFY", false},
      {"", false},
      {"DONT_NOTIFY\nmore", false},
      {"x\n\u00a0DONT_NOTIFY\u00a0", true},
  };
  for (const auto& [answer, quiet] : cases) EXPECT_EQ(schedules::quiet(answer), quiet) << answer;
}

TEST(Summary, Wording) {
  const auto every = [](std::uint32_t m) {
    api::AutomationSchedule s;
    s.interval_minutes = m;
    return s;
  };
  struct Case {
    api::AutomationSpec spec;
    api::AutomationSchedule schedule;
    std::string expect;
  };
  // An interval takes the place of the time of day, and it is worded in hours only when it divides
  // evenly by 60: 180 gives 3 hours, 90 stays in minutes. Weekdays are sorted, with repeats and
  // values above 6 dropped, before they are worded: {6, 5, 5} becomes Saturday and Sunday, so
  // "weekends", and {3, 0, 9} becomes "Mon, Thu".
  const std::vector<Case> cases = {
      {timed("UTC", 9, 0, {0}), every(60), "every hour"},
      {timed("UTC", 9, 0, {0}), every(90), "every 90 minutes"},
      {timed("UTC", 9, 0, {0}), every(180), "every 3 hours"},
      {timed("UTC", 8, 0, {6, 5, 5}), {}, "weekends at 08:00"},
      {timed("UTC", 7, 5, {2}), {}, "on Wed at 07:05"},
      {timed("UTC", 9, 0, {4, 3, 2, 1, 0}), {}, "weekdays at 09:00"},
      {timed("UTC", 9, 0, {0, 1, 2, 3, 4, 5, 6}), {}, "daily at 09:00"},
      {timed("UTC", 7, 30, {3, 0, 9}), {}, "on Mon, Thu at 07:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(schedules::summary(c.spec, c.schedule), c.expect);
}

// What `date` prints for the instant in the zone.
std::string date_at(const std::string& zone, std::int64_t seconds) {
  std::string out;
  // TZ is set for this one command only. The format gives weekday, time and zone abbreviation,
  // such as "Sunday 03:00 EDT" for 1,710,054,000 in New York. The @ form of -d is GNU date's way
  // to take epoch seconds.
  FILE* p = ::popen(("TZ=" + zone + " date -d @" + std::to_string(seconds) + " +'%A %H:%M %Z'").c_str(), "r");
  char buf[128];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Empty when the command could not be started or printed nothing, which the caller checks before
  // comparing.
  return out;
}

TEST(HeartbeatMessage, ClockAsDateTellsIt) {
  // The oracle's zone is held apart from the one under test, because a zone that cannot be used
  // falls back to UTC, and `date` is then asked for UTC by name.
  struct Case {
    std::string zone, oracle_zone;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {"America/New_York", "America/New_York", 1'710'054'000},  // just after the spring change
      {"Europe/Berlin", "Europe/Berlin", 1'700'000'000},
      {"Asia/Kolkata", "Asia/Kolkata", 1'720'000'000},
      {"Nowhere/Special", "UTC", 1'700'000'000},
      {"../../etc/passwd", "UTC", 1'700'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const std::string when = date_at(c.oracle_zone, c.seconds);
    ASSERT_FALSE(when.empty());
    // `date` takes seconds, while the schedule functions take milliseconds.
    EXPECT_EQ(schedules::local_clock(c.seconds * 1000, c.zone), when);
    const std::string text = schedules::heartbeat_message("Pulse", "look", c.seconds * 1000, c.zone);
    EXPECT_NE(text.find("\u201cPulse\u201d started this turn in this chat (" + when + "); the person"),
              std::string::npos)
        << text;
  }
  // Outside the calendar the time is left out.
  const std::string text =
      schedules::heartbeat_message("P", "x", std::numeric_limits<std::int64_t>::max(), "UTC");
  EXPECT_NE(text.find("in this chat; the person"), std::string::npos) << text;
  // The message opens with the title, then the prompt, then a rule that sets the app's own note
  // apart from the prompt.
  EXPECT_TRUE(text.starts_with("Scheduled task: P\n\nx\n\n---\nApp note: ")) << text;
}

}  // namespace
}  // namespace schedules_test
