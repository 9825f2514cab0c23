/*
 * Builds the environment from the running programs' own answers: the display number and the bus
 * address are read from pipes into env_, which spawn then hands to whatever starts later. The
 * constructor's steps therefore depend on their order. Commands that must finish go through run,
 * which collects their output. Fixture windows go through launch, which leaves a pipe open so that
 * later lines can be awaited. Pids and descriptors use -1 for none, which lets cleanup run over
 * parts that were not started.
 */
#include "tests/support/operator_desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace tarn_test {

namespace {

// One line from `fd` within `limit`; empty when none came.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  // Reading a byte at a time leaves whatever follows the newline in the pipe for the next call,
  // which await_fixture_line relies on. At end of input or at the deadline, the part of a line
  // read so far is returned.
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count());
    // In the last millisecond the remainder truncates to 0 and could even turn negative, which
    // poll takes as no time limit, so at least 1 ms is passed. A timeout or an interrupted poll
    // goes back to the deadline check.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

std::string operator_binary() {
  return (std::filesystem::path(core_binary()).parent_path() / "TarnOperator").string();
}

int OperatorDesktop::spawn(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& extra, int out_fd, int keep_fd) const {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An inherited address would lead the programs to the accessibility bus of the surrounding
  // session instead of this desktop's.
  all.erase("AT_SPI_BUS_ADDRESS");
  // Later layers win: a DISPLAY of :0 inherited from the caller is replaced by the one in env_,
  // and an entry in extra replaces both.
  for (const auto& [k, v] : env_) all[k] = v;
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
  // The pointers refer into argv and envs, so envs has to be complete first: growing it would move
  // its strings and leave earlier pointers dangling.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so a pipe made with O_CLOEXEC
  // still reaches the child as its standard output.
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  (void)keep_fd;  // left open across exec: pipes here are made without O_CLOEXEC only when passed on
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Asks with SIGTERM, allows five seconds, then kills. Either way the child is reaped, and pid
// becomes -1 so that a second call does nothing.
void OperatorDesktop::stop(int& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  bool gone = wait_until(
      [&] {
        int st;
        return waitpid(pid, &st, WNOHANG) == pid;
      },
      std::chrono::milliseconds(5000));
  if (!gone) {
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
  }
  pid = -1;
}

OperatorDesktop::OperatorDesktop() {
  try {
    // Xvfb picks a free display and writes its number to the descriptor.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    xvfb_ = spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "2560x1440x24", "-nolisten", "tcp"},
        {}, -1, fds[1]);
    // With the parent's write end closed, read_line meets end of input if Xvfb exits early,
    // instead of waiting out the limit.
    close(fds[1]);
    std::string display = read_line(fds[0], EVENT_LIMIT);
    close(fds[0]);
    if (display.empty()) throw std::runtime_error("Xvfb gave no display number");
    // A reply of 99 becomes :99. From here on, spawn gives it to each program, the session bus
    // included.
    env_["DISPLAY"] = ":" + display;

    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, fds[1]);
    close(fds[1]);
    std::string address = read_line(fds[0], EVENT_LIMIT);
    close(fds[0]);
    if (address.empty()) throw std::runtime_error("the session bus gave no address");
    env_["DBUS_SESSION_BUS_ADDRESS"] = address;

    // Xvfb names its display a moment before every client gets in, and an
    // openbox that cannot open the display exits at once: wait for a client
    // to get in, and start openbox again should it still have ended.
    if (!wait_until([&] { return run({"xdpyinfo"}).status == 0; }, EVENT_LIMIT,
                    std::chrono::milliseconds(20)))
      throw std::runtime_error("the display " + env_["DISPLAY"] + " never let a client in");
    wm_ = spawn({"openbox", "--sm-disable"}, {});
    if (!wait_until([&] {
          int st;
          // A pid returned here means that openbox has ended and is now reaped, so wm_ can take
          // the replacement's pid. Otherwise the running one is left alone and wmctrl asks whether
          // a window manager answers.
          if (waitpid(wm_, &st, WNOHANG) == wm_) wm_ = spawn({"openbox", "--sm-disable"}, {});
          return run({"wmctrl", "-m"}).status == 0;
        }))
      throw std::runtime_error("openbox did not start");
    a11y_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {});
    if (!wait_until(
            [&] {
              return run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                          "org.a11y.Bus.GetAddress"})
                         .status == 0;
            },
            EVENT_LIMIT, std::chrono::milliseconds(20)))
      throw std::runtime_error("the accessibility bus did not start");
    // Qt 5 turns its accessibility on reliably only where the root window
    // names the bus (AT_SPI_BUS), which this launcher leaves unset.
    std::string bus = run({"dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                           "/org/a11y/bus", "org.a11y.Bus.GetAddress"})
                          .out;
    // The literal reply is padded with blanks. If it holds nothing else, the first erase removes
    // it all; the second then finds npos, and npos + 1 wraps to 0, which leaves the string empty
    // for the check below.
    bus.erase(0, bus.find_first_not_of(" \n"));
    bus.erase(bus.find_last_not_of(" \n") + 1);
    if (bus.empty() ||
        run({"xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", bus}).status != 0)
      throw std::runtime_error("the accessibility bus's address could not be put on the root window");
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the parts already
    // started are stopped here; the others still hold -1.
    stop(a11y_);
    stop(wm_);
    stop(bus_);
    stop(xvfb_);
    throw;
  }
}

OperatorDesktop::~OperatorDesktop() {
  // Windows go first, since stop_fixture still queries the display with wmctrl; the services
  // follow in the reverse order of their start.
  stop_fixture();
  stop(other_);
  if (other_out_ >= 0) close(other_out_);
  stop(a11y_);
  stop(wm_);
  stop(bus_);
  stop(xvfb_);
}

Ran OperatorDesktop::run(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& extra) const {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto start = std::chrono::steady_clock::now();
  int pid = spawn(argv, extra, fds[1]);
  // The read loop ends when the last write end closes, so the parent must drop its own copy first.
  close(fds[1]);
  Ran r;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  // Output is drained before waitpid: a child that filled the pipe would otherwise block on
  // writing while the parent waited for its exit.
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string OperatorDesktop::shell(const std::string& cmd) const { return run({"/bin/sh", "-c", cmd}).out; }

Ran OperatorDesktop::operate(const std::string& argument,
                             const std::map<std::string, std::string>& extra) const {
  return run({operator_binary(), argument}, extra);
}

int OperatorDesktop::launch(const std::string& script, const std::string& mode, int width, int height,
                            const std::map<std::string, std::string>& extra, int& out) const {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int pid = spawn({"/usr/bin/python3", (source_dir() / "tests/fixtures/operator" / script).string(), mode,
                   std::to_string(width), std::to_string(height)},
                  extra, fds[1]);
  close(fds[1]);
  // Set before the check for the ready line, so the caller's field already holds the descriptor if
  // the start fails, and its next stop closes it.
  out = fds[0];
  if (read_line(out, EVENT_LIMIT) != "ready") throw std::runtime_error("the fixture window did not start");
  return pid;
}

void OperatorDesktop::await_observable(const std::string& app) const {
  bool seen = wait_until(
      [&] {
        Ran r = operate(R"({"app":")" + app + R"(","action":"observe"})");
        // An empty list, "controls":[], does not match: at least one control has to be visible to
        // the operator.
        return r.out.find("\"controls\":[{") != std::string::npos;
      },
      EVENT_LIMIT, std::chrono::milliseconds(50));
  if (!seen) throw std::runtime_error("the window of " + app + " never became observable");
}

void OperatorDesktop::start_fixture(const std::string& mode, int width, int height,
                                    const std::map<std::string, std::string>& extra, bool wait_accessible) {
  stop_fixture();
  fixture_ = launch("fixture_app.py", mode, width, height, extra, fixture_out_);
  if (wait_accessible) await_observable("tarn-fixture");
}

void OperatorDesktop::start_form(const std::string& mode, int width, int height, const std::string& script) {
  stop_fixture();
  fixture_ = launch(script, mode, width, height, {}, fixture_out_);
  await_observable("tarn-fixture");
}

// Skips lines that differ from the wanted one and consumes them, so they cannot be awaited
// afterwards. An empty result, from a blank line or from no input in time, ends the wait with
// false.
bool OperatorDesktop::await_fixture_line(const std::string& line) const {
  auto until = std::chrono::steady_clock::now() + EVENT_LIMIT;
  while (std::chrono::steady_clock::now() < until) {
    std::string got = read_line(fixture_out_, EVENT_LIMIT);
    if (got == line) return true;
    if (got.empty()) return false;
  }
  return false;
}

void OperatorDesktop::start_other(const std::string& mode, int width, int height,
                                  const std::map<std::string, std::string>& extra) {
  stop(other_);
  if (other_out_ >= 0) close(other_out_);
  auto env = extra;
  // Set on a copy after the caller's entries, so extra cannot change the class that
  // await_observable looks for.
  env["TARN_FIXTURE_CLASS"] = "tarn-other";
  other_ = launch("fixture_app.py", mode, width, height, env, other_out_);
  await_observable("tarn-other");
}

// Also called before each fixture start, when there may be none: stop and the descriptor check
// then do nothing.
void OperatorDesktop::stop_fixture() {
  stop(fixture_);
  if (fixture_out_ >= 0) close(fixture_out_);
  fixture_out_ = -1;
  // The next fixture must not be taken for this one.
  wait_until([&] { return shell("wmctrl -lx | grep -c tarn-fixture").starts_with("0"); },
             std::chrono::milliseconds(5000));
}

void OperatorDesktop::await_idle() const {
  wait_until(
      [&] {
        std::string idle = shell("xprintidle");
        // xprintidle reports milliseconds; the test for empty output keeps stol from throwing when
        // the command printed nothing.
        return !idle.empty() && std::stol(idle) > 1100;
      },
      EVENT_LIMIT, std::chrono::milliseconds(50));
}

}  // namespace tarn_test
