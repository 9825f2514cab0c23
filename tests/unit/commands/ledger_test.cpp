// The command ledger on a real database: ids, digests, the three lookups,
// recording with its trim, the clash of concurrent twins, unreadable rows.
#include "tarn-engine/src/commands/ledger.hpp"

#include <gtest/gtest.h>

#include "tarn-engine/src/storage/storage.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace ledger_test {
namespace {

namespace asio = boost::asio;
using namespace tarn_engine;
using nlohmann::json;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// The limit counts bytes, not characters: 128 x's pass and 129 fail, and the 43 euro signs fail
// too because each takes three bytes, 43 * 3 = 129. The empty id is refused with the same message.
TEST(CommandIds, ByteLengthsDecide) {
  std::string wide;
  for (int i = 0; i < 43; ++i) wide += "€";  // 43 characters, 129 bytes
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {"a", true}, {std::string(128, 'x'), true}, {std::string(129, 'x'), false}, {wide, false},
  };
  for (const auto& [id, accepted] : cases) {
    auto r = commands::validate_id(id);
    EXPECT_EQ(r.has_value(), accepted) << id.size();
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
      EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
      EXPECT_EQ(r.error().message, "client_command_id must be 1..=128 bytes");
    }
  }
}

// Member order, nesting order and whitespace leave the digest alone, while array order changes it.
// The number's kind counts as well: nlohmann's own comparison calls 1.0 and 1 equal, so value
// equality in that sense does not imply an equal digest.
TEST(CommandDigest, DependsOnTheValueOnly) {
  const auto a = commands::digest(json::parse(R"({"b": 1, "a": {"y": [1, 2], "x": "é/"}})"));
  const auto b = commands::digest(json::parse(R"({"a":{"x":"é/","y":[1,2]},"b":1})"));
  EXPECT_EQ(a, b);
  EXPECT_NE(commands::digest(json::parse(R"({"b":1.0})")), commands::digest(json::parse(R"({"b":1})")));
  EXPECT_NE(commands::digest(json::parse(R"({"a":[2,1]})")), commands::digest(json::parse(R"({"a":[1,2]})")));
}

class Ledger : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the bodies may use storage_ without a
  // null check.
  void SetUp() override {
    auto s = tarn_test::run_to_end(io_, storage::Storage::open(dir_.path()));
    ASSERT_TRUE(s) << s.error().message;
    storage_ = *s;
  }
  // Runs fn on a connection and drives the io context until the answer is there, which lets the
  // tests stay synchronous. Writing statements go through the same storage read call as lookups.
  template <class F, class... Args>
  auto on_db(F fn, Args&&... args) {
    return tarn_test::run_to_end(io_, storage_->read(fn, std::forward<Args>(args)...));
  }
  // Hashes the params afresh on each call, so a test names a request by its JSON and never handles
  // a digest itself. The id and digest travel as arguments, leaving the lambda without captures.
  Result<commands::Lookup> check(std::string id, const nlohmann::json& params) {
    auto d = commands::digest(params);
    auto lookup = [](Connection& c, const std::string& id, const commands::Digest& d) {
      return commands::check(c, id, d);
    };
    return on_db(lookup, std::move(id), d);
  }
  // Writes without checking first, as a request does that has already been told Fresh. That is how
  // the twin test gets two writers for one id.
  Result<commands::RecordOutcome> record(std::string id, const json& params, json result) {
    auto d = commands::digest(params);
    auto write = [](Connection& c, const std::string& id, const commands::Digest& d, const json& result) {
      return commands::record(c, id, d, result);
    };
    return on_db(write, std::move(id), d, std::move(result));
  }

  asio::io_context io_;
  tarn_test::TempDir dir_{"tarn-ledger"};
  std::shared_ptr<storage::Storage> storage_;
};

TEST_F(Ledger, FreshReplayConflict) {
  const json params = {{"patch", {{"theme", "dark"}}}};
  auto fresh = check("c1", params);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::holds_alternative<commands::Fresh>(*fresh));
  ASSERT_EQ(record("c1", params, json{{"version", "1"}}).value(), commands::RecordOutcome::Recorded);

  // Same value, other spacing: the digest matches and the stored result comes back. The Recorded
  // above also shows that the earlier check had reserved nothing under the id.
  auto replay = check("c1", json::parse(R"({ "patch" : { "theme" : "dark" } })"));
  ASSERT_TRUE(replay);
  ASSERT_TRUE(std::holds_alternative<commands::Replay>(*replay));
  EXPECT_EQ(std::get<commands::Replay>(*replay).result, (json{{"version", "1"}}));

  auto other = check("c1", json{{"patch", {{"theme", "light"}}}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<commands::Conflict>(*other));
  // A conflict arrives as a value inside a successful lookup; the error for the caller is built
  // separately by this function.
  const auto err = commands::conflict();
  EXPECT_EQ(err.code, ErrorCode::CommandConflict);
  EXPECT_EQ(err.message, "client_command_id was already used with a different request");

  // The stored digest is the raw 32 bytes.
  auto size = on_db([](Connection& c) {
    // Hex text would measure 64 here.
    return c.query_one<std::int64_t>(
        "SELECT length(digest) FROM command_ledger WHERE client_command_id = 'c1'");
  });
  EXPECT_EQ(size.value(), 32);
}

TEST_F(Ledger, AConcurrentTwinClashesAndIsAnsweredFromTheLedger) {
  const json params = {{"x", 1}};
  ASSERT_EQ(record("twin", params, json{{"answer", 1}}).value(), commands::RecordOutcome::Recorded);
  // The second of two requests that both found Fresh.
  EXPECT_EQ(record("twin", params, json{{"answer", 2}}).value(), commands::RecordOutcome::Clash);
  // The losing write left the first row as it was, so the recheck replays answer 1, not 2. A
  // different request under the same id gets Conflict from it instead.
  auto again = tarn_test::run_to_end(io_, commands::recheck(*storage_, "twin", commands::digest(params)));
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<commands::Replay>(*again));
  EXPECT_EQ(std::get<commands::Replay>(*again).result, (json{{"answer", 1}}));
  auto other =
      tarn_test::run_to_end(io_, commands::recheck(*storage_, "twin", commands::digest(json{{"x", 2}})));
  EXPECT_TRUE(std::holds_alternative<commands::Conflict>(other.value()));
}

TEST_F(Ledger, UnreadableResultIsCorruptionOnlyForAMatchingRequest) {
  const json params = {{"x", 1}};
  ASSERT_TRUE(record("bad", params, json::object()));
  // Spoils the result but leaves the digest column intact. The matching request therefore reaches
  // the bad text and fails, while x = 2 is settled by the digest alone and never needs the result.
  ASSERT_TRUE(on_db([](Connection& c) {
    return c.execute("UPDATE command_ledger SET result = 'not json' WHERE client_command_id = 'bad'");
  }));
  auto same = check("bad", params);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().code, ErrorCode::Corruption);
  EXPECT_EQ(same.error().message, "ledger entry is unreadable");
  auto other = check("bad", json{{"x", 2}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<commands::Conflict>(*other));
}

TEST_F(Ledger, KeepsTheNewestTenThousand) {
  ASSERT_TRUE(on_db([](Connection& c) -> Result<void> {
    // One transaction around the 10000 inserts, so they are not committed one by one. Timestamps
    // run from 1 for old0 to 10000 for old9999, which makes old0 the oldest row.
    TRY(c.exec_script("BEGIN"));
    for (int i = 0; i < 10000; ++i)
      TRY(
          c.execute("INSERT INTO command_ledger (client_command_id, digest, result, created_at_ms) VALUES "
                    "(?, ?, '{}', ?)",
                    "old" + std::to_string(i), std::string(32, 'd'), static_cast<std::int64_t>(i + 1)));
    TRY(c.exec_script("COMMIT"));
    return ok();
  }));
  // This is row 10001, so recording it has to push out one row.
  ASSERT_TRUE(record("new", json::object(), json::object()));
  auto count =
      on_db([](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM command_ledger"); });
  EXPECT_EQ(count.value(), 10000);
  // The filler digest of 32 d's does not match the digest of an empty object, so a surviving row
  // answers Conflict and a trimmed one Fresh. Exactly old0 has gone; old1 is still there.
  EXPECT_TRUE(std::holds_alternative<commands::Fresh>(check("old0", json::object()).value()));
  EXPECT_TRUE(std::holds_alternative<commands::Conflict>(check("old1", json::object()).value()));
}

}  // namespace
}  // namespace ledger_test
