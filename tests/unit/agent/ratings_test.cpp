// A task's stored answer ratings, read back from a real `meta` table: numeric
// order although the keys sort as text, only the task's own keys, and stored
// values that no longer read left out.
#include "tarn-engine/src/agent/tools/ratings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace ratings_test {
namespace {

namespace api = tarn_domain::api;
namespace ratings = tarn_engine::agent::ratings;
using tarn_engine::Engine;

// The prefix ends in a colon, which keeps task a1 from matching the keys of task a12. The number
// is written in plain decimal without padding, up to the largest 32-bit value, so as text 10 sorts
// before 2 and a reader has to order by number itself.
TEST(AnswerRatings, KeysAndPrefixes) {
  EXPECT_EQ(ratings::key("task_1", 0), "answer_rating:task_1:0");
  EXPECT_EQ(ratings::key("task_1", 4294967295u), "answer_rating:task_1:4294967295");
  EXPECT_EQ(ratings::prefix("task_1"), "answer_rating:task_1:");
  EXPECT_TRUE(ratings::key("a1", 12).starts_with(ratings::prefix("a1")));
}

// Gives each test its own engine on a fresh temporary directory. Rows go straight into the meta
// table, past the code that writes ratings, so that malformed values can be stored too.
class StoredRatings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = tarn_test::run_to_end(
        io_, Engine::open(tmp_ / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                          std::nullopt, std::nullopt));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }

  void store(std::vector<std::pair<std::string, std::string>> rows) {
    // The coroutine uses the lambda's captures, so the closure has to outlive it. It does: run is
    // a local, and run_to_end finishes the coroutine before store returns.
    auto run = [this, rows = std::move(rows)]() -> boost::asio::awaitable<tarn_engine::Result<void>> {
      auto tx_r = co_await engine_->storage().write_tx();
      auto tx = CO_TRY(std::move(tx_r));
      auto insert = [](tarn_engine::storage::Connection& c, auto& rows) -> tarn_engine::Result<void> {
        // The upsert lets a repeated key take the later value instead of failing on the conflict.
        for (const auto& [k, v] : rows)
          TRY(
              c.execute("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
                        "excluded.value",
                        k, v));
        return tarn_engine::ok();
      };
      auto done = co_await tx.run(insert, rows);
      // An insert error returns here, before the commit is reached.
      CO_TRY(std::move(done));
      co_return co_await tx.commit();
    };
    auto r = tarn_test::run_to_end(io_, run());
    ASSERT_TRUE(r) << r.error().message;
  }

  // Returns the numbers in the order the reader gave them, without sorting, so the tests see the
  // real order. A failed read is recorded as a test failure and gives an empty list.
  std::vector<std::uint32_t> seqs(std::string task_id) {
    auto r = tarn_test::run_to_end(io_, engine_->agent_runs().ratings().answer_ratings(std::move(task_id)));
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::uint32_t> out;
    if (r)
      for (const auto& rating : *r) out.push_back(rating.seq);
    return out;
  }

  static std::string rating_text(std::uint32_t seq, api::AnswerVerdict verdict = api::AnswerVerdict::good) {
    return tarn_domain::json::to_text(
        api::AnswerRating{.seq = seq, .verdict = verdict, .rated_at_ms = "1712345678901"});
  }

  // Members are destroyed in reverse order, so this fixture's hold on the engine is released
  // before the directory and the io context it was opened with.
  boost::asio::io_context io_;
  tarn_test::TempDir tmp_;
  std::shared_ptr<Engine> engine_;
};

// Of the rows for a1 only 2, 7 and 10 read. The others lack fields, are not JSON, hold the time as
// a number or carry an undeclared key. The last two keys sit at the edges of the prefix: one lacks
// the final colon, the other has a semicolon, the very next byte after it.
TEST_F(StoredRatings, NumericOrderOwnKeysOnlyUnreadableLeftOut) {
  store({
      {ratings::key("a1", 10), rating_text(10, api::AnswerVerdict::bad)},
      {ratings::key("a1", 2), rating_text(2)},
      {ratings::key("a1", 3), "{}"},
      {ratings::key("a1", 4), "not json"},
      {ratings::key("a1", 5), R"({"seq":5,"verdict":"good","rated_at_ms":1712345678901})"},
      {ratings::key("a1", 6), R"({"seq":6,"verdict":"good","rated_at_ms":"1","extra":true})"},
      // Written by hand without the two defaulted keys: still reads.
      {ratings::key("a1", 7), R"({"seq":7,"verdict":"good","rated_at_ms":"1712345678901"})"},
      {ratings::key("a12", 1), rating_text(1)},
      {"answer_rating:a1", rating_text(99)},
      {"answer_rating:a1;", rating_text(98)},
  });
  EXPECT_EQ(seqs("a1"), (std::vector<std::uint32_t>{2, 7, 10}));
  EXPECT_EQ(seqs("a12"), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(seqs("a"), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(seqs("nobody"), (std::vector<std::uint32_t>{}));

  auto all = tarn_test::run_to_end(io_, engine_->agent_runs().ratings().answer_ratings("a1"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->back().verdict, api::AnswerVerdict::bad);
  // Index 1 is rating 7, whose stored text has neither reasons nor note.
  EXPECT_TRUE((*all)[1].reasons.empty());
  EXPECT_EQ((*all)[1].note, "");
}

}  // namespace
}  // namespace ratings_test
