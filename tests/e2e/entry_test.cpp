// The real tarn-core from its command line: build information, exit-64
// messages, the credential choice, an unusable data directory, test knobs
// only in test profiles, smoke panics and crash reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/frame_client.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using tarn_test::FrameClient;
using namespace std::chrono_literals;

namespace entry_test {
namespace {

// A fresh directory for one test, removed with everything in it when the object goes out of scope.
// The tests declare it before their FrameClient: locals are destroyed in reverse order, so the
// client goes first and the directory after it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters in place, so this has to be a writable
    // array and not a pointer to a literal.
    char t[] = "/tmp/tarn-e2e-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

struct Run {
  int code;
  std::string out;
  std::string err;
};

// Runs the core with stdin closed and collects what it wrote.
Run run(std::vector<std::string> args, FrameClient::Options extra = {}) {
  // Replaces any arguments already in extra; its other options reach the client unchanged.
  extra.args = std::move(args);
  FrameClient core(tarn_test::core_binary(), std::move(extra));
  // End of input is what ends a session here, so a core that accepts its arguments also exits
  // instead of waiting for requests.
  core.close_stdin();
  std::string out;
  while (auto body = core.read_body(5s)) out += *body;
  int code = core.wait_exit();
  return {code, out, core.stderr_text()};
}

}  // namespace

TEST(Entry, BuildInfoAloneIsOneSortedLineAndNothingElse) {
  // Read stdout and stderr straight from pipes: the line is not a frame.
  std::string line, err;
  // Two pipes keep the streams apart, so that an empty stderr can be required separately from the
  // line on stdout.
  int out_fds[2], err_fds[2];
  ASSERT_EQ(::pipe(out_fds), 0);
  ASSERT_EQ(::pipe(err_fds), 0);
  pid_t pid = ::fork();
  // If execl fails, the child must leave through _exit, or a second copy of the test program would
  // carry on from here. Its 127 then fails the status check below.
  if (pid == 0) {
    ::dup2(out_fds[1], 1);
    ::dup2(err_fds[1], 2);
    ::execl(tarn_test::core_binary().c_str(), "tarn-core", "--build-info", nullptr);
    ::_exit(127);
  }
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  // The parent has closed its own write ends by now; read returns 0 only when no write end is left
  // open, so with them open these loops would never finish.
  char buf[1024];
  ssize_t n;
  while ((n = ::read(out_fds[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<std::size_t>(n));
  while ((n = ::read(err_fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  ::close(out_fds[0]);
  ::close(err_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, hence WIFEXITED first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(err, "");
  // regex_match must cover the whole output, so key order, the absence of spaces and the single
  // final newline are all pinned. The version is spelled out here and in the expected stderr and
  // report texts below, which have to change together.
  std::regex form(
      R"re(\{"profile":"(release|debug)","source_sha256":"[0-9a-f]{64}","target":"[a-z0-9_]+-[a-z]+-[a-z]+(-[a-z]+)?","version":"0\.4\.0"\}\n)re");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  // The pattern takes any target of three or four parts; this narrows it to one, so the test
  // passes only for a core built for that target.
  EXPECT_NE(line.find("x86_64-unknown-linux-gnu"), std::string::npos) << line;
}

TEST(Entry, BadCommandLinesExit64WithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--build-info", "--data-dir", "/d"}, "unknown argument: --build-info"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--scripted-provider", "http://127.0.0.1:1@example.com/"},
       "--scripted-provider must be a loopback http url"},
      {{"--scripted-provider", "http://127.0.0.10:1"}, "--scripted-provider must be a loopback http url"},
      {{"--smoke-panic"}, "--smoke-panic needs --scripted-provider"},
      {{"--smoke-gh", "/bin/true", "--smoke-panic"}, "--smoke-gh needs --scripted-provider"},
      {{"--import-home", "/home"},
       "--import-home is for smoke profiles (with --scripted-provider or --smoke-keychain)"},
      {{"--import-home", "rel", "--smoke-keychain"}, "--import-home must be an absolute path"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 64) << c.message;
    // Equality, not a search: the starting line comes before the refusal and nothing follows it,
    // not even an exiting line.
    EXPECT_EQ(r.err, "[tarn-core] starting v0.4.0\n[tarn-core] " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Entry, AcceptedProfilesRunASessionWithoutStorage) {
  // The first element spells out its type because the list's element type is deduced, and the
  // nested braces give nothing to deduce it from.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--import-home", "/home", "--smoke-keychain"},
                                        {"--data-dir", "relative/dir"}}) {
    FrameClient core(args);
    auto ack = core.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], false);
    core.close_stdin();
    EXPECT_EQ(core.wait_exit(), 0);
    auto err = core.stderr_text();
    // Only the third profile matches: the first has no arguments and the second has three.
    if (args.size() == 2 && args[0] == "--data-dir") {
      EXPECT_NE(
          err.find(
              "[tarn-core] storage unavailable at relative/dir: data directory must be an absolute path\n"),
          std::string::npos)
          << err;
    }
    EXPECT_TRUE(err.ends_with("[tarn-core] exiting: Clean\n")) << err;
  }
}

// A data directory the engine cannot use does not stop it: one line names the
// path (escaped like any text that could end the line) and the reason, the
// acknowledgement carries the reason, and the session still ends cleanly.
TEST(Entry, AnUnusableDataDirectoryIsNamedInOneLineAndTheSessionServesWithoutStorage) {
  TempDir tmp;
  const fs::path file = tmp.path / "a-file";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before any core sees it.
  std::ofstream(file) << "not a folder\n";
  const fs::path held = tmp.path / "held";
  // Keeps its directory in use for the whole loop. The handshake below must report storage ready
  // before the last case can count on being refused, and holder is closed only after the loop.
  FrameClient holder({"--data-dir", held.string()});
  ASSERT_EQ(holder.handshake()["control"]["storage_ready"], true);
  struct Case {
    std::string dir;
    std::string logged_dir;
    std::string reason;
  };
  // The second name holds a real line break, logged as a backslash and an n so that the message
  // stays on one line. It is also a relative path, hence the same reason as the first.
  const Case cases[] = {
      {"relative/dir", "relative/dir", "data directory must be an absolute path"},
      {"two\nlines", "two\\nlines", "data directory must be an absolute path"},
      {file.string(), file.string(), "cannot create data directory: Not a directory (os error 20)"},
      {held.string(), held.string(), "another TARN core is already using this data directory"},
  };
  for (const auto& c : cases) {
    FrameClient core({"--data-dir", c.dir});
    const auto ack = core.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], false) << c.dir;
    EXPECT_EQ(ack["control"]["storage_error"], c.reason) << c.dir;
    core.close_stdin();
    EXPECT_EQ(core.wait_exit(), 0) << c.dir;
    // Compared whole, so it is read only after the core has exited and can add nothing more.
    EXPECT_EQ(core.stderr_text(),
              "[tarn-core] starting v0.4.0\n[tarn-core] storage unavailable at " + c.logged_dir + ": " +
                  c.reason + "\n[tarn-core] handshake with tests complete\n[tarn-core] exiting: Clean\n");
  }
  holder.close_stdin();
  EXPECT_EQ(holder.wait_exit(), 0);
}

// Test knobs in the environment of a core started without a smoke or scripted
// profile change nothing: the save is not held at the pause point it names and
// no stall line is written. In a smoke profile the same environment holds the
// save there.
TEST(Entry, TestKnobsAreHonouredOnlyInASmokeOrScriptedProfile) {
  for (bool profile : {false, true}) {
    TempDir tmp;
    FrameClient::Options o{
        .args = {"--data-dir", (tmp.path / "data").string()},
        .env = {{"TARN_TEST_PAUSE_AT", "atomic_file.temporary_written"}, {"TARN_TEST_STALL_REPORT", "1"}}};
    if (profile) o.args.push_back(tarn_test::KNOBS_PROFILE);
    FrameClient core(tarn_test::core_binary(), std::move(o));
    ASSERT_EQ(core.handshake()["control"]["storage_ready"], true);
    if (profile) {
      // Sent without waiting for an answer, since the pause is expected to hold the save; the line
      // on stderr is the evidence instead.
      ASSERT_TRUE(core.send(tarn_test::request("s", "personal.instructions_save", {{"text", "held"}})));
      EXPECT_TRUE(tarn_test::wait_until([&] {
        return core.stderr_text().find("[tarn-core] paused at atomic_file.temporary_written\n") !=
               std::string::npos;
      })) << core.stderr_text();
      ::kill(core.pid(), SIGKILL);
      core.wait_exit();
      continue;
    }
    // Here call waits for the answer, so an ok result itself shows that the save was not held.
    const auto saved = core.call("s", "personal.instructions_save", {{"text", "saved"}});
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    core.send(tarn_test::shutdown());
    EXPECT_EQ(core.wait_exit(), 0);
    const std::string err = core.stderr_text();
    EXPECT_EQ(err.find("paused at"), std::string::npos) << err;
    EXPECT_EQ(err.find("longest stall"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("[tarn-core] exiting: Clean\n")) << err;
  }
}

TEST(Entry, SmokePanicLeavesExactlyOneReportAndTheSessionServes) {
  TempDir tmp;
  fs::path data = tmp.path / "data";
  FrameClient core(
      {"--scripted-provider", "http://127.0.0.1:9", "--smoke-panic", "--data-dir", data.string()});
  auto ack = core.handshake();
  EXPECT_EQ(ack["control"]["type"], "hello_ack");
  auto pong = core.call("p", "core.ping", {{"nonce", "still here"}});
  EXPECT_EQ(pong["body"]["nonce"], "still here");
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);

  std::vector<fs::path> reports;
  for (auto& e : fs::directory_iterator(data / "crash-reports")) reports.push_back(e.path());
  // Stops the test before reports[0] is used on an empty list. The session has already ended, so
  // the folder is not listed while a report is still being written.
  ASSERT_EQ(reports.size(), 1u);
  std::string name = reports[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(core-panic-[1-9][0-9]*-[1-9][0-9]*\.txt)"))) << name;
  std::ifstream in(reports[0]);
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // make the end-of-stream iterator.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The backtrace part uses (.|\n)+ because a dot does not match a line break in this grammar.
  std::regex form(
      "tarn-core 0\\.4\\.0 panicked\nat_unix_ms: [1-9][0-9]*\nthread: smoke-panic\nlocation: "
      "[^\n]*main\\.cpp:[0-9]+:[0-9]+\n"
      "message: smoke: a deliberate panic to test crash reports\n\nbacktrace:\n(.|\n)+\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  // The default panic output follows the report, on standard error.
  auto err = core.stderr_text();
  EXPECT_NE(err.find("thread 'smoke-panic' panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find("[tarn-core] scripted provider at http://127.0.0.1:9; keys are kept in memory only\n"),
            std::string::npos);
}

// A panic reaches standard error as the core's own lines, and both its line
// there and its crash report name its place from the checkout's root (an
// object the compiler cache built in another checkout included); the report's
// frames name their functions (the panicking thread's too) and source lines.
TEST(Entry, APanicIsReportedInTheCoresLinesWithNamedFrames) {
  TempDir tmp;
  const fs::path data = tmp.path / "data";
  FrameClient core(
      {"--scripted-provider", "http://127.0.0.1:9", "--smoke-panic", "--data-dir", data.string()});
  core.handshake();
  core.close_stdin();
  ASSERT_EQ(core.wait_exit(), 0);
  const std::string err = core.stderr_text();
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("[tarn-core] ")) << line;
  const std::regex panicked(
      "\\[tarn-core\\] thread 'smoke-panic' panicked at tarn-desktop-core/src/main\\.cpp:[0-9]+:[0-9]+:\n"
      "\\[tarn-core\\] smoke: a deliberate panic to test crash reports\n");
  EXPECT_TRUE(std::regex_search(err, panicked)) << err;

  std::vector<fs::path> reports;
  for (auto& e : fs::directory_iterator(data / "crash-reports")) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  std::ifstream in(reports[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(
      std::regex_search(text, std::regex("\nlocation: tarn-desktop-core/src/main\\.cpp:[0-9]+:[0-9]+\n")))
      << text;
  // Cut off the header, so that its location line cannot satisfy the frame checks below. Without a
  // backtrace heading, find gives npos and substr throws, which fails the test.
  const auto frames = text.substr(text.find("\nbacktrace:\n"));
  EXPECT_TRUE(std::regex_search(
      frames,
      std::regex(
          "\n +[0-9]+: tarn_engine::Panic::Panic\\([^\n]* at tarn-engine/src/runtime/panic\\.cpp:[0-9]+\n")))
      << text;
  EXPECT_TRUE(std::regex_search(frames, std::regex("\n +[0-9]+: [^\n]*smoke_panic\\(\\)"))) << text;
  // An address without a function name is printed in this module-and-offset form, so one such
  // frame fails the test.
  EXPECT_EQ(frames.find("tarn-core(+0x"), std::string::npos) << text;
}

TEST(Entry, ReportFolderThatIsAFileIsReportedOnStderr) {
  TempDir tmp;
  fs::create_directories(tmp.path / "data");
  // A plain file occupies the folder's name, so no report can be created in it. The data directory
  // is made first because ofstream does not create parent folders.
  std::ofstream(tmp.path / "data" / "crash-reports") << "not a folder";
  auto r = run({"--scripted-provider", "http://localhost:1", "--smoke-panic", "--data-dir",
                (tmp.path / "data").string()});
  EXPECT_EQ(r.code, 0);
  auto line = r.err.find("[tarn-core] could not write the panic report: ");
  EXPECT_NE(line, std::string::npos) << r.err;
  // The failure to write is reported first, and the default panic output still follows it.
  EXPECT_LT(line, r.err.find("thread 'smoke-panic' panicked at ")) << r.err;
}

TEST(Entry, FatalSignalLeavesAReportBeforeTheProcessEnds) {
  TempDir tmp;
  fs::path data = tmp.path / "data";
  FrameClient core({"--data-dir", data.string()});
  core.handshake();  // the hook is in place once the session answers
  ASSERT_EQ(::kill(core.pid(), SIGSEGV), 0);
  // SIGSEGV is 11 on Linux, so the expected code is 139.
  EXPECT_EQ(core.wait_exit(), 128 + SIGSEGV);
  std::vector<fs::path> reports;
  for (auto& e : fs::directory_iterator(data / "crash-reports")) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  std::ifstream in(reports[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\nmessage: fatal signal SIGSEGV\n\nbacktrace:\n"), std::string::npos) << text;
}
}  // namespace entry_test
