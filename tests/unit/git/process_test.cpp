// The host child-process module against real programs: output, input and
// exit status, start failures, the time-out's SIGTERM before SIGKILL, the
// short wait for pipes a background grandchild holds, a dropped run, and the
// bounded head and tail an unending output is cut to; start_child's set-up of
// its child, and that a start does not copy a large engine as a fork would.
#include "tarn-engine/src/runtime/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tarn-engine/src/runtime/child_guard.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace process_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tarn_engine::runtime::Keep;
using tarn_engine::runtime::KeptStream;
using tarn_engine::runtime::ProcessFault;
using tarn_engine::runtime::ProcessSpec;
using tarn_engine::runtime::release_group;
using tarn_engine::runtime::run_process;
using tarn_engine::runtime::start_child;

// As the engine's main does: a child that leaves early must fail the write, not end the process.
[[gnu::constructor]] void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

ProcessSpec sh(std::string script, std::optional<std::string> input = std::nullopt,
               std::chrono::nanoseconds timeout = 20s) {
  return {.program = "/bin/sh",
          .args = {"-c", std::move(script)},
          .env = {"PATH=/usr/bin:/bin"},
          .input = std::move(input),
          .timeout = timeout};
}

auto run(ProcessSpec spec) {
  asio::io_context io;
  return tarn_test::run_to_end(io, run_process(std::move(spec)));
}

bool gone_within(std::string_view marker, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!tarn_test::pids_with(marker).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Process, OutputInputAndStatus) {
  struct Case {
    std::string script;
    std::optional<std::string> input;
    std::string out, err;
    int exit_code;
  };
  const Case cases[] = {
      {"cat; echo e >&2; exit 3", "abc", "abc", "e\n", 3},
      {"cat; echo done", std::nullopt, "done\n", "", 0},  // the null device
      {"cat; echo done", "", "done\n", "", 0},            // a pipe closed at once
      {"head -c 3; exit 0", std::string(1 << 20, 'x'), "xxx", "", 0},
      {"kill -TERM $$", std::nullopt, "", "", -1},
  };
  for (const auto& c : cases) {
    auto r = run(sh(c.script, c.input));
    if (c.exit_code == 0 && c.input && c.input->size() > 3) {
      // head may leave before the input is written: either answer is git's case of an early exit.
      if (!r) {
        EXPECT_EQ(r.error().fault, ProcessFault::input) << c.script;
        continue;
      }
    }
    ASSERT_TRUE(r) << c.script << ": " << r.error().reason;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    if (c.exit_code < 0) {
      EXPECT_TRUE(WIFSIGNALED(r->status)) << c.script;
      EXPECT_FALSE(r->succeeded());
    } else {
      EXPECT_EQ(WEXITSTATUS(r->status), c.exit_code) << c.script;
      EXPECT_EQ(r->succeeded(), c.exit_code == 0) << c.script;
    }
  }
}

// The stream 0, 1, 2, ... as letters, so that any misplaced byte shows.
std::string letters(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(Process, AKeptStreamHoldsItsHeadAndTailAndCountsTheRest) {
  struct Case {
    Keep keep;
    std::size_t size;
    std::string want;  // with "#" for the line of dropped bytes
    std::uint64_t dropped;
  };
  const auto cut = [](std::uint64_t n) { return "\n… [" + std::to_string(n) + " bytes not shown] …\n"; };
  const std::string all = letters(40);
  const Case cases[] = {
      {{4, 3}, 0, "", 0},
      {{4, 3}, 3, all.substr(0, 3), 0},
      {{4, 3}, 4, all.substr(0, 4), 0},
      {{4, 3}, 5, all.substr(0, 5), 0},
      {{4, 3}, 7, all.substr(0, 7), 0},  // head and tail meet: nothing dropped
      {{4, 3}, 8, all.substr(0, 4) + cut(1) + all.substr(5, 3), 1},
      {{4, 3}, 13, all.substr(0, 4) + cut(6) + all.substr(10, 3), 6},
      {{4, 3}, 40, all.substr(0, 4) + cut(33) + all.substr(37, 3), 33},
      // Kept for reading: the head alone, and no line in it.
      {{4, 0}, 4, all.substr(0, 4), 0},
      {{4, 0}, 5, all.substr(0, 4), 1},
      {{4, 0}, 40, all.substr(0, 4), 36},
      {{0, 3}, 40, cut(37) + all.substr(37, 3), 37},
      {{}, 40, all, 0},  // unbounded, as before
  };
  for (const auto& c : cases)
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{64}}) {
      SCOPED_TRACE(::testing::Message()
                   << c.keep.head << "+" << c.keep.tail << " of " << c.size << " in chunks of " << chunk);
      KeptStream kept(c.keep);
      for (std::size_t at = 0; at < c.size; at += chunk)
        kept.append(std::string_view(all).substr(at, std::min(chunk, c.size - at)));
      EXPECT_EQ(kept.dropped(), c.dropped);
      EXPECT_EQ(kept.take(), c.want);
    }
}

TEST(Process, AnUnendingOutputCostsOnlyWhatIsKept) {
  // 64 MiB on each stream, of which a few bytes are kept.
  auto spec =
      sh("head -c 67108864 /dev/zero | tr '\\0' o; printf END; head -c 67108864 /dev/zero >&2; "
         "printf TAIL >&2");
  spec.keep_out = {.head = 5, .tail = 0};
  spec.keep_err = {.head = 2, .tail = 4};
  auto r = run(std::move(spec));
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->out, "ooooo");
  EXPECT_EQ(r->out_dropped, 67108864u + 3 - 5);
  EXPECT_EQ(r->err, std::string(2, '\0') + "\n… [67108862 bytes not shown] …\nTAIL");
  EXPECT_EQ(r->err_dropped, 67108862u);
  EXPECT_TRUE(r->succeeded());
}

TEST(Process, AProgramThatCannotStartNamesTheReason) {
  auto r = run({.program = "/nonexistent/program", .env = {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, ProcessFault::start);
  EXPECT_EQ(r.error().reason, "No such file or directory");
}

// A start that fails in the child (before or at exec) is told as the
// system's text by run_process and as the errno by start_child.
TEST(Process, AStartThatFailsInTheChildIsReportedWithItsReason) {
  struct Case {
    const char* name;
    fs::path program;
    std::optional<fs::path> cwd;
  } const cases[] = {
      {"missing program", "/nonexistent/program", std::nullopt},
      {"missing folder", "/bin/true", fs::path("/nonexistent/folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({.program = c.program, .env = {}, .cwd = c.cwd});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, ProcessFault::start);
    EXPECT_EQ(r.error().reason, "No such file or directory");
    auto started = start_child({.program = c.program, .cwd = c.cwd});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), ENOENT);
  }
}

// start_child's child: the descriptors, environment and folder it was given,
// a group of its own, and no signal ignored or blocked (the engine ignores
// SIGPIPE; a signal mask set around the start must not leak into it).
TEST(Process, AStartedChildGetsItsSetUp) {
  tarn_test::TempDir tmp("tarn-process-start");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto started = start_child({.program = "/bin/sh",
                              .args = {"-c",
                                       "echo \"$X\"; pwd; cut -d' ' -f5 /proc/$$/stat; "
                                       // Read by the shell itself: a shell blocks every signal while
                                       // it forks, so a child reading its mask could see that.
                                       "while IFS= read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) "
                                       "printf '%s\\n' \"$l\";; esac; done < /proc/$$/status; echo err >&2"},
                              .env = {"PATH=/usr/bin:/bin", "X=given"},
                              .cwd = tmp.path(),
                              .out = out[1],
                              .err = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(started) << std::strerror(started.error());
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  release_group(*started);
  int status = 0;
  ASSERT_EQ(::waitpid(*started, &status, 0), *started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "given\n" + fs::canonical(tmp.path()).string() + "\n" + std::to_string(*started) +
                      "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nerr\n");
}

// The least of `n` measures of `f`.
template <class F>
std::chrono::nanoseconds least_of(int n, F f) {
  auto least = std::chrono::nanoseconds::max();
  for (int i = 0; i < n; ++i) {
    const auto began = std::chrono::steady_clock::now();
    f();
    least = std::min(least, std::chrono::nanoseconds(std::chrono::steady_clock::now() - began));
  }
  return least;
}

// A child is started without copying the engine's page tables: with a
// gigabyte touched (in small pages, as much of an engine is), a fork costs
// tens of milliseconds here, a start a fraction of one. The least of a few
// tries is compared, which a busy machine disturbs little.
TEST(Process, AStartDoesNotCopyALargeEngine) {
  constexpr std::size_t SIZE = std::size_t{1} << 30;
  void* big = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  ::madvise(big, SIZE, MADV_NOHUGEPAGE);
  std::memset(big, 1, SIZE);
  const auto fork_takes = least_of(5, [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    ::waitpid(pid, nullptr, 0);
  });
  const auto start_takes = least_of(5, [] {
    auto started = start_child({.program = "/bin/true"});
    ASSERT_TRUE(started);
    release_group(*started);
    ::waitpid(*started, nullptr, 0);
  });
  ::munmap(big, SIZE);
  if (fork_takes < 5ms) GTEST_SKIP() << "a fork here is too quick to tell the two apart";
  EXPECT_LT(start_takes * 4, fork_takes)
      << "fork " << fork_takes.count() << " ns, start " << start_takes.count() << " ns";
}

TEST(Process, TheTimeOutStopsTheWholeGroupTermFirst) {
  tarn_test::TempDir tmp("tarn-process-timeout");
  const fs::path mark = tmp / "term";
  const auto began = std::chrono::steady_clock::now();
  auto r = run(sh("trap 'echo term > " + mark.string() +
                      "; exit 0' TERM; sh -c 'sleep 30; :' tarn-timeout-grandchild & wait",
                  std::nullopt, 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, ProcessFault::timeout);
  // SIGTERM reached the child (its trap ran) and the call waited for it.
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  EXPECT_TRUE(gone_within("tarn-timeout-grandchild", 3s));
}

TEST(Process, PipesHeldByABackgroundGrandchildAreReadOneSecondMore) {
  const auto began = std::chrono::steady_clock::now();
  auto r = run(sh("sh -c 'sleep 30; :' tarn-linger-grandchild & echo done"));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->succeeded());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  for (int pid : tarn_test::pids_with("tarn-linger-grandchild")) ::kill(pid, SIGKILL);
}

TEST(Process, ADroppedRunStopsItsChild) {
  asio::io_context io;
  auto race = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    auto r = co_await (run_process(sh("exec sh -c 'sleep 30; :' tarn-dropped-child")) ||
                       t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(tarn_test::run_to_end(io, race()), 1);
  EXPECT_TRUE(gone_within("tarn-dropped-child", 5s));
}

}  // namespace
}  // namespace process_test
