/*
 * Covers crash reports from the wording of the text to the death of a process. The first tests
 * call the report functions directly and check the text, the panic descriptions, the folder and
 * the pruning. The last two let a child process die of SIGSEGV after install_panic_hook, then read
 * in the parent the single report it left. Folders on disk come from TempDir, so each such test
 * starts from an empty one.
 */
#include "tarn-desktop-core/src/crash_reports.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace tarn_desktop_core::crash_reports;

namespace crash_reports_test {
namespace {

// Owns a directory for one test. mkdtemp rewrites the X's in place, so the template must be a
// writable array and not a string literal.
struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/tarn-crash-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Subdirectories are listed as well as files. A missing directory makes the iterator throw, so
// callers need the folder to exist.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(CrashReports, TextFollowsTheTemplate) {
  tarn_engine::PanicInfo info{.message = "boom\nsecond line",
                              .location = "a.cpp:1:2",
                              .thread = "smoke-panic",
                              .backtrace = "   0: f\n   1: g"};
  EXPECT_EQ(report_text(1700000000123, info),
            "tarn-core 0.4.0 panicked\nat_unix_ms: 1700000000123\nthread: smoke-panic\nlocation: a.cpp:1:2\n"
            "message: boom\nsecond line\n\nbacktrace:\n   0: f\n   1: g\n");
}

TEST(CrashReports, PanicDescriptionOfEachPayload) {
  // The location has to name this source file, where the Panic is built. The int further down
  // carries neither text nor place, so both fall back to fixed words.
  auto panic = tarn_engine::describe_panic(std::make_exception_ptr(tarn_engine::Panic("bad state")));
  EXPECT_EQ(panic.message, "bad state");
  EXPECT_TRUE(panic.location.find("crash_reports_test.cpp:") != std::string::npos) << panic.location;
  EXPECT_EQ(panic.thread, "main");
  EXPECT_FALSE(panic.backtrace.empty());

  auto other = tarn_engine::describe_panic(std::make_exception_ptr(42));
  EXPECT_EQ(other.message, "a panic without a message");
  EXPECT_EQ(other.location, "unknown");
}

TEST(CrashReports, WriteCreatesTheFolderAndPruneKeepsTheNewestTwenty) {
  TempDir tmp;
  fs::path folder = tmp.path / "data" / "crash-reports";
  auto first = write_report(folder, "one");
  ASSERT_TRUE(first) << first.error().message();
  std::string name = first->filename().string();
  EXPECT_TRUE(name.starts_with("core-panic-") && name.ends_with("-" + std::to_string(::getpid()) + ".txt"))
      << name;
  std::ifstream in(*first);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");

  // Clears the first report so that the loop below starts the count from zero.
  fs::remove(*first);
  // Makes twenty names, from 1000000000010 to 1000000000029. All numbers have 13 digits, so
  // sorting by name is also sorting by number.
  for (int i = 10; i < 30; ++i) touch(folder / ("core-panic-10000000000" + std::to_string(i) + "-1.txt"));
  // Not reports: never removed, never counted.
  touch(folder / "notes.txt");
  touch(folder / "core-panic-1.log");
  fs::create_directory(folder / "core-panic-0-dir.txt.d");
  auto written = write_report(folder, "new");
  ASSERT_TRUE(written);
  auto left = names(folder);
  // The new report is the twenty-first, so one old one goes and twenty stay. The 3 are notes.txt,
  // the .log file and the directory.
  EXPECT_EQ(left.size(), 20u + 3u);
  EXPECT_FALSE(left.contains("core-panic-1000000000010-1.txt"));  // the smallest name went
  EXPECT_TRUE(left.contains("core-panic-1000000000011-1.txt"));
  EXPECT_TRUE(left.contains(written->filename().string()));
  EXPECT_TRUE(left.contains("notes.txt"));
  EXPECT_TRUE(left.contains("core-panic-1.log"));
}

TEST(CrashReports, FolderThatIsAFileFails) {
  TempDir tmp;
  // A plain file takes the folder's name, so the folder cannot be made; the failure comes back as
  // a result, not an exception.
  touch(tmp.path / "crash-reports");
  auto r = write_report(tmp.path / "crash-reports", "x");
  EXPECT_FALSE(r);
}

TEST(CrashReports, FatalSignalLeavesAReportAndEndsTheProcess) {
  TempDir tmp;
  fs::path folder = tmp.path / "crash-reports";
  // The child ends by a signal or _exit, neither of which runs destructors, so the parent alone
  // removes the temporary folder.
  pid_t pid = ::fork();
  if (pid == 0) {
    install_panic_hook(folder);
    ::raise(SIGSEGV);
    ::_exit(0);  // not reached: the default action ends the process
  }
  int status = 0;
  // Waiting first means the report is finished before it is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto left = names(folder);
  ASSERT_EQ(left.size(), 1u);
  std::ifstream in(folder / *left.begin());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("tarn-core 0.4.0 panicked\nat_unix_ms: ")) << text;
  EXPECT_NE(text.find("\nthread: main\nlocation: unknown\nmessage: fatal signal SIGSEGV\n\nbacktrace:\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(left.begin()->ends_with("-" + std::to_string(pid) + ".txt")) << *left.begin();
}

namespace {

// Volatile, so the compiler cannot take the value as known and treat the recursion as endless.
volatile bool g_deeper = true;

// Recurses until the thread's stack is gone.
[[gnu::noinline]] int exhaust_stack(int depth) {
  // At 4 KiB or more a call, an 8 MiB stack lasts fewer than 2048 calls.
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (!g_deeper) return frame[0];
  // Adding after the call keeps this from becoming a tail call, which would reuse one frame.
  return exhaust_stack(depth + 1) + frame[0];
}

}  // namespace

TEST(CrashReportsDeathTest, StackOverflowOnABlockingPoolThreadLeavesAReport) {
  // A fresh process (the pool's threads do not survive a fork); it finds the
  // report folder in the environment, as the re-run test body does not share ours.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<TempDir> tmp;
  const char* inherited = std::getenv("TARN_TEST_CRASH_FOLDER");
  // Only the outer run makes and removes a folder; the re-run process works in the inherited one.
  if (inherited == nullptr) tmp.emplace();
  const fs::path folder = inherited != nullptr ? fs::path(inherited) : tmp->path / "crash-reports";
  ::setenv("TARN_TEST_CRASH_FOLDER", folder.c_str(), 1);
  EXPECT_EXIT(
      {
        install_panic_hook(folder);
        // The overflow happens on a pool thread, whose own alternate stack is
        // what lets the handler run at all.
        boost::asio::io_context io;
        auto job = [] { return exhaust_stack(0); };
        boost::asio::co_spawn(io, tarn_engine::runtime::run_blocking(std::move(job)), boost::asio::detached);
        io.run();
      },
      testing::KilledBySignal(SIGSEGV), "");
  ::unsetenv("TARN_TEST_CRASH_FOLDER");
  // The folder may not exist if no report was written; checking first gives the message below
  // instead of an exception.
  const auto left = fs::exists(folder) ? names(folder) : std::set<std::string>{};
  ASSERT_EQ(left.size(), 1u) << "no crash report was written";
  std::ifstream in(folder / *left.begin());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\nmessage: fatal signal SIGSEGV\n"), std::string::npos) << text;
}
}  // namespace crash_reports_test
