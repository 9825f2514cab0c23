// Processes: the background processes of tasks' sandboxes, a command that
// keeps running while the run goes on (a dev server, a watcher), read later
// and stopped. The agent's process tools are the callers; each answer is a
// report for the model and whether the process has ended.
//
// In the Docker sandbox each process is a command container of its own, and a
// task's processes share the network namespace of one small container per
// task (its process network), which the task's later commands of the same
// network class join too, so that they reach the processes on localhost. In
// the local sandbox each process is a confined child process kept by the
// local runtime, in the task's one loopback namespace. Everything is
// registered in memory only and closed when the task's run ends.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/sandbox/process_net.hpp"
#include "tarn-engine/src/util/keyed_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::util {
class AsyncMutex;
}
namespace tarn_engine::sandbox {
class Command;
}

namespace tarn_engine::processes {

inline constexpr std::size_t MAX_PROCESSES = 8;
inline constexpr std::size_t MAX_COMMAND_BYTES = 65'536;
// The most new output one report shows.
inline constexpr std::size_t REPORT_TAIL = 16'384;

struct Report {
  std::string text;
  bool ended = false;
};

// One background process, as its runtime started it.
struct Process {
  std::string id;
  std::string command;
  std::shared_ptr<sandbox::Command> handle;
  // In a container of its own (Docker), which counts as in use.
  bool contained = false;
};

// The background processes of one task.
struct TaskProcesses {
  std::vector<Process> procs;
  // Docker: the container whose network the processes share.
  std::shared_ptr<sandbox::Command> network;
  NetClass network_class = NetClass::none;
  std::uint32_t next = 0;
};

// A task's background processes held still (see `Processes::hold_processes`)
// until `release` is awaited; dropped without it, they are resumed in the
// background. One hold of a task at a time: the next waits for this one's
// release.
class ProcessHold {
 public:
  // The task's turn to hold, given up once its processes are resumed. It keeps
  // the turns alive: a hold dropped late is resumed in the background.
  struct Turn {
    std::shared_ptr<util::KeyedMutex> turns;
    util::KeyedMutex::Guard guard;
  };

  ProcessHold(Engine& engine, std::vector<std::shared_ptr<sandbox::Command>> held)
      : engine_(&engine), held_(std::move(held)) {}
  ProcessHold(ProcessHold&& other) noexcept
      : engine_(other.engine_), held_(std::exchange(other.held_, {})), turn_(std::move(other.turn_)) {}
  ProcessHold& operator=(ProcessHold&&) = delete;
  ~ProcessHold();
  boost::asio::awaitable<void> release();

 private:
  friend class Processes;
  Engine* engine_;
  std::vector<std::shared_ptr<sandbox::Command>> held_;
  Turn turn_;
};

class Processes {
 public:
  explicit Processes(Engine& engine);
  ~Processes();
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // The agent's three tools.
  boost::asio::awaitable<Result<Report>> process_start(std::string task_id, std::string command,
                                                       std::optional<permissions::SandboxPolicy> policy,
                                                       std::uint32_t yield_seconds);
  boost::asio::awaitable<Result<Report>> process_read(std::string task_id, std::string process_id,
                                                      std::uint32_t wait_seconds);
  // "Stopped {}.\n" and the report.
  boost::asio::awaitable<Result<std::string>> process_stop(std::string task_id, std::string process_id);
  // At the end of a run: every process of the task is killed and forgotten,
  // with its process network; nothing is reported and failures are ignored.
  boost::asio::awaitable<void> processes_close(std::string task_id);

  // Holds every background process of the task still, so that what it
  // writes cannot change under a read of the workspace; one that cannot be
  // held fails the call with the others resumed.
  boost::asio::awaitable<Result<ProcessHold>> hold_processes(std::string task_id);

  // The task's process network container when its class is `cls`.
  std::optional<std::string> process_net(const std::string& task_id, NetClass cls) const;
  // Every registered process and process network container.
  std::set<std::string> live_process_containers() const;
  // Whether any background process is registered, in either runtime (for the sandbox clean-up).
  bool any_registered() const;
  // Whether the task has a registered background process, in either runtime.
  bool has_processes(const std::string& task_id) const;

 private:
  boost::asio::awaitable<Result<Report>> process_report(std::string task_id, std::string process_id,
                                                        std::uint32_t wait_seconds, bool started);
  boost::asio::awaitable<Result<Report>> macos_process_start(std::string task_id, std::string workspace,
                                                             std::string command,
                                                             std::optional<permissions::SandboxPolicy> policy,
                                                             std::uint32_t yield_seconds);
  boost::asio::awaitable<Result<Report>> docker_process_start(
      std::string task_id, std::string command, std::optional<permissions::SandboxPolicy> policy,
      std::uint32_t yield_seconds);
  // The task's workspace when its commands run in the local sandbox.
  boost::asio::awaitable<Result<std::optional<std::string>>> macos_process_workspace(
      const std::string& task_id);
  // One of a task's slots, taken where the limit is tested (ended processes
  // count until reported) and given back unless a process was registered in it.
  class Slot;
  util::AsyncMutex& start_lock(const std::string& task_id);

  Engine& engine_;
  mutable std::mutex mu_;  // "process lock"
  std::map<std::string, TaskProcesses> tasks_;
  // Starts under way per task, tested with the limit.
  std::map<std::string, std::uint32_t> reserved_;
  // A task's Docker starts run one at a time, so it gets one process network.
  std::map<std::string, std::unique_ptr<util::AsyncMutex>> start_locks_;
  // A task's holds run one at a time: the end of one must not resume the
  // processes under another (the agent's capture and the task's may meet).
  std::shared_ptr<util::KeyedMutex> hold_turns_ = std::make_shared<util::KeyedMutex>();
};

// The engine's processes, in the form the agent's tools call.
boost::asio::awaitable<Result<Report>> process_start(Engine& engine, std::string task_id, std::string command,
                                                     std::optional<permissions::SandboxPolicy> policy,
                                                     std::uint32_t yield_seconds);
boost::asio::awaitable<Result<Report>> process_read(Engine& engine, std::string task_id,
                                                    std::string process_id, std::uint32_t wait_seconds);
boost::asio::awaitable<Result<std::string>> process_stop(Engine& engine, std::string task_id,
                                                         std::string process_id);

// The report's text: the state line, then the new output (at most its last
// 16,384 bytes, on a character boundary, after "[earlier output not shown]"
// when more was new or output was lost).
std::string report_text(const std::string& id, const std::string& command, bool running, bool started,
                        std::optional<std::int64_t> exit_code, bool oom, std::string_view output, bool lost);

}  // namespace tarn_engine::processes
