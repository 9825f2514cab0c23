// Preferences on a real database: updates that change nothing, the version
// check, unreadable stored values and twins with one command id.
#include "tarn-engine/src/preferences/preferences.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <vector>

#include "domain/api/preferences.hpp"
#include "tests/support/engine_fixture.hpp"

namespace preferences_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarn_domain::api;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_test::EngineTest;
using tarn_test::open_engine;
using tarn_test::sql;

// An empty patch is accepted and entered in the command ledger, yet it writes no preferences row,
// so version 0 here stands for a table that is still empty.
TEST_F(EngineTest, PreferenceUpdatesThatChangeNothing) {
  const json empty = {{"client_command_id", "e1"}, {"patch", json::object()}};
  auto r = update(empty);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_ledger WHERE client_command_id = 'e1'"), 1);

  // Both values equal what is in force when nothing is stored. The update is judged by its result,
  // not by the keys it names, so it leaves the version at 0 and writes no row.
  auto same = update({{"client_command_id", "e2"}, {"patch", {{"theme", "system"}, {"models", "plan"}}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version, "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences"), 0);

  // The leading plus sign is legal: "+0" reads as 0 and matches the current version. This patch
  // does change something, so the version goes from 0 to 1.
  auto experience =
      update({{"client_command_id", "e3"},
              {"expected_version", "+0"},
              {"patch",
               {{"experience",
                 {{"desktop_notifications", true}, {"sound_alerts", true}, {"send_behavior", "queue"}}}}}});
  ASSERT_TRUE(experience) << experience.error().message;
  EXPECT_EQ(experience->version, "1");
  EXPECT_EQ(experience->preferences.experience, (ExperiencePreferences{true, true, SendBehavior::queue}));
  // Reading back through the store shows that the update's answer is what was saved.
  auto stored = run(engine_->preference_store().preferences());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->preferences, experience->preferences);
  EXPECT_EQ(stored->version, "1");
}

TEST_F(EngineTest, ExpectedVersionMustBeADecimalInteger) {
  // Blank text, a leading space, a fraction, hex, a lone sign and twenty nines, which overflow 64
  // bits, are all refused. The patch is empty, so the check runs even for an update that would
  // change nothing.
  for (const char* bad : {"", " 1", "1.0", "0x1", "+", "99999999999999999999"}) {
    // Each attempt gets its own command id, so none can be answered as a replay of another.
    auto r = update({{"client_command_id", std::string("v") + bad},
                     {"expected_version", bad},
                     {"patch", json::object()}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(r.error().message, "expected_version is not a number");
  }
  // "-3" is a readable integer, so it passes the parse and fails at the comparison with version 0,
  // with a different message.
  auto negative =
      update({{"client_command_id", "vneg"}, {"expected_version", "-3"}, {"patch", json::object()}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "preferences are at version 0, not -3");
  // Refused updates are not recorded: the same id runs again as new.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_ledger"), 0);
}

TEST_F(EngineTest, UnreadableStoredPreferencesBlockReadsAndUpdates) {
  engine_.reset();
  // The value is well-formed JSON, so the reader refuses its content and not its syntax.
  sql(data(), R"(INSERT INTO preferences (id, value, version) VALUES (1, '{"theme":"dark","font":"x"}', 4))");
  auto e = open_engine(io_, data());
  ASSERT_TRUE(e);
  engine_ = *e;
  auto get = run(engine_->preference_store().preferences());
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().code, ErrorCode::Corruption);
  EXPECT_EQ(get.error().message, "stored preferences are unreadable");
  // The update fails like the read instead of starting again from defaults. The stored row stays
  // at version 4, and the ledger stays empty.
  auto upd = update({{"client_command_id", "u1"}, {"patch", {{"theme", "light"}}}});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message, "stored preferences are unreadable");
  EXPECT_EQ(count("SELECT version FROM preferences"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_ledger"), 0);
}

// Two updates with one command id at the same time: the write transaction
// serialises them, so one performs the change and the other replays it.
TEST_F(EngineTest, ConcurrentTwinsWithOneCommandIdReplay) {
  const json body = {{"client_command_id", "twin"}, {"patch", {{"theme", "dark"}}}};
  auto request = tarn_domain::json::from_value<PreferencesUpdateRequest>(body).value();
  std::vector<Result<PreferencesState>> answers;
  // Both coroutines are queued before the context runs, so the first cannot finish before the
  // second exists.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io_, engine_->preference_store().update_preferences(request, body),
                   [&](std::exception_ptr e, Result<PreferencesState> r) {
                     // A failed ASSERT leaves just this callback, not the test. The answer would
                     // then be missing, which the size check below catches.
                     ASSERT_FALSE(e);
                     answers.push_back(std::move(r));
                   });
  // A context that has run out of work stays stopped, and run() would return at once without this
  // restart.
  io_.restart();
  io_.run();
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->version, "1");
  }
  EXPECT_EQ(count("SELECT version FROM preferences"), 1);
}

}  // namespace
}  // namespace preferences_test
