// The blocking pool under the ways the engine uses it: every thread busy at
// once, jobs that wait for jobs they post, a caller cancelled while its job
// still waits in the queue, a context shut down with a job in flight, and
// threads that go back to sleep once the work stops.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/runtime/runtime.hpp"

namespace asio = boost::asio;
using tarn_engine::runtime::blocking_pool;
using tarn_engine::runtime::run_blocking;

namespace {

constexpr int THREADS = 16;

// Returns once every pool thread is free: one job per thread that each wait
// until all have started, so none can start while a thread still runs
// something else.
void drain_pool() {
  auto all = std::make_shared<std::latch>(THREADS + 1);
  for (int i = 0; i < THREADS; ++i) asio::post(blocking_pool(), [all] { all->arrive_and_wait(); });
  all->arrive_and_wait();
}

// Holds every pool thread until release() (or the end of the test).
struct Occupied {
  Occupied() {
    for (int i = 0; i < THREADS; ++i) {
      asio::post(blocking_pool(), [started = started, go = go_future] {
        started->count_down();
        go.wait();
      });
    }
    started->wait();
  }
  ~Occupied() { release(); }
  void release() {
    if (!released) go.set_value();
    released = true;
  }
  std::shared_ptr<std::latch> started = std::make_shared<std::latch>(THREADS);
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  bool released = false;
};

// The states of this process's threads other than the calling one.
std::vector<char> other_thread_states() {
  std::vector<char> states;
  const std::string self = std::to_string(gettid());
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return states;
  while (auto* e = readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) states.push_back(line[close + 2]);
  }
  closedir(dir);
  return states;
}

}  // namespace

// Every thread can be in a job at once, however the jobs arrive: each round
// posts THREADS jobs that only end when all of them have started.
TEST(BlockingPool, RunsAllItsThreadsAtOnce) {
  for (int round = 0; round < 20; ++round) {
    auto all = std::make_shared<std::latch>(THREADS);
    auto done = std::make_shared<std::latch>(THREADS);
    for (int i = 0; i < THREADS; ++i) {
      asio::post(blocking_pool(), [all, done] {
        all->arrive_and_wait();
        done->count_down();
      });
      // Some jobs arrive while the first ones are already being taken.
      if (i % 5 == 0) std::this_thread::yield();
    }
    done->wait();
  }
}

// A job that posts another and waits for it: each link of the chain holds
// its thread, so the pool must wake a new thread for every link.
TEST(BlockingPool, AJobThatWaitsForAJobItPosted) {
  struct Chain {
    std::atomic<int> links{0};
    std::promise<void> end;
  };
  auto chain = std::make_shared<Chain>();
  struct Link {
    static void run(std::shared_ptr<Chain> chain, int left) {
      ++chain->links;
      if (left == 0) {
        chain->end.set_value();
        return;
      }
      std::promise<void> next_done;
      auto waited = next_done.get_future();
      asio::post(blocking_pool(), [chain, left, next_done = std::move(next_done)]() mutable {
        run(chain, left - 1);
        next_done.set_value();
      });
      waited.wait();
    }
  };
  auto end = chain->end.get_future();
  asio::post(blocking_pool(), [chain] { Link::run(chain, THREADS - 1); });
  end.wait();
  EXPECT_EQ(chain->links, THREADS);
  drain_pool();
}

// Many callers at once, each with its own results back in order.
TEST(BlockingPool, ManyCallersEachGetTheirOwnResults) {
  asio::io_context io;
  constexpr int CALLERS = 64, JOBS = 20;
  std::vector<long> sums(CALLERS, 0);
  int finished = 0;
  for (int c = 0; c < CALLERS; ++c) {
    asio::co_spawn(
        io,
        [&, c]() -> asio::awaitable<void> {
          for (int j = 0; j < JOBS; ++j) {
            auto job = [](int c, int j) { return static_cast<long>(c) * 1000 + j; };
            sums[c] += co_await run_blocking(job, c, j);
          }
          ++finished;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(finished, CALLERS);
  for (int c = 0; c < CALLERS; ++c) EXPECT_EQ(sums[c], c * 1000L * JOBS + JOBS * (JOBS - 1) / 2) << c;
}

// A caller cancelled while its job still waits for a thread stops waiting at
// once; the job later runs to its end all the same, and its result resumes
// nothing.
TEST(BlockingPool, CancelledWhileQueuedTheJobStillRunsUnobserved) {
  asio::io_context io;
  auto ran = std::make_shared<std::promise<void>>();
  auto ran_future = ran->get_future();
  std::exception_ptr outcome;
  int endings = 0;
  bool resumed = false;
  asio::cancellation_signal signal;
  {
    Occupied busy;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto job = [](const std::shared_ptr<std::promise<void>>& ran) {
            ran->set_value();
            return 1;
          };
          co_await run_blocking(job, ran);
          resumed = true;
        },
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
          outcome = e;
          ++endings;
        }));
    io.poll();  // the job is queued behind the busy threads
    signal.emit(asio::cancellation_type::terminal);
    while (endings == 0) io.run_one();
    EXPECT_EQ(ran_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  ran_future.wait();
  drain_pool();  // its completion has been posted by now
  io.restart();
  io.poll();
  EXPECT_EQ(endings, 1);
  EXPECT_FALSE(resumed);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// A context shut down while its caller's job runs: the job ends, and its
// completion neither resumes nor destroys the caller (the context is gone).
TEST(BlockingPool, AContextShutDownWithAJobInFlight) {
  auto io = std::make_unique<asio::io_context>();
  auto started = std::make_shared<std::latch>(1);
  std::promise<void> go;
  auto go_future = go.get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_future = ended->get_future();
  bool resumed = false;
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        auto job = [](const std::shared_ptr<std::latch>& started, const std::shared_future<void>& go,
                      const std::shared_ptr<std::promise<void>>& ended) {
          started->count_down();
          go.wait();
          ended->set_value();
          return 1;
        };
        co_await run_blocking(job, started, go_future, ended);
        resumed = true;
      },
      asio::detached);
  io->poll();
  started->wait();
  io.reset();
  go.set_value();
  ended_future.wait();
  drain_pool();
  EXPECT_FALSE(resumed);
}

// Once the work stops, every pool thread sleeps: none keeps a CPU watching
// for work that does not come.
TEST(BlockingPool, ThreadsSleepOnceTheWorkStops) {
  asio::io_context io;
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto job = [](int i) { return i; };
          (void)co_await run_blocking(job, i);
        }
      },
      asio::detached);
  io.run();
  drain_pool();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<char> states;
  for (;;) {
    states = other_thread_states();
    bool all_asleep = !states.empty();
    for (char s : states) all_asleep = all_asleep && s == 'S';
    if (all_asleep || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(states.size(), static_cast<std::size_t>(THREADS));
  for (char s : states) EXPECT_EQ(s, 'S');
}
