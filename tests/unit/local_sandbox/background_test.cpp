// Background processes of the local runtime: ids, the per-task limit with
// overlapping starts, reads of new output, ends with and without an exit
// code, stops, a task closed with its processes, and a dev server met by the
// task's own commands only.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tarn-engine/src/platform/sandbox_orphans.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/run_async.hpp"
#include "tests/unit/local_sandbox/sandbox_fixture.hpp"

namespace background_test {
namespace {

namespace fs = std::filesystem;
using tarn_engine::permissions::SandboxPolicy;
using tarn_engine::sandbox::macos::ProcRead;
using tarn_engine::sandbox::macos::Scratch;

class Background : public tarn_test::SandboxTest {
 protected:
  std::expected<std::string, std::string> start(
      const std::string& task, const std::string& command,
      std::shared_ptr<const tarn_engine::platform::NetNamespace> ns = nullptr, SandboxPolicy policy = {}) {
    auto scratch = Scratch::create(data_ / "macos-sandbox");
    EXPECT_TRUE(scratch.has_value());
    return tarn_test::run_async(io_,
                                runtime_.start_process(task, work(), command, policy, std::move(*scratch),
                                                       std::nullopt, std::move(ns), 8),
                                std::chrono::seconds(60));
  }
  std::optional<ProcRead> read(const std::string& task, const std::string& id, std::uint32_t wait) {
    return tarn_test::run_async(io_, runtime_.read_process(task, id, wait), std::chrono::seconds(90));
  }
  // Lets the processes' own tasks take what their pipes hold.
  void pump() {
    io_.restart();
    io_.poll();
  }
  // A command to its end beside running processes (whose tasks keep the context busy).
  tarn_test::SandboxRun command(const std::string& text,
                                std::shared_ptr<const tarn_engine::platform::NetNamespace> ns) {
    auto scratch = Scratch::create(data_ / "macos-sandbox");
    EXPECT_TRUE(scratch.has_value());
    return tarn_test::SandboxRun{tarn_test::run_async(
        io_, runtime_.run(work(), text, SandboxPolicy{}, *scratch, std::nullopt, 30'000, {}, std::move(ns)),
        std::chrono::seconds(60))};
  }
  std::size_t scratch_folders() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(data_ / "macos-sandbox"))
      n += e.path().filename().string().starts_with("macsb-");
    return n;
  }
};

TEST_F(Background, EndsAreReadWithTheirCodesAndIdsAreNotReused) {
  struct Case {
    std::string command;
    std::optional<int> code;
    std::string output;
  } cases[] = {
      {"echo one; echo two >&2; exit 4", 4, "one\ntwo\n"},
      // The sandbox reports the shell's own signal death as 128 + n; the engine's kill reads as no code.
      {"kill -9 $$", 137, ""},
      {"printf 'no newline'", 0, "no newline"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto id = start("t1", c.command);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, fmt::format("p{}", ++n));
    auto r = read("t1", *id, 30);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->text, c.output);
    EXPECT_EQ(r->command, c.command);
    // Read as ended, it is gone.
    EXPECT_FALSE(runtime_.has_process("t1", *id));
    EXPECT_FALSE(read("t1", *id, 0));
  }
  tarn_engine::sandbox::macos::wait_scratch_removals();
  EXPECT_EQ(scratch_folders(), 0u);
}

// The git folder's placeholders are shared: the sandbox that made them
// ending first leaves the other its cover, and the last to end takes them
// away.
TEST_F(Background, APlaceholderStaysWhileAnotherSandboxStandsOnIt) {
  const std::string attempt = "mkdir .git 2>/dev/null && echo made || echo refused";
  std::vector<std::string> ids;
  for (const char* fifo : {"first", "second"}) {
    ASSERT_EQ(::mkfifo((work() / fifo).c_str(), 0666), 0);
    auto id = start("t1", fmt::format("read x < {}; {}", fifo, attempt));
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(fs::is_directory(work() / ".git"));
    { std::ofstream(work() / (i == 0 ? "first" : "second")) << "go\n"; }
    auto r = read("t1", ids[i], 30);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->text, "refused\n") << i;
  }
  for (const auto& e : fs::directory_iterator(work())) {
    std::string name = e.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(name, ".git") << "left behind: " << e.path();
  }
}

TEST_F(Background, NewOutputIsReadOnceInOrder) {
  fs::create_directories(work());
  ASSERT_EQ(::mkfifo((work() / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((work() / "fifo2").c_str(), 0666), 0);
  auto id = start("t1", "echo a; echo b; read x < fifo; echo c; read y < fifo2");
  ASSERT_TRUE(id) << id.error();
  std::string seen;
  for (int i = 0; i < 100 && seen != "a\nb\n"; ++i) {
    pump();
    auto r = read("t1", *id, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->exited);
    seen += r->text;
    if (seen != "a\nb\n") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, "a\nb\n");
  EXPECT_EQ(read("t1", *id, 0)->text, "");
  { std::ofstream(work() / "fifo") << "go\n"; }
  std::string more;
  for (int i = 0; i < 100 && more.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pump();
    more = read("t1", *id, 0)->text;
  }
  EXPECT_EQ(more, "c\n");
  { std::ofstream(work() / "fifo2") << "go\n"; }
  auto last = read("t1", *id, 30);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->exited);
  EXPECT_EQ(last->exit_code, 0);
  EXPECT_EQ(last->text, "");
}

// Output cut from the buffer (past 16 MiB) before a read is marked as lost;
// what came before it was read in full.
TEST_F(Background, OutputCutBeforeItWasReadIsMarkedLost) {
  fs::create_directories(work());
  ASSERT_EQ(::mkfifo((work() / "fifo").c_str(), 0666), 0);
  auto id = start("t1", "echo first; read x < fifo; head -c 17000000 /dev/zero | tr '\\0' x; echo; echo end");
  ASSERT_TRUE(id) << id.error();
  std::string first;
  for (int i = 0; i < 100 && first.empty(); ++i) {
    pump();
    auto r = read("t1", *id, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->lost);
    first += r->text;
    if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(first, "first\n");
  { std::ofstream(work() / "fifo") << "go\n"; }
  auto last = read("t1", *id, 60);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->exited);
  EXPECT_TRUE(last->lost);
  EXPECT_TRUE(last->text.ends_with("xxx\nend\n"));
  EXPECT_LT(last->text.size(), std::size_t{17000000});
}

TEST_F(Background, TheLimitHoldsPerTaskAndAStopKeepsTheProcessUntilRead) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto id = start("t1", "sleep 600");
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  auto ninth = start("t1", "sleep 600");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "at most 8 background processes; stop one first");
  // Another task has its own limit.
  auto other = start("t2", "sleep 600");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, "p1");

  EXPECT_TRUE(runtime_.stop_process("t1", "p3"));
  EXPECT_TRUE(runtime_.has_process("t1", "p3"));
  EXPECT_FALSE(runtime_.stop_process("t1", "p99"));
  EXPECT_FALSE(start("t1", "sleep 600"));
  auto stopped = read("t1", "p3", 30);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->exited);
  EXPECT_EQ(stopped->exit_code, std::nullopt);
  // After one was read as ended, a start succeeds, with a number never used before.
  auto again = start("t1", "sleep 600");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "p9");
  EXPECT_TRUE(runtime_.any_process());
  EXPECT_TRUE(runtime_.has_processes("t2"));
  runtime_.close_task("t1");
  runtime_.close_task("t2");
  EXPECT_FALSE(runtime_.any_process());
}

TEST_F(Background, ClosingATaskKillsEverythingItsProcessesStarted) {
  const std::string marker = fmt::format("4242{}", ::getpid());
  // A descendant that left the process group dies too: the sandbox's process namespace goes with it.
  auto id = start("t1", fmt::format("setsid sleep {0} & sleep {0}", marker));
  ASSERT_TRUE(id) << id.error();
  // The sleeps themselves: the shell and bwrap hold the text in one argument,
  // and setsid, on its way to becoming the sleep, holds it after its own name.
  const std::string sleeper = std::string("sleep") + '\0' + marker + '\0';
  auto count = [&] {
    int n = 0;
    for (int pid : tarn_test::pids_with(sleeper))
      n += tarn_engine::platform::process_cmdline(pid).starts_with(sleeper);
    return n;
  };
  // Both start within seconds, but bwrap and the shell can take far longer on
  // two loaded cores: wait for them, not for a fixed time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(count(), 2);
  runtime_.close_task("t1");
  EXPECT_FALSE(runtime_.has_process("t1", *id));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count() > 0 && std::chrono::steady_clock::now() < deadline) {
    io_.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count(), 0);
}

TEST_F(Background, ADevServerIsMetOnlyFromItsOwnTasksNamespace) {
  auto mine = tarn_engine::platform::NetNamespace::create();
  auto theirs = tarn_engine::platform::NetNamespace::create();
  ASSERT_TRUE(mine && theirs);
  std::shared_ptr<const tarn_engine::platform::NetNamespace> ns = *mine, other = *theirs;
  tarn_test::write_file(work() / "index.html", "served\n");
  auto server = start("t1", "exec python3 -m http.server 8765 --bind 127.0.0.1", ns);
  ASSERT_TRUE(server) << server.error();
  const std::string client =
      "for i in $(seq 100); do curl -s --max-time 2 http://127.0.0.1:8765/index.html && exit 0; sleep 0.1; "
      "done; exit 7";
  auto met = command(client, ns);
  EXPECT_EQ(met.code(), 0) << met.out();
  EXPECT_EQ(met.out(), "served\n");
  auto apart = command("curl -s --max-time 2 http://127.0.0.1:8765/index.html", other);
  EXPECT_NE(apart.code(), 0) << apart.out();
  runtime_.close_task("t1");
}

}  // namespace
}  // namespace background_test
