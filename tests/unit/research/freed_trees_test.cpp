// The tree copies a run hands its helpers and workers are given up on the
// blocking pool, never on the engine thread: with every pool thread held,
// the bytes they hold stay held when a helper's loop ends, when workers are
// taken back and when a stopped run drops them, and come back once the pool
// runs again.
#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/research/research.hpp"
#include "tarn-engine/src/agent/research/workers.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/wait.hpp"

namespace freed_trees_test {
namespace {

namespace asio = boost::asio;
namespace research = tarn_engine::agent::research;
namespace workers = tarn_engine::agent::workers;
using tarn_engine::agent::Work;
using tarn_engine::agent::tree::TaskTree;

// The threads of the blocking pool.
constexpr int POOL_THREADS = 16;

// A tree of 20,000 small files: what its copies hold besides the shared bytes
// is a map node per file, about 2 MB.
TaskTree large_tree() {
  TaskTree t;
  for (int i = 0; i < 20'000; ++i) t.put("src/f" + std::to_string(i) + ".js", "x", 0644);
  return t;
}

// Bytes the allocator has handed out and not had back, over every arena.
std::size_t in_use() { return ::mallinfo2().uordblks; }

// Every pool thread waits in a job of this until `release`: what is posted to
// the pool meanwhile waits too.
class HeldPool {
 public:
  HeldPool() {
    for (int i = 0; i < POOL_THREADS; ++i)
      asio::post(tarn_engine::runtime::blocking_pool(), [s = state_] {
        std::unique_lock lock(s->mu);
        ++s->holding;
        s->cv.notify_all();
        s->cv.wait(lock, [&] { return s->open; });
      });
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->holding == POOL_THREADS; });
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  ~HeldPool() { release(); }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int holding = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `end` with the pool held: it gives back less than a quarter of
// `held` bytes itself, and at least half comes back once the pool runs.
template <class End>
void expect_freed_on_pool(std::size_t before, End end) {
  const std::size_t held = in_use() - before;
  HeldPool pool;
  const std::size_t at_end = in_use();
  end();
  const std::size_t after = in_use();
  EXPECT_LT(at_end - std::min(at_end, after), held / 4) << "freed on the calling thread";
  pool.release();
  EXPECT_TRUE(tarn_test::wait_until([&] { return in_use() + held / 2 < at_end; })) << "never freed";
}

class FreedTrees : public tarn_test::EngineTest {};

TEST_F(FreedTrees, AHelpersTreeIsFreedOnThePoolWhenItsLoopEnds) {
  const TaskTree tree = large_tree();
  const std::size_t before = in_use();
  TaskTree copy = tree;
  tarn_engine::agent::RunCtx ctx;
  tarn_engine::CancellationToken cancel;
  cancel.cancel();
  expect_freed_on_pool(before, [&] {
    // Stopped before its first model call.
    auto answer = run(
        research::research_loop(*engine_, ctx, std::move(copy), research::HelperRequest{"look"}, 1, cancel));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "cancelled");
  });
}

// Two ended workers, each with its merge base and its own copy of `tree`.
void add_ended_workers(Work& work, const TaskTree& tree) {
  for (int i = 0; i < 2; ++i) {
    auto handle = std::make_shared<workers::Handle>();
    handle->ended = true;
    handle->outcome = workers::Outcome{.text = "done", .tree = tree, .finished = true};
    work.workers.push_back(workers::Running{.id = "worker_" + std::to_string(i),
                                            .task = "look",
                                            .cancel = {},
                                            .handle = std::move(handle),
                                            .base = tree});
  }
}

TEST_F(FreedTrees, WorkersTakenBackHaveTheirTreesFreedOnThePool) {
  const TaskTree tree = large_tree();
  Work work;
  work.tree = tree;
  const std::size_t before = in_use();
  add_ended_workers(work, tree);
  tarn_engine::agent::RunCtx ctx;
  expect_freed_on_pool(before, [&] {
    auto notices = run(workers::collect_workers(*engine_, ctx, work, {}));
    ASSERT_TRUE(notices);
    EXPECT_EQ(notices->size(), 2u);
    EXPECT_TRUE(work.workers.empty());
  });
}

TEST(FreedTreesOfWorkers, AStoppedRunsWorkerTreesAreFreedOnThePool) {
  const TaskTree tree = large_tree();
  const std::size_t before = in_use();
  Work work;
  add_ended_workers(work, tree);
  expect_freed_on_pool(before, [&] { workers::cancel_workers(work); });
}

}  // namespace
}  // namespace freed_trees_test
