// The count of claims that met a job's unreadable document, driven with a
// clock of the test's own: an error lasts only once it was met on three
// claims spread over the spread, however many jobs fail at once, and not
// while most of the store's reads fail.
#include "tarn-engine/src/games/unreadable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace unreadable_test {
namespace {

using tarn_engine::games::UnreadableJobs;
using Clock = UnreadableJobs::Clock;
using std::chrono::seconds;

const std::string IO_FAILURE = "reading blob: Input/output error (os error 5)";

TEST(UnreadableJobs, AnErrorLastsOnceMetOnThreeClaimsSpreadOverTheSpread) {
  UnreadableJobs jobs(seconds(60));
  const Clock::time_point t0{};
  const auto claim_at = [&](Clock::duration at, const std::string& error = IO_FAILURE) {
    jobs.claim_begins();
    return jobs.failed("job", "blob", error, t0 + at);
  };
  // Many quick claims, then one past the spread: only the last fails the job.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(claim_at(std::chrono::milliseconds(i))) << i;
  EXPECT_TRUE(claim_at(seconds(60)));
  // Two claims a minute apart are not three.
  jobs.forget("job");
  EXPECT_FALSE(claim_at(seconds(100)));
  EXPECT_FALSE(claim_at(seconds(200)));
  EXPECT_TRUE(claim_at(seconds(201)));
  // Another error starts the count again.
  jobs.forget("job");
  EXPECT_FALSE(claim_at(seconds(300)));
  EXPECT_FALSE(claim_at(seconds(330)));
  EXPECT_FALSE(claim_at(seconds(360), "reading blob: permission denied"));
  EXPECT_FALSE(claim_at(seconds(400), "reading blob: permission denied"));
  EXPECT_TRUE(claim_at(seconds(420), "reading blob: permission denied"));
}

// Far more failing jobs than are kept (their documents one blob, so the store
// itself reads well): every one of them still fails.
TEST(UnreadableJobs, EveryJobFailsInItsTurnHoweverManyFail) {
  UnreadableJobs jobs(seconds(60));
  constexpr int JOBS = 10'000;
  std::vector<bool> failed(JOBS);
  int left = JOBS;
  Clock::time_point now{};
  for (int claim = 0; claim < 20 && left > 0; ++claim, now += seconds(30)) {
    jobs.claim_begins();
    jobs.read("good", now);
    for (int j = 0; j < JOBS; ++j)
      if (!failed[j] && jobs.failed("job-" + std::to_string(j), "bad", IO_FAILURE, now)) {
        failed[j] = true;
        jobs.forget("job-" + std::to_string(j));
        --left;
      }
  }
  EXPECT_EQ(left, 0);
}

TEST(UnreadableJobs, AStoreWhereMostReadsFailFailsNoJob) {
  UnreadableJobs jobs(seconds(60));
  Clock::time_point now{};
  const auto claim = [&](int failing, int reading) {
    jobs.claim_begins();
    int lasting = 0;
    for (int i = 0; i < failing; ++i)
      lasting += jobs.failed("job-" + std::to_string(i), "bad-" + std::to_string(i), IO_FAILURE, now);
    for (int i = 0; i < reading; ++i) jobs.read("good-" + std::to_string(i), now);
    return lasting;
  };
  for (int i = 0; i < 4; ++i, now += seconds(30)) EXPECT_EQ(claim(3, 1), 0) << i;
  EXPECT_TRUE(jobs.store_failing(now - seconds(30)));
  // Once most reads pass again, the three jobs' errors are theirs, and have lasted.
  now += seconds(30);
  jobs.claim_begins();
  for (int i = 0; i < 4; ++i) jobs.read("good-" + std::to_string(i), now);
  EXPECT_FALSE(jobs.store_failing(now));
  EXPECT_EQ(claim(3, 0), 3);
}

}  // namespace
}  // namespace unreadable_test
