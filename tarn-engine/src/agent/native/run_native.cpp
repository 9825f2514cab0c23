
/*
 * Runs Blender, Unity, Unreal or Xcode on the task's live project and turns what the program did
 * into the run's own changes. run_native checks the selection, writes out the agent's files,
 * builds a fixed argument list and starts the program through spawn, with a Child owning the
 * process and two Tail readers draining its output. It then waits for the exit, a cancellation or
 * the time limit, whichever is first. The tree captured before the start is compared with one
 * captured after the end, so both captures must enclose the whole life of the process.
 */
#include "tarn-engine/src/agent/native/run_native.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/native/native.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/runtime/child_guard.hpp"
#include "tarn-engine/src/runtime/process.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

extern char** environ;

namespace tarn_engine::agent::native {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using error::EngineError;

namespace {

constexpr std::size_t CHUNK = 8'192;
constexpr auto READER_WAIT = std::chrono::seconds(5);

// The engine's own environment, without what lets a child reach the
// desktop operator: an agent-written script must not drive "/shell".
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  // `environ` may itself be null, so the pointer is tested before the entry.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The `=` is part of the prefix so that only these exact names are dropped; a variable whose
    // name merely begins the same way is passed on.
    if (entry.starts_with("TARN_HOST_OPERATOR_TOKEN=") || entry.starts_with("TARN_HOST_OPERATOR_URL="))
      continue;
    out.emplace_back(entry);
  }
  return out;
}

// The child and its process group, killed and reaped when dropped. Its
// group is released from the child guard before the child is reaped, when
// the number may be reused.
class Child {
 public:
  // Takes ownership of both the process and the pidfd, which may be -1. The process must lead a
  // group of its own number, since kill_group addresses the group as `-pid`.
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // A copy would kill, reap and close the same process and descriptor a second time, when the
  // numbers may already belong to something else.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // After reap() the pid is free for reuse and the pidfd is closed, so nothing may be signalled
    // or waited for here.
    if (reaped_) return;
    kill_group();
    runtime::release_group(pid_);
    // This wait blocks the thread, but SIGKILL has just been sent, so it is expected to be short.
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // The negative pid reaches the helpers the engine started in its group, and the second call
  // reaches the child itself if the group signal did not. Call it only before the child is reaped:
  // until then its pid cannot be reused.
  void kill_group() const {
    (void)::kill(-pid_, SIGKILL);
    (void)::kill(pid_, SIGKILL);
  }
  // The exit status once the child ended (no wait); none while it runs.
  std::optional<int> reap() {
    // Later calls return the stored status and do not wait on a pid that may be someone else's by
    // now.
    if (reaped_) return status_;
    // Zeroed because waitid with WNOHANG reports "nothing has ended yet" as success with si_pid at
    // 0. WNOWAIT only looks and leaves the child unreaped, which keeps the pid reserved while the
    // group is released below.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
      return std::nullopt;
    runtime::release_group(pid_);
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) return std::nullopt;
    reaped_ = true;
    // If the wait itself failed, the status is -1. The child then counts as ended, and run_native
    // treats the negative value as a failure.
    status_ = got == pid_ ? status : -1;
    // Closing this descriptor does not disturb exited(), which waits on a duplicate of its own.
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    return status_;
  }

 private:
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
  int status_ = -1;
};

// What one output reader collected: the last OUTPUT_TAIL bytes.
struct Tail {
  // The stream descriptor takes over `fd` and closes it with the Tail. The timer starts with the
  // farthest possible expiry, so it does not fire by itself before settle_output gives it a
  // deadline.
  explicit Tail(const asio::any_io_executor& ex, int fd)
      : pipe(ex, fd), done_signal(ex, asio::steady_timer::time_point::max()) {}
  asio::posix::stream_descriptor pipe;
  std::string bytes;
  bool done = false;
  // Used as a signal: the reader cancels it when it is done, which wakes a waiting settle_output
  // early.
  asio::steady_timer done_signal;
};

// Drains one pipe until it ends. It runs detached, so it holds the Tail by shared pointer, which
// keeps the pipe and the buffer alive whichever side finishes first.
asio::awaitable<void> bounded(std::shared_ptr<Tail> tail) {
  std::vector<char> chunk(CHUNK);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await tail->pipe.async_read_some(asio::buffer(chunk),
                                                              asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are taken before the error is looked at, so that data delivered together with an end
    // or error is not lost.
    if (n > 0) {
      tail->bytes.append(chunk.data(), n);
      // Drops the oldest bytes, as the end of a log usually tells why a program failed. The cut
      // may fall inside a multi-byte character, one reason why run_native passes the text through
      // lossy_utf8.
      if (tail->bytes.size() > OUTPUT_TAIL) tail->bytes.erase(0, tail->bytes.size() - OUTPUT_TAIL);
    }
    if (ec) break;
  }
  // Set before the cancel, because the woken waiter decides by this flag and not by the timer's
  // error code.
  tail->done = true;
  tail->done_signal.cancel();
}

// The reader's bytes when it finished within 5 seconds; else it is stopped
// and the output counts as empty (a grandchild may hold the pipe open).
asio::awaitable<std::string> settle_output(std::shared_ptr<Tail> tail) {
  // A reader that has already finished sent its cancel when nobody was waiting, so waiting now
  // would last the full 5 seconds for nothing.
  if (!tail->done) {
    tail->done_signal.expires_after(READER_WAIT);
    boost::system::error_code ec;
    // Ends either by the deadline or by the reader's cancel. The error code is ignored, as the
    // flag below tells the two apart.
    co_await tail->done_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!tail->done) {
    boost::system::error_code ec;
    // Closing the pipe aborts the pending read, so the detached reader ends and lets go of its
    // share of the Tail.
    tail->pipe.close(ec);
    co_return std::string();
  }
  co_return std::move(tail->bytes);
}

// A pidfd becomes readable when its process ends, so this waits without polling or a SIGCHLD
// handler. The wrapper closes what it is given, hence the dup: the Child keeps its own descriptor.
// Nothing is reaped here.
asio::awaitable<void> exited(const Child& child) {
  asio::posix::stream_descriptor fd(co_await asio::this_coro::executor, ::dup(child.pidfd()));
  boost::system::error_code ec;
  co_await fd.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::redirect_error(asio::use_awaitable, ec));
}

// Returns normally when it is cancelled too, so a sleep that loses the race in run_native does not
// throw.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Kills the group and the child and waits (at most 5 s) until it has ended.
asio::awaitable<void> stop_native(Child& child) {
  child.kill_group();
  // 100 rounds of 50 ms. If the child has still not ended by then, it stays unreaped and the Child
  // destructor does the final wait.
  for (int i = 0; i < 100 && !child.reap(); ++i) co_await sleep_for(std::chrono::milliseconds(50));
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// A path inside the project folder, as an absolute path.
Result<std::string> project_file(const workspace::Workspace& ws, std::string_view path) {
  // The path is validated before the project is touched, and only the validated form is used from
  // here on.
  auto checked = TRY(paths::validate(path, false));
  // Xcode projects and workspaces are directories that look like files, so they are looked up
  // through their entries and everything else through stat.
  if (ends_with(checked, ".xcodeproj") || ends_with(checked, ".xcworkspace")) {
    if (!ws.entries(checked))
      return std::unexpected(EngineError::invalid("Choose a file inside this project"));
  } else {
    auto st = TRY(ws.stat(checked));
    if (!st) return std::unexpected(EngineError::invalid("Choose a file inside this project"));
  }
  return (ws.root() / checked).string();
}

// Checks the length and the characters, not where the dashes stand. That keeps commas, spaces and
// equals signs out of the `platform=...,id=...` text, where they could add further fields.
bool simulator_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
      return false;
  return true;
}

// The arguments after the program, checked in the documented order.
Result<std::vector<std::string>> engine_arguments(const workspace::Workspace& ws, const NativeArgs& a) {
  const std::string& e = a.engine;
  const std::string& act = a.action;
  // Only these engine and action pairs go on. Blender with "build", for example, is refused here,
  // before a path is looked at. The branches below rely on it, and the code after the Unreal
  // branch can only be Xcode.
  const bool xcode_action = act == "inspect" || act == "destinations" || act == "build" || act == "test";
  const bool paired = (e == "blender" && act == "run_script") || (e == "unity" && act == "build") ||
                      (e == "unreal" && act == "run_script") || (e == "xcode" && xcode_action);
  if (!paired) return std::unexpected(EngineError::invalid("This action is not supported by this engine"));
  if (e == "blender") {
    if (!ends_with(a.path, ".py"))
      return std::unexpected(EngineError::invalid("Blender requires a Python script"));
    auto script = TRY(project_file(ws, a.path));
    // Without the exit code option Blender ends with 0 even when the script raises an exception,
    // and run_native would report success. Blender handles its arguments in order, so the option
    // has to come before `--python`.
    return std::vector<std::string>{
        "--background", "--factory-startup", "--python-exit-code", "1", "--python", script};
  }
  if (e == "unity") {
    // Unity is given a fixed method to run, not a path from the arguments, so the only check is
    // that the file expected to hold it exists. The `-` after `-logFile` sends the log to standard
    // output, where the reader collects it.
    TRY(project_file(ws, "Assets/Editor/TarnBuild.cs"));
    return std::vector<std::string>{"-batchmode",     "-quit",         "-projectPath", ws.root().string(),
                                    "-executeMethod", "TarnBuild.Run", "-logFile",     "-"};
  }
  if (e == "unreal") {
    // Unreal needs two files: `path` names the project and `script` the Python file. Both
    // extensions are tested before either file is looked up.
    if (!ends_with(a.path, ".uproject") || !ends_with(a.script, ".py"))
      return std::unexpected(EngineError::invalid("Unreal requires a .uproject and a Python script"));
    auto project = TRY(project_file(ws, a.path));
    auto script = TRY(project_file(ws, a.script));
    return std::vector<std::string>{project, "-unattended", "-NullRHI", "-nosplash",
                                    fmt::format("-ExecutePythonScript={}", script)};
  }
  std::string kind;
  if (ends_with(a.path, ".xcworkspace"))
    kind = "-workspace";
  else if (ends_with(a.path, ".xcodeproj"))
    kind = "-project";
  else
    return std::unexpected(EngineError::invalid("Choose an Xcode project or workspace"));
  auto container = TRY(project_file(ws, a.path));
  std::vector<std::string> out = {kind, container};
  // Listing comes before the scheme check, since it is how the schemes are found out in the first
  // place.
  if (act == "inspect") {
    out.insert(out.end(), {"-list", "-json"});
    return out;
  }
  if (a.scheme.empty() || a.scheme.size() > 120)
    return std::unexpected(EngineError::invalid("Choose an Xcode scheme"));
  if (act == "destinations") {
    out.insert(out.end(), {"-scheme", a.scheme, "-showdestinations"});
    return out;
  }
  // A build without a destination uses the generic simulator, but tests have to run on a concrete
  // device: an empty destination with "build" keeps this text, while with "test" it is an error.
  std::string destination = "generic/platform=iOS Simulator";
  if (!a.destination.empty()) {
    if (!simulator_uuid(a.destination))
      return std::unexpected(EngineError::invalid("Choose a valid simulator UUID"));
    destination = fmt::format("platform=iOS Simulator,id={}", a.destination);
  } else if (act == "test") {
    return std::unexpected(
        EngineError::invalid("Inspect destinations first, then select a simulator UUID for tests"));
  }
  // `act` can only be "build" or "test" here and is passed on as the xcodebuild action. Build
  // products go into `.tarn-build` inside the project, and signing is turned off so that no
  // certificate is needed.
  out.insert(out.end(), {"-scheme", a.scheme, "-destination", destination, "-derivedDataPath",
                         (ws.root() / ".tarn-build").string(), act, "CODE_SIGNING_ALLOWED=NO"});
  return out;
}

struct Pipe {
  int read = -1, write = -1;
};

// Resets the number to -1, so closing the same variable twice does nothing the second time.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts the program in `cwd` in a process group of its own, stdin from the
// null device and both outputs piped; an errno on failure.
std::expected<std::pair<std::unique_ptr<Child>, std::pair<int, int>>, int> spawn(
    const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  Pipe out, err;
  int fds[2];
  // O_CLOEXEC keeps these pipe ends from leaking into other programs the engine starts meanwhile;
  // a leaked write end would keep the reader from seeing the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  out = {fds[0], fds[1]};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Saved first, as closing the descriptors may overwrite errno.
    const int e = errno;
    close_fd(out.read), close_fd(out.write);
    return std::unexpected(e);
  }
  err = {fds[0], fds[1]};
  // As every child of the engine's: its own group, and stopped with the
  // engine when that is killed (the child guard).
  auto started = runtime::start_child({.program = program,
                                       .args = args,
                                       .env = child_environment(),
                                       .cwd = cwd,
                                       .in = -1,
                                       .out = out.write,
                                       .err = err.write});
  // The parent's copies of the write ends must go, whether or not the start succeeded: while one
  // is open here, the readers would never reach the end of the output.
  close_fd(out.write), close_fd(err.write);
  if (!started) {
    close_fd(out.read), close_fd(err.read);
    return std::unexpected(started.error());
  }
  const pid_t pid = *started;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Created before the pidfd is checked, so that the process has an owner on the failure path as
  // well.
  auto child = std::make_unique<Child>(pid, pidfd);
  if (pidfd < 0) {
    const int e = errno;
    close_fd(out.read), close_fd(err.read);
    return std::unexpected(e);  // the child is killed and reaped as it goes
  }
  // The read ends now belong to the caller, which hands each of them to a Tail.
  return std::pair{std::move(child), std::pair{out.read, err.read}};
}

Result<std::string> read_whole(const fs::path& file) {
  std::string bytes;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a script
  // cannot present a file from elsewhere as its output that way.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(EngineError::invalid("Could not read generated output"));
  char buf[65'536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(EngineError::invalid("Could not read generated output"));
    }
    if (n == 0) break;
    // The result may end up longer than LARGEST_OUTPUT and incomplete, so a caller has to test the
    // size before using the bytes, as run_native does.
    bytes.append(buf, static_cast<std::size_t>(n));
    // Past the limit it is skipped anyway: no need to read on.
    if (bytes.size() > LARGEST_OUTPUT) break;
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::chrono::milliseconds engine_limit() {
  // Worked out once, at the first call, and kept for the life of the process. The shorter limit
  // applies only when both test settings are present and not empty.
  static const std::chrono::milliseconds limit = [] {
    const auto root = util::test_knob("TARN_TEST_NATIVE_ROOT");
    const auto ms = util::test_knob("TARN_TEST_NATIVE_LIMIT_MS");
    if (root && !root->empty() && ms && !ms->empty())
      return std::chrono::milliseconds(std::strtoll(ms->c_str(), nullptr, 10));
    return std::chrono::milliseconds(ENGINE_LIMIT);
  }();
  return limit;
}

asio::awaitable<Result<NativeResult>> run_native(Engine& engine, const RunCtx& ctx, Work& work,
                                                 NativeArgs args) {
  // 1-2. The engine must be among the task's selected ones, with commands allowed.
  auto options_q = [](storage::Connection& c, const std::string& task_id) -> Result<RunOptions> {
    auto st = TRY(c.query("SELECT run_options FROM agent_runs WHERE task_id = ?", task_id));
    RunOptions options;
    // A missing row, a NULL column or unreadable JSON leaves the default options in place; only a
    // failing query is an error.
    if (TRY(st.step()) && !st.row().is_null(0))
      if (auto read = tarn_domain::json::from_text<RunOptions>(st.row().text(0))) options = std::move(*read);
    return options;
  };
  auto options_r = co_await engine.storage().read(options_q, ctx.task_id);
  const RunOptions options = CO_TRY(std::move(options_r));
  const auto& chosen = options.creative_tools;
  // A refusal is returned as an ordinary result with `false`, so its text reaches the caller as
  // tool output, whereas the checks after it return errors.
  if (!ctx.allow_exec || std::find(chosen.begin(), chosen.end(), args.engine) == chosen.end())
    co_return NativeResult{"This engine was not selected for this task. Ask the user to enable it.", false};

  // 3-4.
  const auto program = tarn_engine::native::executable(args.engine);
  if (!program) co_return std::unexpected(EngineError::invalid("The selected engine is no longer installed"));
  if (!work.live)
    co_return std::unexpected(
        EngineError::invalid("Native engines need a local project with automatic apply enabled"));
  // A shared pointer of its own keeps the workspace alive across the many suspensions below.
  const std::shared_ptr<workspace::Workspace> ws = work.live;

  // 5. The engine sees the agent's current files (and the run records them).
  auto written = co_await write_out(engine, ctx, work);
  CO_TRY(std::move(written));
  // 6.
  auto arguments = CO_TRY(engine_arguments(*ws, args));
  // 7.
  auto before_r = co_await capture_tree(engine, work);
  auto before = CO_TRY(std::move(before_r));

  // 8-9.
  auto started = spawn(*program, arguments, ws->root());
  if (!started)
    co_return std::unexpected(EngineError::invalid(
        fmt::format("Could not start {}: {}", args.engine, std::strerror(started.error()))));
  std::unique_ptr<Child> child = std::move(started->first);
  const auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Tail>(ex, started->second.first);
  auto err = std::make_shared<Tail>(ex, started->second.second);
  // Both readers start before the wait. A program that fills a pipe nobody reads would block and
  // never exit.
  asio::co_spawn(ex, bounded(out), asio::detached);
  asio::co_spawn(ex, bounded(err), asio::detached);

  // 10. Whichever comes first: the exit, the run's cancellation, the limit.
  auto exit_wait = exited(*child);
  auto cancel_wait = ctx.cancel.cancelled();
  auto limit_wait = sleep_for(engine_limit());
  // The index names the winner: 0 for the exit, 1 for the cancellation, 2 for the limit. The two
  // losing waits are cancelled.
  const auto first = co_await (std::move(exit_wait) || std::move(cancel_wait) || std::move(limit_wait));
  bool succeeded = false;
  if (first.index() == 0) {
    std::optional<int> status = child->reap();
    // Should the status not be available at once, it is asked for again for up to 100 times 10 ms,
    // about a second.
    for (int i = 0; !status && i < 100; ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
      status = child->reap();
    }
    // Success needs a normal exit with code 0. A child ended by a signal, a failed wait (-1) and a
    // status that never came all count as failure.
    succeeded = status && *status >= 0 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  } else {
    co_await stop_native(*child);
  }
  // Before the output is settled: a child not yet reaped is killed and waited for here, which
  // closes its ends of the pipes.
  child.reset();

  // 11.
  std::string stdout_bytes = co_await settle_output(out);
  // The two waits follow each other, so pipes held open by a grandchild can cost up to 10 seconds
  // in all.
  std::string stderr_bytes = co_await settle_output(err);

  // 12. What the engine changed becomes the run's changes.
  auto after_r = co_await capture_tree(engine, work);
  auto after = CO_TRY(std::move(after_r));
  for (const auto& path : after.changed_paths(before)) {
    const std::string* now = after.get(path);
    // An empty value records that the path is gone from the tree, so a deletion is kept as a
    // change as well.
    work.touched[path] = now ? std::optional<std::string>(*now) : std::nullopt;
  }
  // Must follow the loop, which still reads `after`.
  work.tree = std::move(after);

  // 13. The generated file, when it is there and not too large.
  if (!args.output.empty()) {
    // A missing or oversized output is passed over without an error, and the engine's own result
    // is still returned.
    auto st = CO_TRY(ws->stat(args.output));
    if (st && st->size <= LARGEST_OUTPUT) {
      auto file = CO_TRY(project_file(*ws, args.output));
      fs::path file_path(std::move(file));
      // Read on the blocking pool, as a large file would hold up the other coroutines on this
      // thread.
      auto read_r = co_await runtime::run_blocking(&read_whole, std::move(file_path));
      auto bytes = CO_TRY(std::move(read_r));
      // Tested again because the file may have grown since stat; read_whole then stops early and
      // its bytes are incomplete.
      if (bytes.size() <= LARGEST_OUTPUT) {
        std::string task_id = ctx.task_id, path = args.output;
        auto registered =
            co_await engine.product().register_output(std::move(task_id), std::move(path), std::move(bytes));
        CO_TRY(std::move(registered));
      }
    }
  }

  // 14.
  co_return NativeResult{
      fmt::format("{} {}\n{}\n{}", args.engine, succeeded ? "completed" : "failed or stopped",
                  tarn_domain::json::lossy_utf8(stdout_bytes), tarn_domain::json::lossy_utf8(stderr_bytes)),
      succeeded};
}

}  // namespace tarn_engine::agent::native
