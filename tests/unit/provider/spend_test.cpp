// Reservation and settlement rules of spend accounting, on a migrated database.
#include <gtest/gtest.h>

#include <random>

#include "tarn-engine/src/provider/spend_store.hpp"
#include "tarn-engine/src/storage/migrations.hpp"
#include "tarn-engine/src/storage/sqlite.hpp"

namespace spend_test {
namespace {

using tarn_engine::spend::open_call;
using tarn_engine::spend::settle_on;
using tarn_engine::storage::Connection;

// Drives open_call and settle_on against a fresh in-memory database and reads the resulting rows
// back with plain SQL. A test that wants a cap inserts it with budget() before its first open(),
// because a task without a budget row is uncapped. An opening reserves the call's maximum on the
// budget row, and a settlement turns that reservation into a charge, releases it or keeps it held.
// The checks compare the two places where this is recorded, the row of each call and the running
// totals of the task, which have to agree after every step.
class SpendDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Foreign keys stay off: these tests need no task or run rows.
    db = std::move(*Connection::open(":memory:", tarn_engine::storage::OpenMode::ReadWriteCreate));
    // The scripts run in list order. A fatal failure here makes GoogleTest skip the test body, so
    // no test runs on a half-built schema.
    for (const auto& m : tarn_engine::storage::migrations())
      ASSERT_TRUE(db.exec_script(m.script)) << m.version;
  }
  // Amounts are whole micro-dollars. The insert names no spent, reserved or state column, so those
  // start from the schema's defaults.
  void budget(const std::string& task, std::int64_t limit) {
    ASSERT_TRUE(db.execute("INSERT INTO task_spend_budgets(task_id,limit_micros,created_at_ms) VALUES(?,?,0)",
                           task, limit));
  }
  // Each opening and settlement in its own transaction, rolled back on failure.
  tarn_engine::Result<void> open(const std::string& task, const std::string& call,
                                 std::optional<std::int64_t> max) {
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_TRUE(db.exec_script("BEGIN IMMEDIATE"));
    // The start time 1000 is fixed so that a test can read it back as started_at_ms.
    auto r = open_call(db, task, call, 1, "m/x", max, 1000);
    EXPECT_TRUE(db.exec_script(r ? "COMMIT" : "ROLLBACK"));
    return r;
  }
  // The cost is the provider's decimal text in dollars. Without a cost, `refused` decides the
  // outcome: true means nothing was charged, false means the charge is unknown.
  tarn_engine::Result<void> settle(const std::string& task, const std::string& call,
                                   std::optional<std::string> cost, bool refused = false) {
    EXPECT_TRUE(db.exec_script("BEGIN IMMEDIATE"));
    auto r = settle_on(db, task, call, cost, refused);
    EXPECT_TRUE(db.exec_script(r ? "COMMIT" : "ROLLBACK"));
    return r;
  }
  // Both readers dereference the result at once, so the query has to yield a row with a value that
  // is not NULL.
  std::int64_t num(const std::string& sql) { return *db.query_one<std::int64_t>(sql); }
  std::string str(const std::string& sql) { return *db.query_one<std::string>(sql); }

  Connection db;
};

TEST_F(SpendDb, UncappedTaskOpensWithoutReservation) {
  ASSERT_TRUE(open("t", "mc_1", std::nullopt));
  EXPECT_EQ(str("SELECT outcome FROM model_calls WHERE id='mc_1'"), "STARTED");
  EXPECT_EQ(num("SELECT started_at_ms FROM model_calls WHERE id='mc_1'"), 1000);
  EXPECT_EQ(num("SELECT count(*) FROM model_call_reservations"), 0);
  EXPECT_TRUE(settle("t", "mc_1", std::nullopt));
}

TEST_F(SpendDb, ReservationRefusals) {
  budget("t", 10);
  struct Case {
    std::optional<std::int64_t> maximum;
    std::string message;
  };
  // The limit is 10. A missing or zero maximum is turned down as untrustworthy, while 11 is a
  // valid maximum that does not fit. All three cases can share the id mc_x because each refusal is
  // rolled back.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "This capped task requires a trustworthy maximum charge before dispatch"},
           {0, "This capped task requires a trustworthy maximum charge before dispatch"},
           {11, "The task's remaining spend budget cannot cover this call"}}) {
    auto r = open("t", "mc_x", c.maximum);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::LimitExceeded);
  }
  // Two calls reserving 6 of 10: the second is refused and leaves no receipt.
  ASSERT_TRUE(open("t", "mc_1", 6));
  auto second = open("t", "mc_2", 6);
  ASSERT_FALSE(second);
  EXPECT_EQ(num("SELECT count(*) FROM model_calls"), 1);
  // Only 10 - 6 = 4 was left for the second call, and its refusal must not move the total to 12.
  EXPECT_EQ(num("SELECT reserved_micros FROM task_spend_budgets"), 6);
}

TEST_F(SpendDb, Settlement) {
  struct Case {
    std::optional<std::string> cost;
    bool refused;
    std::string state;
    // Empty stands for a NULL column: the charge is not known, which differs from a charge of 0.
    std::optional<std::int64_t> charged;
    std::int64_t spent, reserved;
    std::string budget_state;
  };
  // Each case reserves 100 of 1000. "0.000100" dollars is 100 micro-dollars and fits; 101 is still
  // booked in full but marks the budget. An unknown charge keeps its 100 reserved, since the money
  // may have been spent. A quoted number does not count as a cost.
  const std::vector<Case> cases = {
      {"0.000100", false, "SETTLED", 100, 100, 0, "OPEN"},       // equal to the maximum
      {"0.000101", false, "VIOLATED", 101, 101, 0, "VIOLATED"},  // one micro-dollar more
      {std::nullopt, true, "SETTLED", 0, 0, 0, "OPEN"},          // refused before any answer
      {std::nullopt, false, "UNKNOWN", std::nullopt, 0, 100, "OPEN"},
      {"\"0.0001\"", false, "UNKNOWN", std::nullopt, 0, 100, "OPEN"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own task, so the violated budget of the second case cannot block the cases
    // after it.
    const std::string task = "t" + std::to_string(n++);
    budget(task, 1000);
    ASSERT_TRUE(open(task, "mc_" + task, 100));
    ASSERT_TRUE(settle(task, "mc_" + task, c.cost, c.refused));
    EXPECT_EQ(str("SELECT state FROM model_call_reservations WHERE task_id='" + task + "'"), c.state);
    // Read through an optional rather than num(), because the column is NULL for an unknown
    // charge.
    auto charged = db.query_one<std::optional<std::int64_t>>(
        "SELECT charged_micros FROM model_call_reservations WHERE task_id='" + task + "'");
    EXPECT_EQ(*charged, c.charged);
    EXPECT_EQ(num("SELECT spent_micros FROM task_spend_budgets WHERE task_id='" + task + "'"), c.spent);
    EXPECT_EQ(num("SELECT reserved_micros FROM task_spend_budgets WHERE task_id='" + task + "'"), c.reserved);
    EXPECT_EQ(str("SELECT state FROM task_spend_budgets WHERE task_id='" + task + "'"), c.budget_state);
    // A second settlement is refused and changes nothing.
    auto again = settle(task, "mc_" + task, c.cost, c.refused);
    // This holds for UNKNOWN too: the reservation still counts against the budget, yet it cannot
    // be settled again.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Spend reservation was already closed");
  }
  // A violated budget blocks every later call.
  auto blocked = open("t1", "mc_next", 1);
  // t1 is the VIOLATED case. It has spent 101 of 1000, so a call of 1 would fit; the state alone
  // blocks it.
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "Provider charge exceeded its reserved maximum; further paid calls are blocked");
}

TEST_F(SpendDb, RandomSequencesKeepTheInvariants) {
  // With a fixed seed, mt19937 gives the same numbers on every run, so a failing sequence can be
  // repeated.
  std::mt19937 rng(12345);
  budget("t", 5000);
  std::vector<std::string> open_calls;
  int next = 0;
  for (int step = 0; step < 600; ++step) {
    const int action = static_cast<int>(rng() % 3);
    // Opening when no call is open also keeps the `rng() % open_calls.size()` below from dividing
    // by zero.
    if (action == 0 || open_calls.empty()) {
      const std::string id = "mc_" + std::to_string(next++);
      const std::int64_t max = 1 + static_cast<std::int64_t>(rng() % 800);
      // A refused opening is an expected result here, once the budget is full or violated. Its id
      // is just not listed for settlement.
      if (open("t", id, max)) open_calls.push_back(id);
    } else {
      const std::size_t i = rng() % open_calls.size();
      const std::string id = open_calls[i];
      // Removed before it is settled, so no call is settled twice.
      open_calls.erase(open_calls.begin() + static_cast<long>(i));
      std::optional<std::string> cost;
      const int kind = static_cast<int>(rng() % 4);
      // Gives 100 to 799 micro-dollars, for example "0.000250" for 250. The reserved maximum is
      // drawn apart from it, so some charges exceed theirs.
      if (kind == 1) cost = "0.000" + std::to_string(100 + rng() % 700);
      if (kind == 2) cost = "0";
      // action 2 is a cancelled call: no cost, not refused
      EXPECT_TRUE(settle("t", id, action == 2 ? std::nullopt : cost, kind == 3));
    }
    const auto reserved = num("SELECT reserved_micros FROM task_spend_budgets");
    const auto spent = num("SELECT spent_micros FROM task_spend_budgets");
    // UNKNOWN counts as reserved. The coalesce is needed because SQL's sum over no rows is NULL.
    EXPECT_EQ(reserved,
              num("SELECT coalesce(sum(maximum_micros),0) FROM model_call_reservations WHERE state IN "
                  "('RESERVED','UNKNOWN')"));
    EXPECT_EQ(spent, num("SELECT coalesce(sum(charged_micros),0) FROM model_call_reservations WHERE state IN "
                         "('SETTLED','VIOLATED')"));
    // Foreign keys are off, so the database itself would not notice a reservation without its
    // call; the join does.
    EXPECT_EQ(num("SELECT count(*) FROM model_call_reservations r JOIN model_calls m ON m.id=r.call_id"),
              num("SELECT count(*) FROM model_call_reservations"));
    if (str("SELECT state FROM task_spend_budgets") == "VIOLATED") {
      // The refusal is rolled back, so the same id can be tried at every later step.
      EXPECT_FALSE(open("t", "mc_after", 1));
    } else {
      EXPECT_LE(spent + reserved,
                5000 + 800);  // a charge may pass its maximum once; then the budget is violated
    }
  }
}

}  // namespace
}  // namespace spend_test
