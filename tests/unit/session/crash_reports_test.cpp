#include "tarn-desktop-core/src/crash_reports.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tarn-engine/src/runtime/panic.hpp"

namespace fs = std::filesystem;
using namespace tarn_desktop_core::crash_reports;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/tarn-crash-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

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

  fs::remove(*first);
  for (int i = 10; i < 30; ++i) touch(folder / ("core-panic-10000000000" + std::to_string(i) + "-1.txt"));
  // Not reports: never removed, never counted.
  touch(folder / "notes.txt");
  touch(folder / "core-panic-1.log");
  fs::create_directory(folder / "core-panic-0-dir.txt.d");
  auto written = write_report(folder, "new");
  ASSERT_TRUE(written);
  auto left = names(folder);
  EXPECT_EQ(left.size(), 20u + 3u);
  EXPECT_FALSE(left.contains("core-panic-1000000000010-1.txt"));  // the smallest name went
  EXPECT_TRUE(left.contains("core-panic-1000000000011-1.txt"));
  EXPECT_TRUE(left.contains(written->filename().string()));
  EXPECT_TRUE(left.contains("notes.txt"));
  EXPECT_TRUE(left.contains("core-panic-1.log"));
}

TEST(CrashReports, FolderThatIsAFileFails) {
  TempDir tmp;
  touch(tmp.path / "crash-reports");
  auto r = write_report(tmp.path / "crash-reports", "x");
  EXPECT_FALSE(r);
}

TEST(CrashReports, FatalSignalLeavesAReportAndEndsTheProcess) {
  TempDir tmp;
  fs::path folder = tmp.path / "crash-reports";
  pid_t pid = ::fork();
  if (pid == 0) {
    install_panic_hook(folder);
    ::raise(SIGSEGV);
    ::_exit(0);  // not reached: the default action ends the process
  }
  int status = 0;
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
