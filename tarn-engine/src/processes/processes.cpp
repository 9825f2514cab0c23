// GCC 12 misreads the coroutine frame allocator (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/processes/processes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "tarn-engine/src/cloud/sandbox_backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/permissions/command_net.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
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

constexpr std::uint32_t MIN_YIELD_S = 1, MAX_YIELD_S = 30, MAX_WAIT_S = 60, STOP_WAIT_S = 2;
// A process has no time limit: its grant lasts a day.
constexpr std::int64_t PROCESS_GRANT_S = 86'400;

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

EngineError unavailable(std::string message) {
  return EngineError(ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION, std::move(message));
}

EngineError unknown_read(const std::string& id) {
  return EngineError::invalid(fmt::format("no background process {}; start_process returns the ids", id));
}

// The last `n` bytes of `text`, moved forward to a character boundary.
std::string_view tail_of(std::string_view text, std::size_t n) {
  std::size_t from = text.size() - n;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

}  // namespace

std::string report_text(const std::string& id, const std::string& command, bool running, bool started,
                        std::optional<std::int64_t> exit_code, bool oom, std::string_view output, bool lost) {
  std::string text;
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
Processes::~Processes() = default;

util::AsyncMutex& Processes::start_lock(const std::string& task_id) {
  auto& slot = start_locks_[task_id];
  if (!slot) slot = std::make_unique<util::AsyncMutex>();
  return *slot;
}

// --- starting

asio::awaitable<Result<std::optional<std::string>>> Processes::macos_process_workdir(
    const std::string& task_id) {
  auto backend_r = co_await cloud::sandbox_backend(engine_);
  auto backend = CO_TRY(std::move(backend_r));
  if (backend != SandboxBackend::docker) co_return std::optional<std::string>();
  auto read = [](Connection& c, auto& task_id) -> Result<std::optional<std::string>> {
    auto task = TRY(tasks::task_row(c, task_id));
    return TRY(c.query_optional<std::string>(
        "SELECT volume FROM sandbox_workspaces WHERE task_id = ? AND epoch = ? AND state = 'ready'", task_id,
        task.attempt_epoch));
  };
  auto spec_r = co_await engine_.storage().read(read, task_id);
  auto spec = CO_TRY(std::move(spec_r));
  if (!spec) co_return std::optional<std::string>();
  if (spec->starts_with("bind:")) {
    auto macos_r = co_await engine_.local_sandbox().local_is_macos();
    if (!CO_TRY(std::move(macos_r))) co_return std::optional<std::string>();
  } else if (!spec->starts_with("macos:")) {
    co_return std::optional<std::string>();
  }
  auto dir = local_sandbox::macos_workdir(*spec);
  co_return dir ? std::optional<std::string>(dir->string()) : std::nullopt;
}

asio::awaitable<Result<Report>> Processes::process_start(std::string task_id, std::string command,
                                                         std::optional<permissions::SandboxPolicy> policy,
                                                         std::uint32_t yield_seconds) {
  if (blank(command) || command.size() > MAX_COMMAND_BYTES)
    co_return std::unexpected(EngineError::invalid("command must be 1..=65536 bytes"));
  auto workdir_r = co_await macos_process_workdir(task_id);
  auto workdir = CO_TRY(std::move(workdir_r));
  const std::uint32_t yield = std::clamp(yield_seconds, MIN_YIELD_S, MAX_YIELD_S);
  if (workdir)
    co_return co_await macos_process_start(std::move(task_id), std::move(*workdir), std::move(command),
                                           std::move(policy), yield);
  co_return co_await docker_process_start(std::move(task_id), std::move(command), std::move(policy), yield);
}

asio::awaitable<Result<Report>> Processes::macos_process_start(
    std::string task_id, std::string workdir, std::string command,
    std::optional<permissions::SandboxPolicy> policy, std::uint32_t yield_seconds) {
  auto& local = engine_.local_sandbox();
  auto policy_r = co_await local.macos_policy(task_id, std::move(policy));
  auto chosen = CO_TRY(std::move(policy_r));
  auto scratch = sandbox::macos::Scratch::create(local.macos_scratch_base());
  if (!scratch)
    co_return std::unexpected(
        unavailable("could not make the sandbox scratch folder: " + scratch.error().message()));
  auto ns_r = co_await local.task_net(task_id, chosen);
  auto ns = CO_TRY(std::move(ns_r));
  auto proxy_r = co_await local.macos_egress(chosen, ns.get());
  auto proxy = CO_TRY(std::move(proxy_r));
  auto started =
      local.runtime().start_process(co_await asio::this_coro::executor, task_id, workdir, command, chosen,
                                    std::move(*scratch), std::move(proxy), std::move(ns), MAX_PROCESSES);
  if (!started) {
    if (started.error().starts_with("at most"))
      co_return std::unexpected(EngineError::invalid(started.error()));
    co_return std::unexpected(unavailable(started.error()));
  }
  co_return co_await macos_process_report(std::move(task_id), *started, yield_seconds, true);
}

asio::awaitable<Result<Report>> Processes::docker_process_start(
    std::string task_id, std::string command, std::optional<permissions::SandboxPolicy> policy,
    std::uint32_t yield_seconds) {
  auto held = co_await start_lock(task_id).lock();
  {
    // The slot is taken where the limit is tested; ended processes count until reported.
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    const std::size_t registered = it == tasks_.end() ? 0 : it->second.procs.size();
    if (registered + reserved_[task_id] >= MAX_PROCESSES)
      co_return std::unexpected(EngineError::invalid(
          fmt::format("at most {} background processes; stop one first", MAX_PROCESSES)));
    ++reserved_[task_id];
  }
  // Gives the slot back unless the process was registered in it.
  struct Release {
    Processes& self;
    const std::string& task;
    bool armed = true;
    void now() {
      if (!armed) return;
      armed = false;
      if (auto it = self.reserved_.find(task);
          it != self.reserved_.end() && it->second > 0 && --it->second == 0)
        self.reserved_.erase(it);
    }
    ~Release() {
      std::lock_guard lock(self.mu_);
      now();
    }
  } release{*this, task_id};

  const std::string operation_id = util::new_id("proc");
  auto backend_r = co_await cloud::sandbox_backend(engine_);
  if (CO_TRY(std::move(backend_r)) != SandboxBackend::docker)
    co_return std::unexpected(
        EngineError::invalid("background processes need the Docker sandbox; use run_command"));
  auto docker_r = co_await engine_.docker().sandbox();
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
  auto net_r = co_await permissions::command_net(engine_, docker, task_id, operation_id, std::move(policy),
                                                 util::now_ms() / 1000 + PROCESS_GRANT_S);
  auto net = CO_TRY(std::move(net_r));
  const NetClass cls = class_of(net);

  std::optional<std::string> network;
  bool has_network = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(task_id); it != tasks_.end() && it->second.network) {
      has_network = true;
      if (it->second.network_class == cls) network = it->second.network;
    }
  }
  if (!has_network) {
    auto made = co_await docker->start_process_net(
        task_id, found->image, net.full ? std::optional<std::string>("bridge") : net.network);
    if (!made) co_return std::unexpected(unavailable(std::move(made.error())));
    std::lock_guard lock(mu_);
    auto& entry = tasks_[task_id];
    entry.network = *made;
    entry.network_class = cls;
    network = *made;
  }
  std::string process_id;
  {
    std::lock_guard lock(mu_);
    process_id = fmt::format("p{}", ++tasks_[task_id].next);
  }

  sandbox::docker::OperationSpec spec;
  spec.operation_id = operation_id;
  spec.task_id = task_id;
  spec.epoch = found->epoch;
  spec.kind = "process";
  spec.workspace = found->volume;
  spec.read_only = net.read_only;
  spec.image = found->image;
  spec.command = command;
  spec.limits = engine_.operations().limits();
  // Outside the process network (another class) the process keeps its own plan.
  spec.bridge = net.full && !network;
  spec.egress_network = net.network;
  spec.egress_grant = net.grant;
  spec.network_container = network;
  auto started = co_await docker->start_operation(std::move(spec));
  if (!started) co_return std::unexpected(unavailable(std::move(started.error())));
  {
    std::lock_guard lock(mu_);
    tasks_[task_id].procs.push_back(Process{process_id, started->id, command, 0});
    release.now();
  }
  // The next start of the task need not wait for this one's first report.
  held.unlock();
  co_return co_await process_report(std::move(task_id), std::move(process_id), yield_seconds, true);
}

// --- reports

asio::awaitable<Result<Report>> Processes::process_report(std::string task_id, std::string process_id,
                                                          std::uint32_t wait_seconds, bool started) {
  std::string container, command;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    const Process* found = nullptr;
    if (it != tasks_.end())
      for (const auto& p : it->second.procs)
        if (p.id == process_id) found = &p;
    if (!found) co_return std::unexpected(unknown_read(process_id));
    container = found->container;
    command = found->command;
    seen = found->seen;
  }
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  auto status = co_await docker->wait(container, std::chrono::seconds(wait_seconds));
  if (!status) co_return std::unexpected(unavailable(std::move(status.error())));
  auto output = co_await docker->read_output(container);
  if (!output) co_return std::unexpected(unavailable(std::move(output.error())));
  const std::string& bytes = output->bytes;
  bool lost = output->dropped;
  std::size_t start = 0;
  if (seen <= bytes.size()) {
    start = seen;
  } else {
    // The retained log was cut below what was shown: its newest part.
    start = bytes.size() > REPORT_TAIL ? bytes.size() - REPORT_TAIL : 0;
    lost = true;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(task_id); it != tasks_.end())
      for (auto& p : it->second.procs)
        if (p.id == process_id) p.seen = bytes.size();
  }
  const bool running = status->running;
  const std::string fresh = workspace::lossy_utf8(std::string_view(bytes).substr(start));
  Report report{
      report_text(process_id, command, running, started, status->exit_code, status->oom_killed, fresh, lost),
      !running};
  if (!running) {
    {
      std::lock_guard lock(mu_);
      if (auto it = tasks_.find(task_id); it != tasks_.end())
        std::erase_if(it->second.procs, [&](const Process& p) { return p.id == process_id; });
    }
    (void)co_await docker->remove_container(container);
  }
  co_return report;
}

asio::awaitable<Result<Report>> Processes::macos_process_report(std::string task_id, std::string process_id,
                                                                std::uint32_t wait_seconds, bool started) {
  auto read = co_await engine_.local_sandbox().runtime().read_process(task_id, process_id, wait_seconds);
  if (!read) co_return std::unexpected(unknown_read(process_id));
  co_return Report{report_text(process_id, read->command, !read->exited, started, read->exit_code, false,
                               read->text, false),
                   read->exited};
}

asio::awaitable<Result<Report>> Processes::process_read(std::string task_id, std::string process_id,
                                                        std::uint32_t wait_seconds) {
  const std::uint32_t wait = std::min(wait_seconds, MAX_WAIT_S);
  if (engine_.local_sandbox().runtime().has_process(task_id, process_id))
    co_return co_await macos_process_report(std::move(task_id), std::move(process_id), wait, false);
  co_return co_await process_report(std::move(task_id), std::move(process_id), wait, false);
}

asio::awaitable<Result<std::string>> Processes::process_stop(std::string task_id, std::string process_id) {
  if (engine_.local_sandbox().runtime().stop_process(task_id, process_id)) {
    auto report_r = co_await macos_process_report(task_id, process_id, STOP_WAIT_S, false);
    auto report = CO_TRY(std::move(report_r));
    co_return fmt::format("Stopped {}.\n{}", process_id, report.text);
  }
  std::string container;
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(task_id); it != tasks_.end())
      for (const auto& p : it->second.procs)
        if (p.id == process_id) container = p.container;
  }
  if (container.empty())
    co_return std::unexpected(EngineError::invalid(fmt::format("no background process {}", process_id)));
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  auto stopped = co_await docker->stop(container);
  if (!stopped) co_return std::unexpected(unavailable(std::move(stopped.error())));
  auto report_r = co_await process_report(task_id, process_id, STOP_WAIT_S, false);
  auto report = CO_TRY(std::move(report_r));
  co_return fmt::format("Stopped {}.\n{}", process_id, report.text);
}

asio::awaitable<void> Processes::processes_close(std::string task_id) {
  engine_.local_sandbox().runtime().close_task(task_id);
  TaskProcesses entry;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) co_return;
    entry = std::move(it->second);
    tasks_.erase(it);
  }
  auto docker_r = co_await engine_.docker().sandbox();
  if (!docker_r) co_return;
  auto& docker = *docker_r;
  for (const auto& p : entry.procs) {
    (void)co_await docker->stop(p.container);
    (void)co_await docker->remove_container(p.container);
  }
  if (entry.network) {
    (void)co_await docker->stop(*entry.network);
    (void)co_await docker->remove_container(*entry.network);
  }
}

// --- queries

std::optional<std::string> Processes::process_net(const std::string& task_id, NetClass cls) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end() || it->second.network_class != cls) return std::nullopt;
  return it->second.network;
}

std::set<std::string> Processes::live_process_containers() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [task, entry] : tasks_) {
    if (entry.network) out.insert(*entry.network);
    for (const auto& p : entry.procs) out.insert(p.container);
  }
  return out;
}

bool Processes::any_registered() const {
  if (engine_.local_sandbox().runtime().any_process()) return true;
  std::lock_guard lock(mu_);
  for (const auto& [task, entry] : tasks_)
    if (!entry.procs.empty()) return true;
  return false;
}

bool Processes::has_processes(const std::string& task_id) const {
  if (engine_.local_sandbox().runtime().has_processes(task_id)) return true;
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  return it != tasks_.end() && !it->second.procs.empty();
}

// --- the tools' entry points

asio::awaitable<Result<Report>> process_start(Engine& engine, std::string task_id, std::string command,
                                              std::optional<permissions::SandboxPolicy> policy,
                                              std::uint32_t yield_seconds) {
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
