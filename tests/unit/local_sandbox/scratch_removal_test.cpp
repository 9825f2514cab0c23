// The removal of a command's scratch folders: off the engine thread however
// much the command left there, spared by a sweep while it runs, done before
// the command counts as finished, and never led outside by a link.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "tarn-engine/src/sandbox/local/host_runtime.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tests/support/run_async.hpp"
#include "tests/unit/local_sandbox/sandbox_fixture.hpp"

namespace scratch_removal_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace macos = tarn_engine::sandbox::macos;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<fs::path> scratch_folders(const fs::path& base) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(base))
    if (e.path().filename().string().starts_with("macsb-")) found.push_back(e.path());
  return found;
}

// What the removal's pause point saw, written on the thread that removes.
struct Removal {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::vector<std::size_t> swept, present;  // by a sweep meanwhile; folders there after it
};

class ScratchRemoval : public tarn_test::SandboxTest {
 protected:
  void TearDown() override {
    tarn_engine::util::set_pause_hook({});
    SandboxTest::TearDown();
  }
  fs::path base() const { return data_ / "macos-sandbox"; }

  // Each removal sweeps the base before it begins.
  void watch(Removal& seen) {
    tarn_engine::util::set_pause_hook([this, &seen](std::string_view point) {
      if (point != "sandbox.scratch.removing") return;
      const std::size_t swept = macos::sweep_scratch(base());
      const std::size_t present = scratch_folders(base()).size();
      std::lock_guard lock(seen.mu);
      seen.threads.push_back(std::this_thread::get_id());
      seen.swept.push_back(swept);
      seen.present.push_back(present);
    });
  }
};

// How long the engine thread was kept from its other work: the longest time
// between two wakes of a 5 ms ticker, the last one counted up to the stop.
struct Ticks {
  bool stop = false;
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  void mark() {
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
  }
};

asio::awaitable<void> tick(std::shared_ptr<Ticks> ticks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  ticks->last = Clock::now();
  while (!ticks->stop) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
    if (!ticks->stop) ticks->mark();
  }
}

// A command that leaves 30,000 files in its TMPDIR, run to its end through the
// local runtime: the engine thread goes on meanwhile, the removal is a pool
// thread's and spared by a sweep, and the folder is gone once the wait returns.
TEST_F(ScratchRemoval, ManyFilesLeftBehindGoOnThePoolBeforeTheWaitReturns) {
  Removal seen;
  watch(seen);
  tarn_engine::local_sandbox::HostRuntime host(runtime_, base());
  auto ticks = std::make_shared<Ticks>();
  Clock::time_point ended;
  auto run = [&]() -> asio::awaitable<std::string> {
    tarn_engine::sandbox::Policy policy{.read_only = true};
    auto setup = co_await host.set_up("t1", "o1", policy, 0);
    if (!setup) co_return "set up: " + setup.error();
    tarn_engine::sandbox::CommandSpec spec{.operation_id = "o1",
                                           .task_id = "t1",
                                           .workspace = "bind:" + work().string(),
                                           .command =
                                               "mkdir \"$TMPDIR/many\" && cd \"$TMPDIR/many\" && "
                                               "seq 30000 | xargs touch && echo made",
                                           .policy = policy};
    auto command = co_await host.start_command(std::move(spec), std::move(*setup));
    if (!command) co_return "start: " + command.error();
    asio::co_spawn(co_await asio::this_coro::executor, tick(ticks), asio::detached);
    auto end = co_await (*command)->wait(Clock::now() + 60s, {});
    ended = Clock::now();
    ticks->mark();
    ticks->stop = true;
    if (!end) co_return "wait: " + end.error();
    auto output = co_await (*command)->output();
    if (!output) co_return "output: " + output.error();
    co_return std::string(output->bytes.begin(), output->bytes.end());
  };
  const auto started = Clock::now();
  EXPECT_EQ(tarn_test::run_async(io_, run(), 90s), "made\n");
  EXPECT_TRUE(scratch_folders(base()).empty());

  EXPECT_LT(ticks->longest, 200ms) << "the engine thread was held "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(ticks->longest)
                                   << " of a run of "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.threads.size(), 1u);
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  EXPECT_EQ(seen.swept[0], 0u);
  EXPECT_EQ(seen.present[0], 1u);
}

// A dropped Scratch is removed on the pool, after a sweep meanwhile has
// spared it; a leftover nobody holds is swept.
TEST_F(ScratchRemoval, ADroppedScratchIsSparedBySweepsUntilItsRemovalIsDone) {
  Removal seen;
  watch(seen);
  {
    auto scratch = macos::Scratch::create(base());
    ASSERT_TRUE(scratch);
    tarn_test::write_file(scratch->tmp / "left", "x");
    tarn_test::write_file(base() / "macsb-00000000000000aa" / "tmp" / "left", "x");
  }
  macos::wait_scratch_removals();
  EXPECT_TRUE(scratch_folders(base()).empty());
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.threads.size(), 1u);
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  // The leftover went with that sweep; the dropped one stayed for its removal.
  EXPECT_EQ(seen.swept[0], 1u);
  EXPECT_EQ(seen.present[0], 1u);
}

// Links the command left in its scratch, at any depth, are removed as links:
// what they point to outside stays, whether the folder is dropped or swept.
TEST_F(ScratchRemoval, LinksInsideAreNotFollowed) {
  const fs::path outside = data_ / "outside";
  tarn_test::write_file(outside / "victim", "keep");
  tarn_test::write_file(outside / "sub" / "deep", "keep");
  const auto plant = [&](const fs::path& tmp) {
    fs::create_directory_symlink(outside, tmp / "dir-link");
    fs::create_symlink(outside / "victim", tmp / "file-link");
    fs::create_symlink("../../../outside", tmp / "relative-link");
    // Deeper than the removal descends at once, with links at the bottom.
    fs::path deep = tmp;
    for (int i = 0; i < 150; ++i) deep /= "d";
    fs::create_directories(deep);
    fs::create_directory_symlink(outside, deep / "dir-link");
    fs::create_directory_symlink(outside / "sub", deep / "sub-link");
  };
  struct Case {
    const char* name;
    bool swept;
  } cases[] = {{"dropped", false}, {"swept", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.swept) {
      const fs::path left = base() / "macsb-00000000000000bb";
      fs::create_directories(left / "tmp");
      plant(left / "tmp");
      EXPECT_EQ(macos::sweep_scratch(base()), 1u);
    } else {
      auto scratch = macos::Scratch::create(base());
      ASSERT_TRUE(scratch);
      plant(scratch->tmp);
      // The removal itself: through the await the local runtime uses.
      tarn_test::run_async(io_, macos::remove_scratch(std::move(*scratch)));
    }
    EXPECT_TRUE(scratch_folders(base()).empty());
    EXPECT_EQ(tarn_test::read_file(outside / "victim"), "keep");
    EXPECT_EQ(tarn_test::read_file(outside / "sub" / "deep"), "keep");
  }
}

}  // namespace
}  // namespace scratch_removal_test
