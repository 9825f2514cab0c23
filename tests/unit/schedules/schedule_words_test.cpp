// The schedule-words test against grep -P (PCRE2 too) given the same
// pattern, and the proposal rules the tool and the drafts share.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/schedules/schedules.hpp"
#include "tests/support/temp_dir.hpp"

namespace schedule_words_test {
namespace {

namespace schedules = tarn_engine::schedules;
using nlohmann::json;

// Whether grep -P -i finds the pattern in the text (one NUL-ended record).
// grep 3.8 leaves PCRE2's Unicode classes off, so the oracle asks for them.
std::optional<bool> grep_finds(const tarn_test::TempDir& dir, const std::string& text) {
  // Text and pattern go through files, so neither has to be quoted for the shell. An empty result
  // means grep gave no usable answer, which is kept apart from "not found".
  const auto file = dir.path() / "subject";
  const auto pattern = dir.path() / "pattern";
  // With -z a record ends at NUL, so line breaks in the text stay inside the one record. Each
  // stream is a temporary that closes at the end of its statement, so the files are complete
  // before grep opens them.
  std::ofstream(file, std::ios::binary) << text << '\0';
  std::ofstream(pattern, std::ios::binary) << "(*UCP)" << schedules::SCHEDULE_WORDS;
  const std::string cmd =
      "LC_ALL=C.UTF-8 grep -P -i -z -c -f '" + pattern.string() + "' '" + file.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[32] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  const int status = ::pclose(p);
  // grep exits with 1 when nothing matches, which is a proper answer with "0" as its count; other
  // non-zero codes are failures.
  if (!read || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) return std::nullopt;
  return std::string(buf) != "0\n";
}

TEST(ScheduleWords, AgreeWithGrepOnTheSameExpression) {
  tarn_test::TempDir dir("tarn-schedule-words");
  const std::string note = "\n\n---\nApp note: ";
  struct Case {
    std::string text;
    bool about;
  };
  const std::vector<Case> cases = {
      {"Monitor the deploy", true},
      {"her sabah rapor ver", true},
      {"REMIND me at noon", true},
      {"düzenli olarak kontrol et", true},
      {"raporu günlük gönder", true},
      {"ügünlük", false},  // ü is a word letter: no boundary before g
      {"günlükler", false},
      {"watchdog the server", false},
      {"watches and watching", true},
      {"everyday chores", false},
      {"each weekday", true},
      {"keep an eye on it", true},
      {"check back later", true},
      {"it runs automatically", true},
      {"izlemek lazım", true},
      {"İzlemek lazım", false},  // caseless PCRE2 does not fold the dotted capital I to i
      {"fix the bug", false},
      {"look" + note + "this runs every day", false},
      {"Scheduled task: x" + note + "every 30 minutes", true},
      {"", false},
  };
  // Each text is checked twice, against the expected value in the table and against grep, so a
  // wrong expectation shows up as well as a wrong matcher.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(schedules::about_schedules(c.text), c.about);
    // about_schedules disregards what follows the app note, but grep knows nothing of it, so the
    // text is cut there first: "look" plus a note about "every day" reaches grep as "look".
    // Without a note find gives npos and the whole text is kept.
    const auto oracle = grep_finds(dir, c.text.substr(0, c.text.find(note)));
    ASSERT_TRUE(oracle.has_value()) << "grep -P did not run";
    EXPECT_EQ(schedules::about_schedules(c.text), *oracle);
  }
}

TEST(ScheduleProposals, DefaultsShapesAndWording) {
  struct Case {
    json args;
    std::string summary;  // empty: refused with `message`
    std::string message;
  };
  // The spaces around the name are there to be trimmed; the loop below expects "Watch".
  const json base = {{"name", " Watch "}, {"prompt", "Check."}};
  // Works on a copy, so no case leaks its arguments into the next.
  const auto with = [&](json extra) {
    json a = base;
    a.update(extra);
    return a;
  };
  // With neither interval nor time, a heartbeat runs every 30 minutes; cron with days but no time
  // runs at 09:00. Whole hours are worded as hours (120 is "2 hours"), others stay in minutes
  // (90). Some bad values are treated as absent: -5 falls back to 30 minutes, a kind of 3 to
  // heartbeat, and days given as a string leave cron with neither days nor time, hence its
  // message. Others are refused: 1441 minutes, an empty list of days, an unknown kind name.
  const std::vector<Case> cases = {
      {base, "every 30 minutes in this chat", ""},
      {with({{"kind", "cron"}, {"days", {5, 6}}}), "weekends at 09:00 in a new chat each run", ""},
      {with({{"kind", "cron"}, {"days", {0, 1, 2, 3, 4}}, {"time", "18:00"}}),
       "weekdays at 18:00 in a new chat each run", ""},
      {with({{"every_minutes", 120}}), "every 2 hours in this chat", ""},
      {with({{"every_minutes", 90}}), "every 90 minutes in this chat", ""},
      {with({{"every_minutes", 1440}}), "every 24 hours in this chat", ""},
      {with({{"every_minutes", 1441}}), "", "every_minutes is 5 to 1440"},
      {with({{"every_minutes", 5000000000ull}}), "", "every_minutes is 5 to 1440"},
      {with({{"every_minutes", -5}}), "every 30 minutes in this chat", ""},
      {with({{"time", "+7:+5"}}), "daily at 07:05 in this chat", ""},
      {with({{"time", "7:"}}), "", "time is HH:MM"},
      {with({{"days", json::array()}}), "", "days are 0 (Monday) to 6 (Sunday)"},
      {with({{"days", {1, "2"}}}), "", "days are 0 (Monday) to 6 (Sunday)"},
      {with({{"days", {-1}}}), "", "days are 0 (Monday) to 6 (Sunday)"},
      {with({{"days", "0"}, {"kind", "cron"}}), "", "a cron task needs a time (and days, or it runs daily)"},
      {with({{"kind", "Cron"}}), "", "kind must be heartbeat or cron, not Cron"},
      {with({{"kind", 3}, {"time", "06:00"}}), "daily at 06:00 in this chat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto read = schedules::proposal(c.args);
    if (c.summary.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), c.message);
      continue;
    }
    // The message is read only if the assertion fails; on a Proposal that std::get would throw.
    ASSERT_TRUE(std::holds_alternative<schedules::Proposal>(read)) << std::get<std::string>(read);
    const auto& p = std::get<schedules::Proposal>(read);
    EXPECT_EQ(p.name, "Watch");
    // One of the two shapes, never both.
    EXPECT_NE(p.every_minutes.has_value(), p.days.has_value() && p.time.has_value());
    // Needed beside the check above, which an interval together with days but no time would pass.
    EXPECT_EQ(p.days.has_value(), p.time.has_value());
    EXPECT_EQ(schedules::proposal_summary(p), c.summary);
  }
}

}  // namespace
}  // namespace schedule_words_test
