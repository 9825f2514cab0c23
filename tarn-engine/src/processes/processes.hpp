// Background processes of a task's sandbox: a command that keeps running
// while the run goes on (a dev server, a watcher), read later and stopped.
// The agent's process tools are the callers; each answer is a report for the
// model and whether the process has ended.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::processes {

struct Report {
  std::string text;
  bool ended = false;
};

// Stand-ins until the process registry and its runtimes are built: no
// process can be started (the bounds of the command are checked, then
// SANDBOX_UNAVAILABLE "background processes are not available in this engine
// yet"), so every id is unknown to reads and stops.
boost::asio::awaitable<Result<Report>> process_start(Engine& engine, std::string task_id, std::string command,
                                                     std::optional<permissions::SandboxPolicy> policy,
                                                     std::uint32_t yield_seconds);
boost::asio::awaitable<Result<Report>> process_read(Engine& engine, std::string task_id, std::string process_id,
                                                    std::uint32_t wait_seconds);
// "Stopped {}.\n" and the report.
boost::asio::awaitable<Result<std::string>> process_stop(Engine& engine, std::string task_id,
                                                         std::string process_id);

}  // namespace tarn_engine::processes
