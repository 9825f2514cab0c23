// The local runtime's background processes: a confined command left running
// after the call that started it, its output collected by a task of its own,
// read piece by piece, and ended by its process group.

#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::sandbox::macos {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr auto POLL = std::chrono::milliseconds(100);
// How long the output may go on after a kill: only a process that escaped
// the sandbox's process namespace could keep the pipes open.
constexpr auto DRAIN_AFTER_KILL = std::chrono::seconds(5);
}  // namespace

struct ProcState {
  explicit ProcState(asio::any_io_executor ex) : output(std::make_shared<OutputBuffer>()), killed_signal(ex) {
    killed_signal.expires_at(asio::steady_timer::time_point::max());
  }
  std::shared_ptr<OutputBuffer> output;
  bool exited = false;
  std::optional<int> exit_code;
  bool killed = false;
  asio::steady_timer killed_signal;

  void kill(pid_t pgid) {
    kill_group(pgid);
    killed = true;
    killed_signal.cancel();
  }
};

namespace {

// waitpid with `flags`: what it returned and the status.
std::pair<pid_t, int> reap(pid_t pid, int flags) {
  int status = 0;
  pid_t got = -1;
  while ((got = waitpid(pid, &status, flags)) < 0 && errno == EINTR) {
  }
  return {got, status};
}

asio::awaitable<void> after_kill(std::shared_ptr<ProcState> st) {
  boost::system::error_code ec;
  if (!st->killed) co_await st->killed_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  asio::steady_timer grace(co_await asio::this_coro::executor, DRAIN_AFTER_KILL);
  co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The process's own task: its output until both pipes end, then its status.
// bwrap writes to `status` until it ends, so it is held open until then; a
// set-up failure shows as the process's exit, bwrap's reason in its output.
// The sandbox's placeholders are held until it is reaped.
asio::awaitable<void> follow(pid_t pid, int out, int err, int status_fd, std::shared_ptr<ProcState> st,
                             std::shared_ptr<platform::Placeholders> placeholders) {
  auto ex = co_await asio::this_coro::executor;
  co_await (drain(out, err, st->output) || after_kill(st));
  bool ended = false;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor exited(ex, pidfd);
    boost::system::error_code ec;
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    ended = !ec;
  }
  // Seen to end, it is reaped at once; otherwise the wait is the pool's.
  auto reaped = ended ? reap(pid, WNOHANG) : std::pair<pid_t, int>(0, 0);
  if (reaped.first == 0) reaped = co_await runtime::run_blocking(&reap, pid, 0);
  const auto [got, status] = reaped;
  close(status_fd);
  if (got == pid && WIFEXITED(status)) st->exit_code = WEXITSTATUS(status);
  st->exited = true;
  placeholders.reset();
}

}  // namespace

MacosRuntime::~MacosRuntime() {
  std::lock_guard lock(tasks_mu_);
  for (auto& [task, procs] : tasks_)
    for (auto& p : procs.procs) kill_group(p->pgid);
}

asio::awaitable<std::expected<std::string, std::string>> MacosRuntime::start_process(
    std::string task_id, std::filesystem::path workdir, std::string command, sandbox::Policy policy,
    Scratch scratch, std::optional<egress::EgressProxy> egress,
    std::shared_ptr<const platform::NetNamespace> net, std::size_t limit,
    std::optional<std::filesystem::path> project) {
  auto ex = co_await asio::this_coro::executor;
  {
    // The slot is taken in the section that tests it, so starts that overlap keep the limit.
    std::lock_guard lock(tasks_mu_);
    auto& entry = tasks_[task_id];
    if (entry.procs.size() + entry.reserved >= limit)
      co_return std::unexpected(fmt::format("at most {} background processes; stop one first", limit));
    ++entry.reserved;
  }
  // Given back on every way out but a registered process, a cancelled wait included.
  auto release = [this, &task_id] {
    std::lock_guard lock(tasks_mu_);
    if (auto it = tasks_.find(task_id); it != tasks_.end() && it->second.reserved > 0) --it->second.reserved;
  };
  struct Reservation {
    decltype(release)& give_back;
    bool held = true;
    ~Reservation() {
      if (held) give_back();
    }
  } reservation{release};

  std::optional<ProxyAddress> proxy;
  if (egress) proxy = ProxyAddress{egress->port(), egress->token()};
  // A look for the project's secrets waits on the disk: on the pool.
  auto built = co_await runtime::run_blocking(&build_command_in, workdir, command, policy, scratch.tmp,
                                              scratch.cache, proxy, home(), HostEnv::current(), project);
  if (!built) co_return std::unexpected(std::move(built.error()));
  const Command& cmd = *built;
  platform::SandboxExecOptions options{
      .bwrap = bwrap_, .cwd = cmd.cwd, .env = cmd.env, .loopback = net.get()};
  auto child = platform::sandbox_exec(cmd.sandbox_exec_args, options);
  if (!child) co_return std::unexpected("could not start sandbox-exec: " + child.error());
  auto st = std::make_shared<ProcState>(ex);
  asio::co_spawn(
      ex, follow(child->pid, child->out, child->err, child->status, st, std::move(child->placeholders)),
      asio::detached);

  auto proc = std::make_unique<Proc>(Proc{.id = {},
                                          .command = command,
                                          .scratch = std::move(scratch),
                                          .state = std::move(st),
                                          .seen = 0,
                                          .egress = std::move(egress),
                                          .net = std::move(net),
                                          .pgid = child->pid > 0 ? child->pid : 0});
  std::lock_guard lock(tasks_mu_);
  auto& entry = tasks_[task_id];
  if (entry.reserved > 0) --entry.reserved;
  reservation.held = false;
  proc->id = fmt::format("p{}", ++entry.next);
  std::string id = proc->id;
  entry.procs.push_back(std::move(proc));
  co_return id;
}

bool MacosRuntime::has_process(const std::string& task_id, const std::string& id) const {
  std::lock_guard lock(tasks_mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return false;
  for (const auto& p : it->second.procs)
    if (p->id == id) return true;
  return false;
}

bool MacosRuntime::stop_process(const std::string& task_id, const std::string& id) {
  std::lock_guard lock(tasks_mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return false;
  for (auto& p : it->second.procs) {
    if (p->id != id) continue;
    p->state->kill(p->pgid);
    return true;
  }
  return false;
}

void MacosRuntime::close_task(const std::string& task_id) {
  TaskProcs gone;
  {
    std::lock_guard lock(tasks_mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return;
    gone = std::move(it->second);
    tasks_.erase(it);
  }
  for (auto& p : gone.procs) p->state->kill(p->pgid);
}

void MacosRuntime::drop_process(const std::string& task_id, const std::string& id) {
  std::unique_ptr<Proc> gone;
  {
    std::lock_guard lock(tasks_mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return;
    auto& procs = it->second.procs;
    for (auto p = procs.begin(); p != procs.end(); ++p) {
      if ((*p)->id != id) continue;
      gone = std::move(*p);
      procs.erase(p);
      break;
    }
    if (procs.empty() && it->second.reserved == 0) tasks_.erase(it);
  }
  if (gone) gone->state->kill(gone->pgid);
}

bool MacosRuntime::any_process() const {
  std::lock_guard lock(tasks_mu_);
  for (const auto& [task, procs] : tasks_)
    if (!procs.procs.empty()) return true;
  return false;
}

bool MacosRuntime::has_processes(const std::string& task_id) const {
  std::lock_guard lock(tasks_mu_);
  auto it = tasks_.find(task_id);
  return it != tasks_.end() && !it->second.procs.empty();
}

std::optional<pid_t> MacosRuntime::running_group(const std::string& task_id, const std::string& id) const {
  std::lock_guard lock(tasks_mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  for (const auto& p : it->second.procs)
    if (p->id == id && !p->state->exited && p->pgid > 0) return p->pgid;
  return std::nullopt;
}

asio::awaitable<std::optional<ProcRead>> MacosRuntime::read_process(std::string task_id, std::string id,
                                                                    std::uint32_t wait_seconds) {
  auto find = [&]() -> Proc* {
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return nullptr;
    for (auto& p : it->second.procs)
      if (p->id == id) return p.get();
    return nullptr;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    bool exited = false;
    {
      std::lock_guard lock(tasks_mu_);
      Proc* p = find();
      if (!p) co_return std::nullopt;
      exited = p->state->exited;
    }
    if (exited || std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, POLL);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  ProcRead read;
  std::string bytes;
  std::unique_ptr<Proc> dropped;
  {
    std::lock_guard lock(tasks_mu_);
    Proc* p = find();
    if (!p) co_return std::nullopt;
    read.command = p->command;
    {
      auto& out = *p->state->output;
      std::lock_guard out_lock(out.mu);
      // Output cut from the buffer before it was read is skipped.
      const std::uint64_t kept_from = out.total - out.kept;
      const std::uint64_t from = std::max(p->seen, kept_from);
      read.lost = from > p->seen;
      out.copy_newest(static_cast<std::size_t>(out.total - from), bytes);
      p->seen = out.total;
    }
    read.exited = p->state->exited;
    read.exit_code = p->state->exit_code;
    if (read.exited) {
      // What the command left behind ends with it.
      kill_group(p->pgid);
      auto& procs = tasks_[task_id].procs;
      for (auto it = procs.begin(); it != procs.end();) {
        if ((*it)->id == id) {
          dropped = std::move(*it);
          it = procs.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  read.text = workspace::lossy_utf8(bytes);
  co_return read;
}

}  // namespace tarn_engine::sandbox::macos
