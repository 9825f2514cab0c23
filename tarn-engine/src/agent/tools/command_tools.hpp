// The agent's command tools: "run_command" runs one command to its end in the
// task's sandbox; "start_process", "read_process" and "stop_process" start,
// read and stop a long-running command. Around a background process the
// task tree and the sandbox workspace are brought in step: the tree is
// flushed before a start, and the workspace is taken back into the tree when
// a report says the process has ended.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/processes/processes.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct RunFacts;
struct Work;
namespace tools {
struct RunArgs;
}

// A command tool's answer for the model; these tools never end the turn.
struct CommandAnswer {
  std::string text;
  bool ok = false;
};

// A command with no extra access granted.
boost::asio::awaitable<Result<CommandAnswer>> run_tool(Engine& engine, const RunCtx& ctx, Work& work,
                                                       std::string command,
                                                       std::optional<std::uint32_t> timeout_seconds);
// "run_command" after the frame's parsing: the plain run in a chat without
// stored permissions, the approval gate's run in one with them.
boost::asio::awaitable<Result<CommandAnswer>> run_command(Engine& engine, const RunCtx& ctx, Work& work,
                                                          std::string call_id, const tools::RunArgs& args);

inline constexpr std::uint32_t DEFAULT_WAIT_S = 5;
inline constexpr std::uint32_t MAX_WAIT_S = 60;
inline constexpr std::uint32_t DEFAULT_YIELD_S = 10;
inline constexpr std::uint32_t MAX_YIELD_S = 30;

// The process tools' arguments, from text that need not be JSON (then every
// key counts as missing): a missing or non-string "id" or "command" is empty;
// the two counts are non-negative integers capped, anything else the default.
struct ProcessArgs {
  std::string id;
  std::string command;
  std::uint32_t wait_seconds = DEFAULT_WAIT_S;
  std::uint32_t yield_seconds = DEFAULT_YIELD_S;
};
ProcessArgs process_args(std::string_view arguments);

bool is_process_tool(std::string_view name);
// The work-log line of a process call, cut to 300 bytes.
std::string process_summary(std::string_view name, const ProcessArgs& args);
// The first line of an answer without a trailing carriage return, cut to 300 bytes.
std::string result_summary(std::string_view text);

// The background-process service the tools call; tests hand in their own.
struct ProcessCalls {
  std::function<boost::asio::awaitable<Result<processes::Report>>(
      Engine&, std::string task_id, std::string command, std::optional<permissions::SandboxPolicy>,
      std::uint32_t yield_seconds)>
      start;
  std::function<boost::asio::awaitable<Result<processes::Report>>(
      Engine&, std::string task_id, std::string process_id, std::uint32_t wait_seconds)>
      read;
  std::function<boost::asio::awaitable<Result<std::string>>(Engine&, std::string task_id,
                                                            std::string process_id)>
      stop;
};
// The engine's own processes.
ProcessCalls engine_processes();

// One process tool call, between its two work-log events. An error of the
// process service is the answer (ok false); a failed flush or capture ends
// the call.
boost::asio::awaitable<Result<CommandAnswer>> process_tool(Engine& engine, const RunFacts& ctx, Work& work,
                                                           std::string_view name, ProcessArgs args,
                                                           const ProcessCalls& calls);

}  // namespace tarn_engine::agent
