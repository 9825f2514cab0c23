// The worker's automation pass in-process, on a clock the test sets and runs
// held by a test driver: the 90-second line between a late start and a
// catch-up, missed occurrences counted under one run, a busy project, two
// ticks claiming one due time, expiry, the quiet end of a heartbeat, and a
// heartbeat that waits for its chat or is paused.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarn-engine/src/product/product.hpp"
#include "tests/unit/agent/run_fixture.hpp"

namespace automation_tick_test {
namespace {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent_test::json;

// Monday 2030-01-07 12:00:00 UTC.
constexpr std::int64_t NOW = 1'893'931'200'000;

// Each test saves automations through the product, moves their due times with due(), runs a pass
// with tick() and reads the outcome back from the tables. Lateness is now_ minus the due time, so
// it is exact to the millisecond and no test has to wait.
class AutomationTick : public agent_test::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // The lambda reads now_ at each call, so a test moves the engine's clock by assigning to it
    // between ticks.
    engine_->product().use_clock([this] { return now_; });
  }
  // The runs the ticks started end, whether or not they reached the driver yet.
  void TearDown() override {
    // The task ids come from the database because a tick starts runs whose ids the test is never
    // handed.
    auto tasks = run(engine_->storage().read([](tarn_engine::storage::Connection& c) {
      return c.query_column<std::string>("SELECT task_id FROM agent_runs");
    }));
    if (tasks)
      for (const auto& task : *tasks) release(task);
    RunTest::TearDown();
  }
  tarn_engine::product::Product& product() { return engine_->product(); }
  // Gives an automation a project of its own. Two due in the same one would get in each other's
  // way, since a project at work makes a due run be skipped.
  std::string workspace(const std::string& name) {
    fs::create_directories(tmp_ / name);
    auto info = run(engine_->workspaces().open_workspace((tmp_ / name).string()));
    EXPECT_TRUE(info) << info.error().message;
    return info->workspace_id;
  }
  // Daily at 09:00 UTC in `ws`.
  void save(const std::string& id, const std::string& ws, json schedule = nullptr,
            json extra = json::object()) {
    json spec = {{"name", id},
                 {"request", {{"workspace_id", ws}, {"user_request", "check"}, {"client_command_id", "x"}}},
                 {"timezone", "UTC"},
                 {"hour", 9},
                 {"minute", 0},
                 {"weekdays", {0, 1, 2, 3, 4, 5, 6}},
                 {"enabled", true}};
    // Entries in extra replace spec entries of the same name. The schedule is a separate member
    // beside spec and is left out altogether when null, which leaves the daily 09:00 timing.
    spec.update(extra);
    json body = {{"id", id}, {"spec", spec}};
    if (!schedule.is_null()) body["schedule"] = schedule;
    auto request = tarn_domain::json::from_value<api::AutomationSaveRequest>(body);
    ASSERT_TRUE(request) << body.dump();
    auto saved = run(product().automation_save(*request));
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // Writes the column directly so that the due time can lie in the past. It has to follow save(),
  // since the UPDATE changes nothing while the row does not exist.
  void due(const std::string& id, std::int64_t at) {
    sql(fmt::format("UPDATE automations SET next_at_ms={} WHERE id='{}'", at, id));
  }
  void tick() {
    auto ticked = run(product().product_tick());
    ASSERT_TRUE(ticked) << ticked.error().message;
  }
  // State, notice and missed count in one string, so an empty notice shows as two bars together:
  // "running||0".
  std::string row(const std::string& id) {
    return text("SELECT last_state||'|'||notice||'|'||missed FROM automations WHERE id='" + id + "'");
  }
  std::int64_t next_at(const std::string& id) {
    return count("SELECT next_at_ms FROM automations WHERE id='" + id + "'");
  }
  // The command id is built from a prefix (auto or catchup), the automation's id and its due time,
  // so a count of 1 shows both how the run was started and for which occurrence.
  std::int64_t started(const std::string& command) {
    return count("SELECT count(*) FROM command_ledger WHERE client_command_id='" + command + ":agent'");
  }
  std::string last_task(const std::string& id) {
    return text("SELECT last_task_id FROM automations WHERE id='" + id + "'");
  }

  std::int64_t now_ = NOW;
};

// The limit itself still counts as a late start: 90,000 ms gives a plain run with no notice,
// 90,001 ms a catch-up. The missed count stays 0 for both, because the single late occurrence is
// the one that runs.
TEST_F(AutomationTick, NinetySecondsLateStartsNinetyAndAMillisecondCatchesUp) {
  save("a", workspace("a"));
  save("b", workspace("b"));
  due("a", NOW - 90'000);
  due("b", NOW - 90'001);
  tick();
  EXPECT_EQ(row("a"), "running||0");
  EXPECT_EQ(started(fmt::format("auto-a-{}", NOW - 90'000)), 1);
  EXPECT_EQ(row("b"), "running|Ran once to catch up: Your Mac was asleep at the scheduled time.|0");
  EXPECT_EQ(started(fmt::format("catchup-b-{}", NOW - 90'001)), 1);
  // Both are next due tomorrow at 09:00.
  EXPECT_EQ(next_at("a"), NOW + 21 * 3'600'000);
  EXPECT_EQ(next_at("b"), NOW + 21 * 3'600'000);
}

// Due at 11:48 every 5 minutes, with the clock at 12:00: 11:48, 11:53 and 11:58 have passed. One
// run stands for all three, which leaves 2 missed. The next is 12:03, on the original five-minute
// grid, not 12:05 counted from the tick.
TEST_F(AutomationTick, ThreeMissedOccurrencesRunOnceAndCountTwo) {
  save("iv", ws_, {{"interval_minutes", 5}});
  due("iv", NOW - 12 * 60'000);
  tick();
  EXPECT_EQ(row("iv"), "running|Ran once to catch up: Your Mac was asleep at the scheduled time.|2");
  EXPECT_EQ(next_at("iv"), NOW + 3 * 60'000);
  EXPECT_EQ(count("SELECT count(*) FROM agent_runs"), 1);
  EXPECT_EQ(text("SELECT json_extract(value,'$.catch_up_task_id') FROM meta WHERE key='automation:iv'"),
            last_task("iv"));
}

// One second late would be a plain start if the project were free. The occurrence is dropped, not
// put off: it counts as missed, the next due time is tomorrow at 09:00, and the only run is the
// one started by hand.
TEST_F(AutomationTick, ABusyProjectCountsAMissedRun) {
  auto working = start(request("busy"));
  ASSERT_TRUE(working);
  save("t", ws_);
  due("t", NOW - 1'000);
  tick();
  EXPECT_EQ(row("t"), "idle|Skipped because this project was already working.|1");
  EXPECT_EQ(next_at("t"), NOW + 21 * 3'600'000);
  EXPECT_EQ(count("SELECT count(*) FROM agent_runs"), 1);
}

TEST_F(AutomationTick, TwoTicksClaimADueTimeOnce) {
  save("t", ws_);
  due("t", NOW - 1'000);
  int done = 0;
  // Both passes are spawned before the test waits for either, so they can interleave at their
  // suspension points. The one that loses the claim still has to end without an error. The
  // handlers hold done by reference, so the test waits for both.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io_, product().product_tick(), [&](std::exception_ptr, tarn_engine::Result<void> r) {
      EXPECT_TRUE(r);
      ++done;
    });
  until([&] { return done == 2; });
  EXPECT_EQ(count("SELECT count(*) FROM agent_runs"), 1);
  EXPECT_EQ(started(fmt::format("auto-t-{}", NOW - 1'000)), 1);
}

// An expiry equal to the current time already counts as expired, and it wins over an occurrence
// that is due: no run starts. The enabled flag is kept in the spec and in the meta row, and both
// must go to false (read by json_extract as 0) while expires_at_ms stays as it was saved.
TEST_F(AutomationTick, AnExpiredAutomationIsSwitchedOffWithItsExtras) {
  save("e", ws_, {{"interval_minutes", 30}}, {{"expires_at_ms", std::to_string(NOW)}});
  due("e", NOW - 1'000);
  tick();
  EXPECT_EQ(row("e"), "idle|Expired|0");
  EXPECT_EQ(text("SELECT json_extract(spec,'$.enabled') FROM automations WHERE id='e'"), "0");
  EXPECT_EQ(text("SELECT json_extract(spec,'$.expires_at_ms') FROM automations WHERE id='e'"),
            std::to_string(NOW));
  EXPECT_EQ(text("SELECT json_extract(value,'$.enabled') FROM meta WHERE key='automation:e'"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM agent_runs"), 0);
}

// The same finished run read back: quiet for a heartbeat that answered
// DONT_NOTIFY, its state for a timed automation; a later tick writes nothing.
TEST_F(AutomationTick, AQuietHeartbeatAndATimedRunRecordTheirEnds) {
  auto run_info = start(request("chat"));
  ASSERT_TRUE(run_info);
  finish(run_info->task_id);
  // The marker is in bold, ends with a full stop and follows another line of text, and the answer
  // must still be taken as quiet.
  sql(fmt::format("INSERT INTO conversation_items(task_id,seq,item,at_ms) VALUES('{}',100,'{}',1)",
                  run_info->task_id,
                  R"({"role":"assistant","text":"Nothing new.\n**DONT_NOTIFY**.","tool_calls":[]})"));
  save("hb", ws_, {{"kind", "heartbeat"}, {"thread_id", run_info->thread_id}, {"interval_minutes", 30}});
  save("cron", ws_);
  // With no WHERE clause this gives both automations the same finished run, so only their kind can
  // make the results differ. The due time an hour ahead keeps the tick from starting anything.
  sql("UPDATE automations SET next_at_ms=" + std::to_string(NOW + 3'600'000) + ", last_task_id='" +
      run_info->task_id + "'");
  tick();
  EXPECT_EQ(row("hb"), "quiet||0");
  EXPECT_EQ(row("cron"), "SUCCEEDED||0");
  // From here an UPDATE of the table aborts with an error, so a needless rewrite of the same
  // values cannot go unnoticed.
  sql("CREATE TRIGGER no_writes BEFORE UPDATE ON automations BEGIN SELECT RAISE(ABORT,'written'); END");
  tick();
  sql("DROP TRIGGER no_writes");
}

// A heartbeat whose chat is at work waits a minute; one whose chat is
// archived is paused where it stands.
TEST_F(AutomationTick, ABlockedHeartbeatWaitsAMinuteOrPauses) {
  // Unlike a timed run in a busy project, the blocked heartbeat is not counted as missed: it is
  // tried again 60 seconds after the tick.
  auto chat = start(request("chat"));
  ASSERT_TRUE(chat);
  save("hb", ws_, {{"kind", "heartbeat"}, {"thread_id", chat->thread_id}, {"interval_minutes", 30}});
  due("hb", NOW - 1'000);
  tick();
  EXPECT_EQ(row("hb"), "idle|Waiting for its chat to finish what it is doing.|0");
  EXPECT_EQ(next_at("hb"), NOW + 60'000);
  // The chat's run ends first, so that being archived is all that stands in the way at the second
  // tick.
  finish(chat->task_id);
  sql("INSERT INTO meta(key,value) VALUES('thread:" + chat->thread_id + "','{\"archived_at_ms\":1}')");
  // Exactly the time set by the first tick, so the heartbeat is due again.
  now_ = NOW + 60'000;
  tick();
  EXPECT_EQ(row("hb"), "idle|Paused because its chat is archived.|0");
  // The due time is left untouched by the pause; what stops the heartbeat is the enabled flag in
  // its meta row.
  EXPECT_EQ(next_at("hb"), NOW + 60'000);
  EXPECT_EQ(text("SELECT json_extract(value,'$.enabled') FROM meta WHERE key='automation:hb'"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM agent_runs"), 1);
}

}  // namespace
}  // namespace automation_tick_test
