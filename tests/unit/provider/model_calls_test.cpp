// Opening receipts through the engine's storage (pool, write lock, foreign
// keys on) and settling inside a caller's write transaction.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarn-engine/src/provider/spend_store.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace model_calls_test {
namespace {

namespace asio = boost::asio;
using tarn_engine::Result;
using tarn_engine::storage::Connection;
using tarn_engine::storage::Storage;
using tarn_test::run_to_end;

// A task with an agent run (and the rows they need), capped at `limit` micro-dollars when given.
constexpr const char* kTaskRows = R"sql(
INSERT INTO workspaces(id, root_path, name, created_at_ms, last_opened_at_ms) VALUES ('ws', '/w', 'w', 0, 0);
INSERT INTO snapshots(id, workspace_id, manifest_digest, source, created_at_ms, info) VALUES ('sn', 'ws', 'd', 's', 0, '{}');
INSERT INTO tasks(id, workspace_id, snapshot_id, user_request, state, state_version, attempt_epoch, execution_owner,
                  image, created_at_ms, updated_at_ms, deadline_at_ms)
  VALUES ('t', 'ws', 'sn', 'r', 'RUNNING', 1, 1, 'o', 'i', 0, 0, 0);
INSERT INTO agent_runs(task_id, provider, endpoint, model_id, verified_at_ms, toolchain, allow_exec, state,
                       created_at_ms, updated_at_ms)
  VALUES ('t', 'p', 'e', 'm', 0, 'shell', 0, 'RUNNING', 0, 0);
INSERT INTO task_spend_budgets(task_id, limit_micros, created_at_ms) VALUES ('t', 10, 0);
)sql";

// gtest builds a new fixture for each test, so each one starts with its own directory and storage
// and the rows above: task "t" with a limit of 10 micros, none of it reserved or spent.
class ModelCalls : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test goes on to use a null
  // storage.
  void SetUp() override {
    auto s = run_to_end(io, Storage::open(dir.path()));
    ASSERT_TRUE(s) << s.error().message;
    storage = *s;
    auto setup = run_to_end(io, storage->read([](Connection& c) { return c.exec_script(kTaskRows); }));
    ASSERT_TRUE(setup) << setup.error().message;
  }
  // Reads one number through the storage, driving io until the answer is there. A failed read is
  // reported and gives -1, which none of the counts and sums expected here can equal.
  std::int64_t num(std::string sql) {
    auto r = run_to_end(
        io, storage->read([](Connection& c, const std::string& q) { return c.query_one<std::int64_t>(q); },
                          std::move(sql)));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : -1;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the storage while its
  // directory and the io_context still exist.
  asio::io_context io;
  tarn_test::TempDir dir;
  std::shared_ptr<Storage> storage;
};

TEST_F(ModelCalls, ConcurrentOpeningsCannotBothTakeTheLastOfTheBudget) {
  std::vector<Result<void>> results;
  for (const char* id : {"mc_a", "mc_b", "mc_c"}) {
    // All three openings are spawned before io runs, so they compete for the same budget. Each
    // asks for 6 of 10 micros: the first leaves 4, too little for another. If checking and
    // reserving were separate steps, more than one could see the full 10.
    asio::co_spawn(io, storage->start_model_call("t", id, 1, "m/x", 6),
                   [&](std::exception_ptr e, Result<void> r) {
                     // This ASSERT leaves only the handler. A thrown exception then adds no
                     // result, and the size check below fails as well.
                     ASSERT_FALSE(e);
                     results.push_back(std::move(r));
                   });
  }
  // An io_context that has run out of work stays stopped, and run would return at once without
  // this restart.
  io.restart();
  io.run();
  ASSERT_EQ(results.size(), 3u);
  int opened = 0;
  for (const auto& r : results) {
    if (r) {
      ++opened;
    } else {
      EXPECT_EQ(r.error().message, "The task's remaining spend budget cannot cover this call");
    }
  }
  // Whichever call wins is left open; only the number is fixed. The refused ones must leave
  // neither a receipt nor a reservation, so the sum stays at 6.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(num("SELECT count(*) FROM model_calls"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM model_call_reservations"), 1);
  EXPECT_EQ(num("SELECT reserved_micros FROM task_spend_budgets"), 6);
}

TEST_F(ModelCalls, ReceiptOfAnUnknownTaskIsRefusedByTheDatabase) {
  // No amount is reserved here, so the refusal comes from the foreign key and not from the budget.
  auto r = run_to_end(io, storage->start_model_call("no-such-task", "mc_1", 1, "m/x", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("FOREIGN KEY"), std::string::npos) << r.error().message;
  EXPECT_EQ(num("SELECT count(*) FROM model_calls"), 0);
}

// Settles "mc_1" in a transaction opened here. With commit false the transaction goes out of scope
// uncommitted and takes the settlement with it, yet the result is still ok, so the caller has to
// look at the tables to tell the two apart.
asio::awaitable<Result<void>> settle_and_commit(const Storage& s, std::string cost, bool commit) {
  auto tx_r = co_await s.write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto settled = co_await tarn_engine::spend::settle(tx, "t", "mc_1", std::move(cost), false);
  CO_TRY(std::move(settled));
  if (commit) {
    auto c = co_await tx.commit();
    CO_TRY(std::move(c));
  }
  co_return tarn_engine::ok();
}

TEST_F(ModelCalls, SettlementIsPartOfTheCallersTransaction) {
  ASSERT_TRUE(run_to_end(io, storage->start_model_call("t", "mc_1", 1, "m/x", 6)));
  // The comparison runs in SQL and yields 1 when true, so the test needs no exact time.
  EXPECT_EQ(num("SELECT started_at_ms > 0 FROM model_calls WHERE id = 'mc_1'"), 1);
  // Dropped without a commit: the reservation is still open afterwards.
  ASSERT_TRUE(run_to_end(io, settle_and_commit(*storage, "0.000004", false)));
  EXPECT_EQ(num("SELECT reserved_micros FROM task_spend_budgets"), 6);
  // The cost of 0.000004 is 4 micros, less than the 6 reserved. Settling books the 4 as spent and
  // releases the whole reservation, which leaves 10 - 4 = 6, exactly what "mc_2" asks for below.
  ASSERT_TRUE(run_to_end(io, settle_and_commit(*storage, "0.000004", true)));
  EXPECT_EQ(num("SELECT spent_micros FROM task_spend_budgets"), 4);
  EXPECT_EQ(num("SELECT reserved_micros FROM task_spend_budgets"), 0);
  // The released budget takes a new call of the whole remainder.
  EXPECT_TRUE(run_to_end(io, storage->start_model_call("t", "mc_2", 2, "m/x", 6)));
}

}  // namespace
}  // namespace model_calls_test
