#include "tarn-engine/src/runtime/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tarn-engine/src/runtime/child_guard.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

extern char** environ;

namespace tarn_engine::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// How long a stopped child has between SIGTERM and SIGKILL.
constexpr int TERM_GRACE_MS = 2000;
// How long output is still read after the child has exited.
constexpr auto LINGER = std::chrono::seconds(1);

// A fault inside one run, carried out of the parallel waits to the run's end.
struct Stop {
  ProcessFailure failure;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits (on a pool thread) up to `ms` for the process behind a pidfd to end.
bool wait_ended(pid_t pid, int ms) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int rc;
  while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return rc > 0;
}

// Ends a child's group as a dropped run must: SIGTERM, SIGKILL after the
// grace, then reaps the leader. For the blocking pool.
bool stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  wait_ended(pid, TERM_GRACE_MS);
  // The leader is at most a zombie here, so its group id cannot have been reused.
  ::kill(-pid, SIGKILL);
  release_group(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// The started child. Dropped before it was reaped, it stops its group.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid <= 0 || reaped) return;
    asio::post(blocking_pool(), [pid = pid] { stop_group(pid); });
  }
};

struct Pipes {
  int in_read = -1, in_write = -1;
  int out_read = -1, out_write = -1;
  int err_read = -1, err_write = -1;
  int report_read = -1, report_write = -1;  // exec's failure, as errno bytes
  int null = -1;
  ~Pipes() {
    for (int* fd : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write, &report_read,
                    &report_write, &null})
      close_fd(*fd);
  }
};

bool make_pipe(int& r, int& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r = fds[0];
  w = fds[1];
  return true;
}

// What the started child works from: all of it in the frame of launch,
// which waits until the child has exec'd or ended.
struct ExecChild {
  const char* program;
  char* const* argv;
  char* const* envp;
  int in, out, err, report, guard;
  pid_t parent;
  const char* cwd;  // null: the engine's
};

[[noreturn]] void report_and_exit(int report) {
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// In the child, which shares the engine's memory until exec: only
// async-signal-safe system calls, nothing that allocates or locks.
int exec_child(void* arg) {
  const auto& c = *static_cast<const ExecChild*>(arg);
  ::setpgid(0, 0);
  // Before anything of the program runs, so that the guard reaches all it starts.
  enroll_own_group(c.guard);
  // Reaches the child at once, also without the guard. The signal follows the
  // thread that started the child: children are started on the engine
  // thread, which lives as long as the engine.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The engine may have died before the line above took effect.
  if (::getppid() != c.parent) ::_exit(127);
  // Ignored signals stay ignored across exec (the engine ignores SIGPIPE).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Moved above the standard descriptors first, so that one dup2 cannot
  // overwrite the source of another.
  int fds[3] = {c.in, c.out, c.err};
  for (int& fd : fds) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  for (int i = 0; i < 3; ++i)
    if (fds[i] < 0 || ::dup2(fds[i], i) < 0) report_and_exit(c.report);
  if (c.cwd && ::chdir(c.cwd) != 0) report_and_exit(c.report);
  ::execve(c.program, c.argv, c.envp);
  report_and_exit(c.report);
}

// Starts the child and has it exec `program` with `in`, `out` and `err` as its
// standard descriptors; exec's failure comes as errno bytes on `report`. -1,
// with errno set, when the child could not be made.
//
// The child shares the engine's memory (CLONE_VM) on a stack of its own, and
// this thread waits (CLONE_VFORK) until it has exec'd: a fork would copy the
// page tables of the whole engine on its thread first, tens of milliseconds
// for an engine of a gigabyte. Every signal stays blocked until the child has
// put back the default handlers, so none of the engine's runs there.
pid_t launch(const std::filesystem::path& program_path, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::optional<std::filesystem::path>& cwd_path,
             int in, int out, int err, int report) {
  const std::string program = program_path.string();
  std::vector<std::string> args_text;
  args_text.reserve(args.size() + 1);
  args_text.push_back(program);
  args_text.insert(args_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = cwd_path ? cwd_path->string() : std::string();

  constexpr std::size_t STACK = 256 * 1024;
  void* stack =
      ::mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  ExecChild child{.program = program.c_str(),
                  .argv = argv.data(),
                  .envp = envp.data(),
                  .in = in,
                  .out = out,
                  .err = err,
                  .report = report,
                  .guard = child_guard_fd(),
                  .parent = ::getpid(),
                  .cwd = cwd_path ? cwd.c_str() : nullptr};
  sigset_t all, was;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &was);
  const pid_t pid =
      ::clone(exec_child, static_cast<char*>(stack) + STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::munmap(stack, STACK);
  if (pid < 0) {
    errno = clone_errno;
    return -1;
  }
  // Set from both sides so the group exists before either goes on.
  ::setpgid(pid, pid);
  return pid;
}

std::expected<pid_t, std::string> spawn(const ProcessSpec& spec, Pipes& p) {
  auto os = [] { return std::string(std::strerror(errno)); };
  p.null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (p.null < 0) return std::unexpected(os());
  if (spec.input && !make_pipe(p.in_read, p.in_write)) return std::unexpected(os());
  if (!make_pipe(p.out_read, p.out_write)) return std::unexpected(os());
  if (spec.capture_stderr && !make_pipe(p.err_read, p.err_write)) return std::unexpected(os());
  if (!make_pipe(p.report_read, p.report_write)) return std::unexpected(os());

  const int in = spec.input ? p.in_read : p.null;
  const int err = spec.capture_stderr ? p.err_write : p.null;
  const pid_t pid = launch(spec.program, spec.args, spec.env, spec.cwd, in, p.out_write, err, p.report_write);
  if (pid < 0) return std::unexpected(os());
  close_fd(p.in_read);
  close_fd(p.out_write);
  close_fd(p.err_write);
  close_fd(p.report_write);
  close_fd(p.null);
  return pid;
}

ProcessFailure failure(ProcessFault fault, std::string reason) { return {fault, std::move(reason)}; }

struct RunState {
  KeptStream out, err;
  bool exited = false;
  int status = 0;
};

asio::awaitable<void> pump(Descriptor& d, KeptStream& into) {
  std::array<char, 65536> chunk;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    into.append(std::string_view(chunk.data(), n));
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) co_return;
    if (ec) throw Stop{failure(ProcessFault::wait, ec.message())};
  }
}

asio::awaitable<void> feed(Descriptor& d, const std::string& input) {
  if (!input.empty()) {
    auto [ec, n] = co_await asio::async_write(d, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) throw Stop{failure(ProcessFault::input, ec.message())};
  }
  d.close();
}

asio::awaitable<void> collect(Descriptor* in, const std::string* input, Descriptor& out, Descriptor* err,
                              RunState& state) {
  if (in && err)
    co_await (feed(*in, *input) && pump(out, state.out) && pump(*err, state.err));
  else if (in)
    co_await (feed(*in, *input) && pump(out, state.out));
  else if (err)
    co_await (pump(out, state.out) && pump(*err, state.err));
  else
    co_await pump(out, state.out);
}

asio::awaitable<void> reap(Descriptor& exited, Child& child, RunState& state) {
  if (state.exited) co_return;
  co_await exited.async_wait(Descriptor::wait_read, asio::use_awaitable);
  release_group(child.pid);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got <= 0)
    throw Stop{failure(ProcessFault::wait, got == 0 ? "the child had not ended" : std::strerror(errno))};
  child.reaped = true;
  state.exited = true;
  state.status = status;
}

asio::awaitable<void> reap_then_linger(Descriptor& exited, Child& child, RunState& state) {
  co_await reap(exited, child, state);
  asio::steady_timer linger(co_await asio::this_coro::executor, LINGER);
  co_await linger.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run_child(Descriptor* in, const std::string* input, Descriptor& out, Descriptor* err,
                                Descriptor& exited, Child& child, RunState& state) {
  co_await (collect(in, input, out, err, state) || reap_then_linger(exited, child, state));
  co_await reap(exited, child, state);
}

// Stops a failed run's group on the engine thread: SIGTERM, SIGKILL after the
// grace, and the leader reaped.
asio::awaitable<void> stop_awaited(Descriptor& exited, Child& child) {
  if (child.reaped) co_return;
  ::kill(-child.pid, SIGTERM);
  asio::steady_timer grace(co_await asio::this_coro::executor, std::chrono::milliseconds(TERM_GRACE_MS));
  (void)co_await (exited.async_wait(Descriptor::wait_read, asio::use_awaitable) ||
                  grace.async_wait(asio::use_awaitable));
  ::kill(-child.pid, SIGKILL);
  co_await exited.async_wait(Descriptor::wait_read, asio::use_awaitable);
  release_group(child.pid);
  int status = 0;
  while (::waitpid(child.pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
  child.reaped = true;
}

}  // namespace

void KeptStream::append(std::string_view bytes) {
  if (head_.size() < keep_.head) {
    const std::size_t n = std::min(bytes.size(), keep_.head - head_.size());
    head_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (bytes.empty()) return;
  if (bytes.size() >= keep_.tail) {
    dropped_ += tail_.size() + (bytes.size() - keep_.tail);
    tail_.assign(bytes.substr(bytes.size() - keep_.tail));
    return;
  }
  tail_.append(bytes);
  // Trimmed only once it holds twice the tail, so that each byte is moved a bounded number of times.
  if (tail_.size() > keep_.tail && tail_.size() - keep_.tail > keep_.tail) {
    const std::size_t excess = tail_.size() - keep_.tail;
    dropped_ += excess;
    tail_.erase(0, excess);
  }
}

std::uint64_t KeptStream::dropped() const {
  return dropped_ + (tail_.size() > keep_.tail ? tail_.size() - keep_.tail : 0);
}

std::string KeptStream::take() {
  if (tail_.size() > keep_.tail) {
    dropped_ += tail_.size() - keep_.tail;
    tail_.erase(0, tail_.size() - keep_.tail);
  }
  std::string whole = std::move(head_);
  if (dropped_ > 0 && keep_.tail > 0) whole += fmt::format("\n… [{} bytes not shown] …\n", dropped_);
  whole += tail_;
  tail_.clear();
  return whole;
}

std::expected<pid_t, int> start_child(const ChildStart& start) {
  Pipes p;
  if ((start.in < 0 || start.out < 0 || start.err < 0) &&
      (p.null = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
    return std::unexpected(errno);
  if (!make_pipe(p.report_read, p.report_write)) return std::unexpected(errno);
  const auto or_null = [&](int fd) { return fd >= 0 ? fd : p.null; };
  const pid_t pid = launch(start.program, start.args, start.env, start.cwd, or_null(start.in),
                           or_null(start.out), or_null(start.err), p.report_write);
  if (pid < 0) return std::unexpected(errno);
  close_fd(p.report_write);
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(p.report_read, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof exec_errno)) return pid;
  release_group(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(exec_errno != 0 ? exec_errno : ECHILD);
}

bool ProcessOutput::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

asio::awaitable<std::expected<ProcessOutput, ProcessFailure>> run_process(ProcessSpec spec) {
  auto stopping = stop_point();
  co_await std::move(stopping);
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto room = std::chrono::steady_clock::time_point::max() - start;
  if (spec.timeout != std::chrono::nanoseconds::max() && spec.timeout < room)
    deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(spec.timeout);

  Pipes pipes;
  auto spawned = spawn(spec, pipes);
  if (!spawned) co_return std::unexpected(failure(ProcessFault::start, spawned.error()));
  Child child;
  child.pid = *spawned;

  // exec's report: end of file once the program runs, errno bytes when it could not.
  Descriptor report(ex, std::exchange(pipes.report_read, -1));
  int exec_errno = 0;
  auto [report_ec, got] = co_await asio::async_read(report, asio::buffer(&exec_errno, sizeof exec_errno),
                                                    asio::as_tuple(asio::use_awaitable));
  (void)report_ec;
  if (got == sizeof exec_errno) {
    child.reaped = true;
    release_group(child.pid);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return std::unexpected(failure(ProcessFault::start, std::strerror(exec_errno)));
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (pidfd < 0) co_return std::unexpected(failure(ProcessFault::wait, std::strerror(errno)));
  Descriptor exited(ex, pidfd);
  Descriptor out(ex, std::exchange(pipes.out_read, -1));
  std::optional<Descriptor> in, err;
  if (spec.input) in.emplace(ex, std::exchange(pipes.in_write, -1));
  if (spec.capture_stderr) err.emplace(ex, std::exchange(pipes.err_read, -1));

  RunState state{.out = KeptStream(spec.keep_out), .err = KeptStream(spec.keep_err)};
  std::optional<ProcessFailure> failed;
  try {
    auto running = run_child(in ? &*in : nullptr, spec.input ? &*spec.input : nullptr, out,
                             err ? &*err : nullptr, exited, child, state);
    if (deadline) {
      asio::steady_timer timer(ex, *deadline);
      auto first = co_await (std::move(running) || timer.async_wait(asio::use_awaitable));
      if (first.index() == 1 && !state.exited) failed = failure(ProcessFault::timeout, "");
    } else {
      co_await std::move(running);
    }
  } catch (const Stop& stop) {
    failed = stop.failure;
  }
  if (failed) {
    // Awaited, so that what the child held (git's index.lock) is gone when the
    // caller goes on.
    auto stopping = stop_awaited(exited, child);
    co_await std::move(stopping);
    co_return std::unexpected(std::move(*failed));
  }
  const std::uint64_t out_dropped = state.out.dropped(), err_dropped = state.err.dropped();
  co_return ProcessOutput{.out = state.out.take(),
                          .err = state.err.take(),
                          .status = state.status,
                          .out_dropped = out_dropped,
                          .err_dropped = err_dropped};
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void set_env(std::vector<std::string>& env, std::string_view name, std::optional<std::string_view> value) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
  });
  if (value) {
    std::string entry(name);
    entry += '=';
    entry += *value;
    env.push_back(std::move(entry));
  }
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->size() > name.size() && (*it)[name.size()] == '=' && it->starts_with(name))
      return it->substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace tarn_engine::runtime
