// The terminal ring's offsets, and terminals in-process on the suite's
// daemon: an agent run makes a new terminal read-only, and a read's wait is
// cut at the cap.

#include "tarn-engine/src/terminal/terminals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/terminal/ring.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tests/unit/docker/operation_fixture.hpp"

namespace terminals_test {
namespace {

using tarn_engine::terminal::Ring;

TEST(TerminalRing, OffsetsGapsAndTheEnd) {
  Ring fresh;
  auto r = fresh.read(0, 65536);
  EXPECT_EQ(r.bytes, "");
  EXPECT_EQ(r.next_offset, 0u);
  EXPECT_FALSE(r.gap);

  // 1 MiB and 10 bytes pushed in uneven chunks: the first 10 are dropped.
  Ring ring;
  std::string all;
  // The last chunk is cut to what is left, so the total is exactly 1,048,576 + 10 bytes. The
  // letter changes with each chunk, which lets a shifted read show.
  for (std::size_t i = 0; all.size() < 1'048'586; ++i) {
    std::string chunk(std::min<std::size_t>(1'048'586 - all.size(), 1000 + i % 7777), 'a' + i % 26);
    all += chunk;
    ring.push(chunk);
  }
  EXPECT_EQ(ring.dropped(), 10u);
  EXPECT_EQ(ring.size(), 1'048'576u);
  // An offset below the 10 dropped bytes is answered from 10 with the gap set. From 1,048,580 only
  // 6 bytes remain. Past the end the answer is empty and the offset stays as asked.
  struct Case {
    std::uint64_t offset;
    std::size_t max;
    std::uint64_t from;  // offset of the first byte answered
    std::size_t n;
    bool gap;
  } cases[] = {
      {0, 65536, 10, 65536, true},
      {9, 5, 10, 5, true},
      {10, 5, 10, 5, false},
      {1'048'580, 65536, 1'048'580, 6, false},
      {1'048'586, 65536, 1'048'586, 0, false},
      {5'000'000, 65536, 5'000'000, 0, false},
  };
  for (const auto& c : cases) {
    auto got = ring.read(c.offset, c.max);
    EXPECT_EQ(got.gap, c.gap) << c.offset;
    // substr throws when it starts past the end, so 5,000,000 is brought down to the size, where
    // it gives an empty string.
    EXPECT_EQ(got.bytes, all.substr(std::min<std::uint64_t>(c.from, all.size()), c.n)) << c.offset;
    EXPECT_EQ(got.next_offset, c.from + c.n) << c.offset;
  }
  // One chunk larger than the ring keeps its own tail.
  ring.push(std::string(2'000'000, 'z') + "end");
  EXPECT_EQ(ring.size(), 1'048'576u);
  // The sum comes to 2,000,013: everything ever pushed, less the 1 MiB still held. Offsets go on
  // counting across the oversized chunk.
  EXPECT_EQ(ring.dropped(), 1'048'586u + 2'000'003u - 1'048'576u);
  // 1,048,573 bytes into the ring leaves three, so asking for 10 yields just the marker at the
  // end.
  EXPECT_EQ(ring.read(ring.dropped() + 1'048'573, 10).bytes, "end");
}

class Terminals : public tarn_test::OperationTest {
 protected:
  tarn_engine::terminal::Terminals& terms() { return engine_->terminals(); }
};

TEST_F(Terminals, AgentRunMakesItReadOnly) {
  const std::string task = ready_task();
  tarn_engine::agent::RunCtx ctx;
  ctx.task_id = task;
  (void)engine_->agent_runs().run_ctx(std::move(ctx));
  // The run has to count as running before the terminal is opened, since the opening is what looks
  // at it.
  ASSERT_TRUE(engine_->agent_runs().is_running(task));
  auto opened = run(terms().terminal_open(task, 80, 24));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->writable);
  EXPECT_EQ(opened->note, "the agent is working on this task; files are read-only here");
  auto closed = run(terms().terminal_close(opened->terminal_id));
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(closed->candidate, std::nullopt);
}

// Between the container's start and the terminal's registration, the name the
// clean-ups of leftovers spare already covers it.
TEST_F(Terminals, AStartedContainerIsSparedBeforeItIsRegistered) {
  const std::string task = ready_task();
  std::set<std::string> spared;
  bool passed = false;
  // The hook is called at other points too, so it filters by name. The set is copied at that
  // moment and compared later, when the terminal's id is known.
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    if (point != "terminal.container_started") return;
    passed = true;
    spared = terms().live_terminal_containers();
  });
  auto opened = run(terms().terminal_open(task, 80, 24));
  // Cleared before the assertion, which may leave the test early: the hook refers to local
  // variables and must not outlive them.
  tarn_engine::util::set_pause_hook({});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(passed);
  EXPECT_TRUE(spared.contains(tarn_engine::sandbox::docker::terminal_container(opened->terminal_id)))
      << spared.size();
  auto closed = run(terms().terminal_close(opened->terminal_id));
  ASSERT_TRUE(closed) << closed.error().message;
}

TEST_F(Terminals, WaitIsCutAtTheCap) {
  const std::string task = ready_task();
  auto opened = run(terms().terminal_open(task, 80, 24));
  ASSERT_TRUE(opened) << opened.error().message;
  terms().use_read_wait_cap(std::chrono::milliseconds(400));
  const auto t0 = std::chrono::steady_clock::now();
  // No output reaches offset 2^40, so the read can end only by time. It asks for 60,000 ms and the
  // cap cuts that to 400.
  auto read = run(terms().read_at(opened->terminal_id, std::uint64_t(1) << 40, 60'000, {}));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->data_base64, "");
  // With nothing read, the offset asked for comes back unchanged, as text.
  EXPECT_EQ(read->next_offset, std::to_string(std::uint64_t(1) << 40));
  // Ten milliseconds are allowed for timer rounding. The upper bound lies far below the minute
  // asked for, so a read that ignored the cap would fail it.
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(run(terms().terminal_close(opened->terminal_id)));
}

}  // namespace
}  // namespace terminals_test
