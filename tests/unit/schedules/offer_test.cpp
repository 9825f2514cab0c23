// Whether a run is offered the schedule tool, on a real database: the tests
// in their order (the cheap ones first, the database only when they fail)
// and a database failure passed on, never read as "no".
#include <gtest/gtest.h>

#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tests/support/engine_fixture.hpp"

namespace offer_test {
namespace {

namespace schedules = tarn_engine::schedules;

class ScheduleOffer : public tarn_test::EngineTest {
 protected:
  tarn_engine::Result<bool> wants(const std::string& thread, const std::string& request) {
    return run(schedules::wants_schedules(*engine_, thread, request));
  }
};

TEST_F(ScheduleOffer, CheapTestsFirstThenTheChatsTasksThenAFailureIsPassedOn) {
  EXPECT_EQ(wants("th_a", "look"), false);
  tarn_test::sql(data(),
                 "INSERT INTO meta(key,value) "
                 "VALUES('automation:hb','{\"kind\":\"heartbeat\",\"thread_id\":\"th_a\"}')");
  EXPECT_EQ(wants("th_a", "look"), true);

  // The chat's runs cannot be read.
  tarn_test::sql(data(), "ALTER TABLE agent_runs RENAME COLUMN deleted_at_ms TO gone_at_ms");
  const auto failed = wants("th_b", "look");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, tarn_domain::protocol::ErrorCode::StorageUnavailable)
      << failed.error().message;
  // What holds before the database is read still holds.
  EXPECT_EQ(wants("th_b", "Scheduled task: tidy"), true);
  EXPECT_EQ(wants("th_b", "check it every hour"), true);
  EXPECT_EQ(wants("th_a", "look"), true);
}

}  // namespace
}  // namespace offer_test
