
/*
 * Starts, reads, stops and freezes the background processes of tasks, kept in a registry keyed by
 * task and guarded by mu_. A start picks the local macOS runtime or Docker, reserves one of the
 * task's slots, launches the command, registers its handle and ends in the same report step that
 * later reads and stops use. That step forgets a process once it is seen to have ended. mu_ is
 * held only for short work on the maps: handles are copied or moved out first, and runtime calls
 * are awaited without it.
 */
#include "tarn-engine/src/processes/processes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <chrono>

#include "tarn-engine/src/cloud/sandbox_backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/permissions/command_net.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::processes {

namespace asio = boost::asio;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using storage::Connection;
using tarn_domain::api::SandboxBackend;

namespace {

// Bounds in seconds: the first report of a start waits 1 to 30, a read at most 60, and the report
// after a stop 2.
constexpr std::uint32_t MIN_YIELD_S = 1, MAX_YIELD_S = 30, MAX_WAIT_S = 60, STOP_WAIT_S = 2;
// A process has no time limit: its grant lasts a day.
constexpr std::int64_t PROCESS_GRANT_S = 86'400;

// Empty text counts as blank, since all_of holds on an empty range. The unsigned char parameter
// keeps bytes above 0x7F from reaching isspace as negative values, which would be undefined
// behaviour.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

using error::unavailable;

// Also the answer for a process whose end was already reported, as process_report drops it then.
EngineError unknown_read(const std::string& id) {
  return EngineError::invalid(fmt::format("no background process {}; start_process returns the ids", id));
}

// The last `n` bytes of `text`, moved forward to a character boundary.
std::string_view tail_of(std::string_view text, std::size_t n) {
  // Needs n <= text.size(), or the subtraction wraps. With 20,000 bytes and n = 16,384 it starts
  // at 3,616, then skips continuation bytes (10xxxxxx), so the result can be shorter than n but
  // never longer.
  std::size_t from = text.size() - n;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

}  // namespace

std::string report_text(const std::string& id, const std::string& command, bool running, bool started,
                        std::optional<std::int64_t> exit_code, bool oom, std::string_view output, bool lost) {
  std::string text;
  // `started` matters only while the process runs: a command that ended within its first wait gets
  // the plain end line, with its exit code if there is one.
  if (running && started)
    text = fmt::format("Started {} in the background: {}\nStill running.", id, command);
  else if (running)
    text = fmt::format("{} is still running.", id);
  else if (exit_code)
    text = fmt::format("{} ended with exit code {}{}.", id, *exit_code, oom ? " (out of memory)" : "");
  else
    text = fmt::format("{} ended.", id);
  if (output.size() > REPORT_TAIL) {
    output = tail_of(output, REPORT_TAIL);
    lost = true;
  }
  if (lost) text += "\n[earlier output not shown]";
  if (blank(output))
    text += "\n(no new output)";
  else
    text += fmt::format("\nOutput:\n{}", output);
  return text;
}

Processes::Processes(Engine& engine) : engine_(engine) {}
// Defined here because AsyncMutex is only forward-declared in the header, and destroying the
// unique_ptrs in start_locks_ needs the full type.
Processes::~Processes() = default;

// Made on a task's first Docker start and kept afterwards, so the reference stays valid while
// later starts wait on it.
util::AsyncMutex& Processes::start_lock(const std::string& task_id) {
  auto& slot = start_locks_[task_id];
  if (!slot) slot = std::make_unique<util::AsyncMutex>();
  return *slot;
}

// Keeps a start's place across its awaits. With 7 processes registered, one start reserves the
// eighth place and a second is refused at once, though the first has registered nothing yet.
class Processes::Slot {
 public:
  static Result<Slot> take(Processes& self, const std::string& task_id) {
    {
      std::lock_guard lock(self.mu_);
      auto it = self.tasks_.find(task_id);
      const std::size_t registered = it == self.tasks_.end() ? 0 : it->second.procs.size();
      if (registered + self.reserved_[task_id] >= MAX_PROCESSES)
        return std::unexpected(EngineError::invalid(
            fmt::format("at most {} background processes; stop one first", MAX_PROCESSES)));
      ++self.reserved_[task_id];
    }
    // Built after the lock's scope has ended: this temporary is destroyed once it has been moved
    // into the Result, and its destructor locks mu_, which is not recursive.
    return Slot(self, task_id);
  }
  // The moved-from slot loses its claim, so its destructor gives nothing back and the reservation
  // is returned once.
  Slot(Slot&& other) noexcept : self_(other.self_), task_(std::move(other.task_)), held_(other.held_) {
    other.held_ = false;
  }
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    std::lock_guard lock(self_.mu_);
    give_back();
  }
  // Registers the process in the slot; one without an id gets the task's next.
  std::string fill(Process process) {
    std::lock_guard lock(self_.mu_);
    auto& entry = self_.tasks_[task_];
    if (process.id.empty()) process.id = fmt::format("p{}", ++entry.next);
    std::string id = process.id;
    // Registering and giving back the reservation share one lock, so no other start sees the place
    // counted twice or briefly free: with 7 registered and 1 reserved the sum is 8 before and
    // after.
    entry.procs.push_back(std::move(process));
    give_back();
    return id;
  }

 private:
  Slot(Processes& self, std::string task) : self_(self), task_(std::move(task)) {}
  // Call with mu_ held. Clearing held_ makes it work once, so the destructor that runs after
  // `fill` changes nothing.
  void give_back() {
    if (!held_) return;
    held_ = false;
    if (auto it = self_.reserved_.find(task_);
        it != self_.reserved_.end() && it->second > 0 && --it->second == 0)
      self_.reserved_.erase(it);
  }
  Processes& self_;
  std::string task_;
  bool held_ = true;
};

// --- starting

asio::awaitable<Result<std::optional<std::string>>> Processes::macos_process_workspace(
    const std::string& task_id) {
  auto backend_r = co_await cloud::sandbox_backend(engine_);
  auto backend = CO_TRY(std::move(backend_r));
  // An empty result sends the start down the Docker path; for any other backend,
  // docker_process_start then refuses it with its own error.
  if (backend != SandboxBackend::docker) co_return std::optional<std::string>();
  auto read = [](Connection& c, auto& task_id) -> Result<std::optional<std::string>> {
    auto task = TRY(tasks::task_row(c, task_id));
    return TRY(c.query_optional<std::string>(
        "SELECT volume FROM sandbox_workspaces WHERE task_id = ? AND epoch = ? AND state = 'ready'", task_id,
        task.attempt_epoch));
  };
  auto spec_r = co_await engine_.storage().read(read, task_id);
  auto spec = CO_TRY(std::move(spec_r));
  // With no ready workspace for the current attempt the Docker path is taken too; it looks for the
  // same row and reports that there is none yet.
  if (!spec) co_return std::optional<std::string>();
  // A "bind:" workspace counts as local only if local_is_macos says so, while a "macos:" one skips
  // that question. Any other prefix goes to Docker.
  if (spec->starts_with("bind:")) {
    auto macos_r = co_await engine_.local_sandbox().local_is_macos();
    if (!CO_TRY(std::move(macos_r))) co_return std::optional<std::string>();
  } else if (!spec->starts_with("macos:")) {
    co_return std::optional<std::string>();
  }
  if (!local_sandbox::macos_workdir(*spec)) co_return std::optional<std::string>();
  co_return spec;
}

asio::awaitable<Result<Report>> Processes::process_start(std::string task_id, std::string command,
                                                         std::optional<permissions::SandboxPolicy> policy,
                                                         std::uint32_t yield_seconds) {
  if (blank(command) || command.size() > MAX_COMMAND_BYTES)
    co_return std::unexpected(EngineError::invalid("command must be 1..=65536 bytes"));
  auto workspace_r = co_await macos_process_workspace(task_id);
  auto workspace = CO_TRY(std::move(workspace_r));
  // A request of 0 becomes 1 second and 45 becomes 30.
  const std::uint32_t yield = std::clamp(yield_seconds, MIN_YIELD_S, MAX_YIELD_S);
  if (workspace)
    co_return co_await macos_process_start(std::move(task_id), std::move(*workspace), std::move(command),
                                           std::move(policy), yield);
  co_return co_await docker_process_start(std::move(task_id), std::move(command), std::move(policy), yield);
}

asio::awaitable<Result<Report>> Processes::macos_process_start(
    std::string task_id, std::string workspace, std::string command,
    std::optional<permissions::SandboxPolicy> policy, std::uint32_t yield_seconds) {
  auto& local = engine_.local_sandbox();
  auto policy_r = co_await local.macos_policy(task_id, std::move(policy));
  auto chosen = CO_TRY(std::move(policy_r));
  auto root_r = co_await local.project_root(task_id);
  auto root = CO_TRY(std::move(root_r));
  auto runtime = local.macos_runtime();
  auto setup = co_await runtime->set_up(task_id, {}, chosen, 0);
  if (!setup) co_return std::unexpected(unavailable(std::move(setup.error())));
  // Taken before the command starts and held over the await; if start_command fails, the
  // destructor frees the place. This path creates no process network, so it does without the start
  // lock.
  auto slot_r = Slot::take(*this, task_id);
  auto slot = CO_TRY(std::move(slot_r));
  sandbox::CommandSpec spec;
  spec.task_id = task_id;
  spec.kind = "process";
  spec.workspace = std::move(workspace);
  spec.command = command;
  spec.policy = std::move(chosen);
  spec.project_root = std::move(root);
  auto started = co_await runtime->start_command(std::move(spec), std::move(*setup));
  if (!started) co_return std::unexpected(unavailable(std::move(started.error())));
  // The id is left empty, so `fill` numbers the process only once it has started, and a failed
  // start uses up no id here.
  std::string id = slot.fill(Process{.id = {}, .command = std::move(command), .handle = std::move(*started)});
  co_return co_await process_report(std::move(task_id), std::move(id), yield_seconds, true);
}

asio::awaitable<Result<Report>> Processes::docker_process_start(
    std::string task_id, std::string command, std::optional<permissions::SandboxPolicy> policy,
    std::uint32_t yield_seconds) {
  // Held until the process is registered, which covers both the test for a process network and its
  // creation. Starts queued here have no slot yet, so the limit is tested when their turn comes.
  auto held = co_await start_lock(task_id).lock();
  auto slot_r = Slot::take(*this, task_id);
  auto slot = CO_TRY(std::move(slot_r));

  const std::string operation_id = util::new_id("proc");
  auto backend_r = co_await cloud::sandbox_backend(engine_);
  if (CO_TRY(std::move(backend_r)) != SandboxBackend::docker)
    co_return std::unexpected(
        EngineError::invalid("background processes need the Docker sandbox; use run_command"));
  auto docker_r = co_await engine_.local_sandbox().docker_runtime();
  auto docker = CO_TRY(std::move(docker_r));
  struct Found {
    std::int64_t epoch = 0;
    std::string volume, image;
  };
  auto read = [](Connection& c, auto& task_id) -> Result<std::optional<Found>> {
    auto task = TRY(tasks::task_row(c, task_id));
    auto st = TRY(c.query(
        "SELECT volume, image FROM sandbox_workspaces WHERE task_id = ? AND epoch = ? AND state = 'ready'",
        task_id, task.attempt_epoch));
    if (!TRY(st.step())) return std::optional<Found>();
    return std::optional<Found>(Found{task.attempt_epoch, st.row().text(0), st.row().text(1)});
  };
  auto found_r = co_await engine_.storage().read(read, task_id);
  auto found = CO_TRY(std::move(found_r));
  if (!found) co_return std::unexpected(EngineError::invalid("no sandbox workspace for this task yet"));
  auto net_r = co_await permissions::command_net(engine_, task_id, std::move(policy));
  auto net = CO_TRY(std::move(net_r));
  // The grant's end is in whole seconds: at now_ms 1,700,000,000,999 it is 1,700,000,000 + 86,400
  // = 1,700,086,400.
  auto setup_r = co_await permissions::set_up_net(*docker, task_id, operation_id, net,
                                                  util::now_ms() / 1000 + PROCESS_GRANT_S);
  auto setup = CO_TRY(std::move(setup_r));
  // Worked out now because `net` is moved into the spec further down.
  const NetClass cls = class_of(net);

  std::optional<std::string> network;
  bool has_network = false;
  {
    std::lock_guard lock(mu_);
    // The start that made the network fixed its class until processes_close. If that was `none`
    // and this plan is `egress`, `network` stays empty and no second network is made.
    if (auto it = tasks_.find(task_id); it != tasks_.end() && it->second.network) {
      has_network = true;
      if (it->second.network_class == cls) network = it->second.network->locator();
    }
  }
  if (!has_network) {
    // Awaited without mu_; the start lock is what keeps another start from making a second network
    // between the test above and the store below. It is registered before the process starts, so
    // it remains for later starts if start_command fails.
    auto made = co_await docker->start_process_network(task_id, found->image, *setup);
    if (!made) co_return std::unexpected(unavailable(std::move(made.error())));
    std::shared_ptr<sandbox::Command> shared = std::move(*made);
    network = shared->locator();
    std::lock_guard lock(mu_);
    auto& entry = tasks_[task_id];
    entry.network = std::move(shared);
    entry.network_class = cls;
  }
  std::string process_id;
  {
    std::lock_guard lock(mu_);
    // The number is taken before the start, so a failed one leaves a gap: p1, a failed p2, then
    // p3.
    process_id = fmt::format("p{}", ++tasks_[task_id].next);
  }

  sandbox::CommandSpec spec;
  spec.operation_id = operation_id;
  spec.task_id = task_id;
  spec.epoch = found->epoch;
  spec.kind = "process";
  spec.workspace = found->volume;
  spec.image = found->image;
  spec.command = command;
  spec.limits = engine_.operations().limits();
  spec.policy = std::move(net);
  // Outside the process network (another class) the process keeps its own plan.
  spec.join = network;
  auto started = co_await docker->start_command(std::move(spec), std::move(setup));
  if (!started) co_return std::unexpected(unavailable(std::move(started.error())));
  slot.fill(Process{.id = process_id, .command = command, .handle = std::move(*started), .contained = true});
  // The next start of the task need not wait for this one's first report.
  held.unlock();
  co_return co_await process_report(std::move(task_id), std::move(process_id), yield_seconds, true);
}

// --- reports

asio::awaitable<Result<Report>> Processes::process_report(std::string task_id, std::string process_id,
                                                          std::uint32_t wait_seconds, bool started) {
  // The shared handle is copied out so that the wait, up to 60 seconds, runs without mu_, and so
  // that the command object outlives its entry if processes_close removes it meanwhile.
  std::shared_ptr<sandbox::Command> handle;
  std::string command;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it != tasks_.end())
      for (const auto& p : it->second.procs)
        if (p.id == process_id) {
          handle = p.handle;
          command = p.command;
        }
  }
  if (!handle) co_return std::unexpected(unknown_read(process_id));
  auto read = co_await handle->read(std::chrono::seconds(wait_seconds), REPORT_TAIL);
  if (!read) co_return std::unexpected(unavailable(std::move(read.error())));
  const std::string fresh = workspace::lossy_utf8(read->output);
  Report report{report_text(process_id, command, read->running, started, read->end.exit_code,
                            read->end.oom_killed, fresh, read->lost),
                !read->running};
  // Dropping an ended process frees its place under the limit, and its id is unknown from then on.
  // A failed read has returned above and leaves the process registered.
  if (!read->running) {
    {
      std::lock_guard lock(mu_);
      if (auto it = tasks_.find(task_id); it != tasks_.end())
        std::erase_if(it->second.procs, [&](const Process& p) { return p.id == process_id; });
    }
    (void)co_await handle->release();
  }
  co_return report;
}

asio::awaitable<Result<Report>> Processes::process_read(std::string task_id, std::string process_id,
                                                        std::uint32_t wait_seconds) {
  // Only the top is bounded: 90 becomes 60, and 0 is passed on as it is.
  const std::uint32_t wait = std::min(wait_seconds, MAX_WAIT_S);
  co_return co_await process_report(std::move(task_id), std::move(process_id), wait, false);
}

asio::awaitable<Result<std::string>> Processes::process_stop(std::string task_id, std::string process_id) {
  std::shared_ptr<sandbox::Command> handle;
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(task_id); it != tasks_.end())
      for (const auto& p : it->second.procs)
        if (p.id == process_id) handle = p.handle;
  }
  if (!handle)
    co_return std::unexpected(EngineError::invalid(fmt::format("no background process {}", process_id)));
  // The process stays registered while it is stopped, since process_report looks it up by id again
  // to read its last output.
  auto stopped = co_await handle->stop();
  if (!stopped) co_return std::unexpected(unavailable(std::move(stopped.error())));
  auto report_r = co_await process_report(task_id, process_id, STOP_WAIT_S, false);
  auto report = CO_TRY(std::move(report_r));
  co_return fmt::format("Stopped {}.\n{}", process_id, report.text);
}

asio::awaitable<void> Processes::processes_close(std::string task_id) {
  TaskProcesses entry;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) co_return;
    // The entry leaves the registry before the awaits below, so reads and queries no longer find
    // these processes while they are being stopped. The id counter goes with it: a later start of
    // the task begins at p1 again.
    entry = std::move(it->second);
    tasks_.erase(it);
  }
  for (const auto& p : entry.procs) {
    (void)co_await p.handle->stop();
    (void)co_await p.handle->release();
  }
  // The network goes last, after the processes that share it.
  if (entry.network) {
    (void)co_await entry.network->stop();
    (void)co_await entry.network->release();
  }
}

// --- holding still

namespace {

// The turn goes once all are resumed.
asio::awaitable<void> resume_all(std::vector<std::shared_ptr<sandbox::Command>> held,
                                 ProcessHold::Turn turn) {
  // Both parameters are held by value, as the detached call outlives the ProcessHold that spawned
  // it. A failed resume is ignored, so the rest are still resumed and the turn is given up.
  for (const auto& h : held) (void)co_await h->resume();
  turn.guard.unlock();
}

}  // namespace

ProcessHold::~ProcessHold() {
  // Nothing is left to do after `release` or a move, as both take the handles and the turn out of
  // the object.
  if (held_.empty() && !turn_.guard.owns_lock()) return;
  // A capture cancelled mid-read must not leave the processes frozen.
  asio::co_spawn(engine_->executor(), resume_all(std::move(held_), std::move(turn_)), asio::detached);
}

asio::awaitable<void> ProcessHold::release() {
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto held = std::exchange(held_, {});
  auto turn = std::move(turn_);
  co_await resume_all(std::move(held), std::move(turn));
}

asio::awaitable<Result<ProcessHold>> Processes::hold_processes(std::string task_id) {
  // The turn is awaited before the list is read, so the list shows the processes registered once
  // the previous hold has ended, not those from when this call began to wait.
  auto guard = co_await hold_turns_->lock(task_id);
  ProcessHold::Turn turn{hold_turns_, std::move(guard)};
  std::vector<std::shared_ptr<sandbox::Command>> handles;
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(task_id); it != tasks_.end())
      for (const auto& p : it->second.procs) handles.push_back(p.handle);
  }
  // Each is in the hold before it is asked to stop, so a cancelled call
  // resumes it too.
  ProcessHold hold(engine_, {});
  hold.turn_ = std::move(turn);
  for (auto& h : handles) {
    hold.held_.push_back(h);
    auto stopped = co_await h->hold();
    if (!stopped) {
      // Awaited before the error is returned, so by then the resumes have been tried and the
      // task's turn is free for the next hold.
      co_await hold.release();
      co_return std::unexpected(unavailable(std::move(stopped.error())));
    }
  }
  // The return moves the hold out, which empties the local one, so its destructor does not resume
  // what the caller now holds.
  co_return hold;
}

// --- queries

std::optional<std::string> Processes::process_net(const std::string& task_id, NetClass cls) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  // The class alone is not enough: an entry made by a local start has no network but still has the
  // default class `none`, which would match a `cls` of `none`.
  if (it == tasks_.end() || it->second.network_class != cls || !it->second.network) return std::nullopt;
  return it->second.network->locator();
}

std::set<std::string> Processes::live_process_containers() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [task, entry] : tasks_) {
    // The network container is listed even when all its processes have ended, until
    // processes_close removes the entry. Local child processes are left out below by `contained`.
    if (entry.network) out.insert(entry.network->locator());
    for (const auto& p : entry.procs)
      if (p.contained) out.insert(p.handle->locator());
  }
  return out;
}

bool Processes::any_registered() const {
  std::lock_guard lock(mu_);
  // An entry by itself proves nothing: it outlives its last process, keeping the id counter and
  // any process network.
  for (const auto& [task, entry] : tasks_)
    if (!entry.procs.empty()) return true;
  return false;
}

bool Processes::has_processes(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  // A process that has ended still counts until a report has shown its end.
  return it != tasks_.end() && !it->second.procs.empty();
}

// --- the tools' entry points

asio::awaitable<Result<Report>> process_start(Engine& engine, std::string task_id, std::string command,
                                              std::optional<permissions::SandboxPolicy> policy,
                                              std::uint32_t yield_seconds) {
  // The checks and bounds are applied in the member function, so these entry points pass their
  // arguments on unchanged.
  co_return co_await engine.processes().process_start(std::move(task_id), std::move(command),
                                                      std::move(policy), yield_seconds);
}

asio::awaitable<Result<Report>> process_read(Engine& engine, std::string task_id, std::string process_id,
                                             std::uint32_t wait_seconds) {
  co_return co_await engine.processes().process_read(std::move(task_id), std::move(process_id), wait_seconds);
}

asio::awaitable<Result<std::string>> process_stop(Engine& engine, std::string task_id,
                                                  std::string process_id) {
  co_return co_await engine.processes().process_stop(std::move(task_id), std::move(process_id));
}

}  // namespace tarn_engine::processes
