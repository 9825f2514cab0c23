// The session against a hostile or careless client, through the real binary:
// a client that stops reading.
#include <gtest/gtest.h>

#include "tests/support/flood.hpp"
#include "tests/support/frame_client.hpp"

namespace {

using tarn_test::FrameClient;

}  // namespace

TEST(SessionLimitsE2E, AClientThatStopsReadingHoldsTheCoreBackAndGetsEveryAnswerOnce) {
  // 1,000 answers of 250 KB would be 250 MB held, were they all read in; the
  // core may hold its queue of 256 and 64 requests in flight.
  constexpr std::size_t REQUESTS = 1000, NONCE = 250'000;
  constexpr std::uint64_t BOUND = 150ull << 20;
  FrameClient core({});
  core.handshake();
  const auto flood = tarn_test::flood_unread(core, REQUESTS, NONCE);
  EXPECT_LT(flood.written_unread, REQUESTS) << "the core read every request while its answers were unread";
  EXPECT_GT(flood.peak_rss_bytes, 0u);
  EXPECT_LT(flood.peak_rss_bytes, BOUND) << flood.peak_rss_bytes / (1 << 20) << " MiB";
  EXPECT_TRUE(flood.faults.empty()) << flood.faults.front();
  EXPECT_EQ(flood.answered + flood.refused, REQUESTS);
  EXPECT_GT(flood.answered, 320u);
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}
