// The command runner: the confined command line and its environment, the
// output cap, and the ends of a command (exit, time-out, cancel) with what it
// left behind, a descendant in a session of its own included.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "tests/unit/local_sandbox/sandbox_fixture.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
namespace macos = tarn_engine::sandbox::macos;
using tarn_engine::permissions::NoNetwork;
using tarn_engine::permissions::SandboxPolicy;

std::vector<std::string> env_names(const macos::Command& c) {
  std::vector<std::string> names;
  for (const auto& e : c.env) names.push_back(e.substr(0, e.find('=')));
  return names;
}

std::string env_value(const macos::Command& c, const std::string& name) {
  for (const auto& e : c.env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "<unset>";
}

class Runner : public tarn_test::SandboxTest {};

TEST_F(Runner, BuildsTheEnvironmentInItsOrder) {
  auto scratch = macos::Scratch::create(data_ / "macos-sandbox");
  ASSERT_TRUE(scratch);
  EXPECT_TRUE(scratch->root.filename().string().starts_with("macsb-"));
  EXPECT_EQ(scratch->root.filename().string().size(), 6u + 16u);
  macos::HostEnv env{.shell = std::nullopt,
                     .path = "/usr/bin::/opt/x:/bin:/opt/x:/usr/local/bin",
                     .home = "/h",
                     .lang = "C.UTF-8",
                     .lc_all = std::nullopt,
                     .user = "me",
                     .logname = std::nullopt};
  auto plain = macos::build_command(work(), "echo hi", {}, *scratch, std::nullopt, std::nullopt, env).value();
  EXPECT_EQ(env_names(plain),
            (std::vector<std::string>{"PATH", "TMPDIR", "TMP", "TEMP", "npm_config_cache", "PIP_CACHE_DIR",
                                      "CARGO_HOME", "GIT_TERMINAL_PROMPT", "HOME", "LANG", "USER"}));
  EXPECT_EQ(env_value(plain, "PATH"),
            "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/h/.cargo/bin:/h/.local/bin:/usr/bin:/bin:/"
            "usr/sbin:"
            "/sbin:/opt/x");
  EXPECT_EQ(env_value(plain, "TMPDIR"), scratch->tmp.string());
  EXPECT_EQ(env_value(plain, "CARGO_HOME"), scratch->cache.string() + "/cargo");

  auto proxied = macos::build_command(work(), "echo hi", {}, *scratch, macos::ProxyAddress{4321, "ab12"},
                                      std::nullopt, env)
                     .value();
  auto names = env_names(proxied);
  EXPECT_EQ(std::vector<std::string>(names.end() - 8, names.end()),
            (std::vector<std::string>{"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                      "npm_config_proxy", "npm_config_https_proxy", "NO_PROXY", "no_proxy"}));
  EXPECT_EQ(env_value(proxied, "http_proxy"), "http://tarn:ab12@127.0.0.1:4321");
  EXPECT_EQ(env_value(proxied, "no_proxy"), "localhost,127.0.0.1,::1");
}

TEST_F(Runner, ChoosesTheShell) {
  auto scratch = macos::Scratch::create(data_ / "macos-sandbox");
  ASSERT_TRUE(scratch);
  auto tail = [&](macos::HostEnv env) {
    auto c = macos::build_command(work(), "true", {}, *scratch, std::nullopt, std::nullopt, env).value();
    auto dash = std::find(c.sandbox_exec_args.begin(), c.sandbox_exec_args.end(), "--");
    return std::vector<std::string>(dash + 1, c.sandbox_exec_args.end());
  };
  EXPECT_EQ(tail({.shell = "/usr/bin/zsh"}),
            (std::vector<std::string>{"/usr/bin/zsh", "+o", "bgnice", "-lc", "true"}));
  EXPECT_EQ(tail({.shell = "/usr/bin/dash"}), (std::vector<std::string>{"/usr/bin/dash", "-lc", "true"}));
  EXPECT_EQ(tail({.shell = "/no/such/shell", .zsh = "/no/zsh"}),
            (std::vector<std::string>{"/bin/sh", "-lc", "true"}));
  EXPECT_EQ(tail({.shell = std::nullopt, .zsh = "/usr/bin/zsh"}),
            (std::vector<std::string>{"/usr/bin/zsh", "+o", "bgnice", "-lc", "true"}));
}

TEST_F(Runner, RunsUnderZshAndDashWithTheScrubbedEnvironment) {
  for (const char* shell : {"/usr/bin/zsh", "/usr/bin/dash"}) {
    SCOPED_TRACE(shell);
    setenv("SHELL", shell, 1);
    setenv("TARN_SECRET_FOR_TEST", "leak", 1);
    auto r = run("echo \"$TARN_SECRET_FOR_TEST|$GIT_TERMINAL_PROMPT|$PWD\"; (sleep 0.1; echo bg) & wait");
    unsetenv("TARN_SECRET_FOR_TEST");
    setenv("SHELL", "/usr/bin/dash", 1);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out(), "|0|" + fs::canonical(work()).string() + "\nbg\n");
  }
}

TEST_F(Runner, ExitCodesAndSignalDeaths) {
  EXPECT_EQ(run("exit 3").code(), 3);
  // A signal inside the sandbox reads as the shell would report it.
  EXPECT_EQ(run("kill -TERM $$").code(), 128 + SIGTERM);
}

TEST_F(Runner, KeepsTheNewestEightMebibytes) {
  auto exact = run("head -c 8388608 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(exact.result);
  EXPECT_EQ(exact.result->output.size(), macos::OUTPUT_LIMIT);
  EXPECT_FALSE(exact.result->output_truncated);
  auto more = run("head -c 8388608 /dev/zero | tr '\\0' a; printf z");
  ASSERT_TRUE(more.result);
  EXPECT_EQ(more.result->output.size(), macos::OUTPUT_LIMIT);
  EXPECT_TRUE(more.result->output_truncated);
  EXPECT_EQ(more.result->output.back(), 'z');
  EXPECT_EQ(more.result->output.front(), 'a');

  // The buffer itself is cut only past 16 MiB.
  macos::OutputBuffer b;
  std::vector<std::uint8_t> chunk(macos::BUFFER_CUT, 'x');
  macos::append(b, chunk.data(), chunk.size());
  EXPECT_FALSE(b.truncated);
  std::uint8_t y = 'y';
  macos::append(b, &y, 1);
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.kept, macos::OUTPUT_LIMIT);
  std::string kept;
  b.copy_newest(b.kept, kept);
  EXPECT_EQ(kept, std::string(macos::OUTPUT_LIMIT - 1, 'x') + "y");
}

// What is kept is the newest output in its order wherever the ring wraps:
// appends of sizes that do not divide it, one longer than the ring, and the
// cut back to 8 MiB while a reader's window is open.
TEST(OutputBuffer, KeepsTheNewestBytesInOrderAcrossWraps) {
  std::string written;
  macos::OutputBuffer b;
  auto add = [&](std::size_t n, std::uint32_t seed) {
    std::string chunk(n, '\0');
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>('a' + (seed * 31 + i * 7) % 26);
    macos::append(b, reinterpret_cast<const std::uint8_t*>(chunk.data()), n);
    written += chunk;
  };
  auto newest = [&](std::size_t n) {
    std::string out;
    b.copy_newest(n, out);
    return out;
  };
  std::uint32_t seed = 0;
  // Up to the cut, exactly, then past it: 8 MiB kept, growing again towards 16.
  while (b.total + 999'983 <= macos::BUFFER_CUT) add(999'983, ++seed);
  add(macos::BUFFER_CUT - b.total, ++seed);
  EXPECT_FALSE(b.truncated);
  EXPECT_EQ(b.kept, written.size());
  EXPECT_EQ(newest(b.kept), written);
  add(5000, ++seed);
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.kept, macos::OUTPUT_LIMIT);
  for (int i = 0; i < 9; ++i) {
    add(777'777 + static_cast<std::size_t>(i), ++seed);
    ASSERT_EQ(newest(b.kept), written.substr(written.size() - b.kept)) << "after append " << i;
    ASSERT_EQ(newest(10), written.substr(written.size() - 10));
  }
  // One append longer than the whole ring.
  add(macos::BUFFER_CUT + 12'345, ++seed);
  EXPECT_EQ(b.kept, macos::OUTPUT_LIMIT);
  EXPECT_EQ(newest(b.kept), written.substr(written.size() - b.kept));
  EXPECT_EQ(b.total, written.size());
  const auto [bytes, cut] = macos::finish(b);
  EXPECT_TRUE(cut);
  EXPECT_EQ(bytes, written.substr(written.size() - macos::OUTPUT_LIMIT));
}

// A command whose descendant moved to a session of its own and keeps writing
// a file: after the end, the file stops growing.
void expect_descendant_dead(const fs::path& marker) {
  std::error_code ec;
  auto size = fs::file_size(marker, ec);
  ASSERT_FALSE(ec) << "the descendant never started";
  ::usleep(400'000);
  EXPECT_EQ(fs::file_size(marker), size);
}

TEST_F(Runner, TimeOutEndsTheWholeSandbox) {
  fs::path marker = work() / "beat";
  auto r =
      run("setsid sh -c 'while :; do echo x >> beat; sleep 0.05; done' & sleep 0.3; echo started; sleep 60",
          {}, 3'000);
  ASSERT_TRUE(r.result) << r.out();
  EXPECT_TRUE(r.result->timed_out);
  EXPECT_FALSE(r.result->cancelled);
  EXPECT_EQ(r.code(), std::nullopt);
  EXPECT_EQ(r.out(), "started\n");
  expect_descendant_dead(marker);
}

TEST_F(Runner, CancelEndsTheWholeSandbox) {
  fs::path marker = work() / "beat";
  tarn_engine::CancellationToken cancel;
  // Long enough for the sandbox and its descendant to start on a loaded machine.
  boost::asio::steady_timer later(io_, std::chrono::milliseconds(2'500));
  later.async_wait([cancel](boost::system::error_code) { cancel.cancel(); });
  auto r = run("setsid sh -c 'while :; do echo x >> beat; sleep 0.05; done' & sleep 60", {}, 60'000, nullptr,
               std::nullopt, cancel);
  ASSERT_TRUE(r.result) << r.out();
  EXPECT_TRUE(r.result->cancelled);
  EXPECT_EQ(r.code(), std::nullopt);
  expect_descendant_dead(marker);
}

TEST_F(Runner, ABackgroundJobEndsWithItsCommand) {
  fs::path marker = work() / "beat";
  auto r = run(
      "setsid sh -c 'while :; do echo x >> beat; sleep 0.05; done' >/dev/null 2>&1 & sleep 0.3; echo done");
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out(), "done\n");
  expect_descendant_dead(marker);
}

// The engine killed with SIGKILL mid-command: nothing of the sandbox survives,
// a descendant in a session of its own included.
TEST_F(Runner, NothingSurvivesTheEngine) {
  fs::path marker = work() / "beat";
  auto scratch = macos::Scratch::create(data_ / "macos-sandbox");
  ASSERT_TRUE(scratch);
  auto cmd =
      macos::build_command(work(), "setsid sh -c 'while :; do echo x >> beat; sleep 0.05; done' & sleep 60",
                           {}, *scratch, std::nullopt, std::nullopt, macos::HostEnv::current())
          .value();
  pid_t engine = fork();
  if (engine == 0) {
    tarn_engine::platform::SandboxExecOptions options{.cwd = cmd.cwd, .env = cmd.env};
    auto child = tarn_engine::platform::sandbox_exec(cmd.sandbox_exec_args, options);
    if (!child) _exit(1);
    int status;
    waitpid(child->pid, &status, 0);
    _exit(0);
  }
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) ::usleep(25'000);
  ASSERT_TRUE(fs::exists(marker));
  ::kill(engine, SIGKILL);
  int status = 0;
  waitpid(engine, &status, 0);
  ::usleep(300'000);  // the kernel ends the sandbox once its parent is gone
  expect_descendant_dead(marker);
}

TEST_F(Runner, ZeroTimeOutAndAMissingBwrap) {
  auto r = run("true", {}, 0);
  ASSERT_TRUE(r.result) << r.out();
  EXPECT_TRUE(r.result->timed_out || r.code() == 0);
  macos::MacosRuntime missing(std::nullopt, "/no/bwrap");
  EXPECT_FALSE(missing.available());
  auto scratch = macos::Scratch::create(data_ / "macos-sandbox");
  auto failed = tarn_test::run_to_end(io_, missing.run(work(), "true", {}, *scratch, std::nullopt, 1000, {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not start sandbox-exec: ")) << failed.error();
  fs::path root = scratch->root;
  { auto gone = std::move(*scratch); }
  // Dropped, it is removed on the pool.
  macos::wait_scratch_removals();
  EXPECT_FALSE(fs::exists(root));
  macos::kill_group(0);   // must not signal this test's own group
  macos::kill_group(-1);  // nor every process
}

// bwrap can fail its own set-up when the host's mounts change under it; the
// command never ran then, so the sandbox is made again, and only then.
TEST_F(Runner, ASandboxWhoseSetUpFailsIsMadeAgain) {
  struct Case {
    const char* name;
    int failures;
    const char* command;
    int attempts;
    std::optional<int> code;  // nullopt: the run is an error
  };
  for (const auto& c :
       std::vector<Case>{{"once", 1, "echo hi", 2, 0},
                         {"always", 9, "echo hi", 4, std::nullopt},
                         {"the command's own 1", 0, "echo 'bwrap: mine' >&2; exit 1", 1, 1}}) {
    SCOPED_TRACE(c.name);
    fs::path attempts = data_ / (std::string("attempts-") + std::to_string(c.failures));
    fs::path fake = data_ / (std::string("bwrap-") + std::to_string(c.failures));
    {
      std::ofstream f(fake);
      f << "#!/bin/sh\necho x >> '" << attempts.string() << "'\n"
        << "if [ \"$(wc -l < '" << attempts.string() << "')\" -le " << c.failures << " ]; then\n"
        << "  echo \"bwrap: Can't bind mount /oldroot/ on /newroot/: Invalid argument\" >&2; exit 1\nfi\n"
        << "exec /usr/bin/bwrap \"$@\"\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    macos::MacosRuntime runtime(std::nullopt, fake);
    auto scratch = macos::Scratch::create(data_ / "macos-sandbox");
    ASSERT_TRUE(scratch);
    auto r =
        tarn_test::run_to_end(io_, runtime.run(work(), c.command, {}, *scratch, std::nullopt, 20'000, {}));
    EXPECT_EQ(tarn_test::read_file(attempts).size(), 2u * c.attempts);
    if (!c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(
          r.error(),
          "could not set up the sandbox: bwrap: Can't bind mount /oldroot/ on /newroot/: Invalid argument");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.code);
    std::string out(r->output.begin(), r->output.end());
    EXPECT_EQ(out, c.code == 0 ? "hi\n" : "bwrap: mine\n");
  }
}

}  // namespace
}  // namespace runner_test
