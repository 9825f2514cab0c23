// Sandbox command runs for the agent's command tools: the task tree is
// flushed into the task's sandbox workspace, the command runs as a recorded
// operation of the task, and the workspace is captured back into the tree.
// Files a command merely generated (new files the project's .gitignore files
// exclude, and whatever was taken as generated before) go into the baseline
// too, so they never count as the run's changes. Whether a command may run
// and with which network access is its callers' decision.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/operations.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::sandbox {
class PendingCapture;
}
namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct RunFacts;

inline constexpr std::uint32_t DEFAULT_TOOL_TIMEOUT_S = 120;
inline constexpr std::uint32_t MAX_TOOL_TIMEOUT_S = 600;

// The model's seconds as the operation's time-out: 120 s when absent, 0 as
// 1 s, at most 600 s.
std::uint32_t tool_timeout_ms(std::optional<std::uint32_t> seconds);

// "timed out", "was killed (out of memory)" or "exit code {}" ("unknown"
// without one), in that precedence.
std::string status_line(const tarn_domain::api::OperationInfo& info);

// What one command run answers.
struct ToolAccess {
  // The status line, a line feed, "[output truncated]\n" when the stored
  // output was cut, then the output's tail.
  std::string text;
  // The operation ended SUCCEEDED.
  bool ok = false;
  // Paths taken into the baseline as generated, in byte order.
  std::vector<std::string> absorbed;
  // The operation that ran; empty when the runner refused the request.
  std::string operation_id;
};

// Runs one command of the model. A request the runner refuses as invalid (a
// command over 65,536 bytes) is answered, not failed; any other failure, and
// a cancellation seen after the command, ends the call, the tree kept as it
// was before.
boost::asio::awaitable<Result<ToolAccess>> run_tool_access(Engine& engine, const RunCtx& ctx, Work& work,
                                                           std::string command,
                                                           std::optional<std::uint32_t> timeout_seconds,
                                                           std::optional<permissions::SandboxPolicy> access);

// Takes generated paths out of the run's changes: each path that differs
// between `after` and `before` and is either generated already or new (in
// neither `base` nor `before`) and ignored by `after`'s .gitignore files is
// set in `base` as `after` has it and added to `generated`. Returns those
// paths in byte order.
std::vector<std::string> absorb_generated(tree::TaskTree& base, std::set<std::string, std::less<>>& generated,
                                          const tree::TaskTree& before, const tree::TaskTree& after);
// The same with `after.changed_paths(before)` at hand.
std::vector<std::string> absorb_generated(tree::TaskTree& base, std::set<std::string, std::less<>>& generated,
                                          const tree::TaskTree& before, const tree::TaskTree& after,
                                          const std::vector<std::string>& changed);

// Writes the tree's pending changes where a command sees them (in live mode
// also recording them as the run's live changes), then saves them as the
// task's checkpoint: a command may outlast the engine or its sandbox daemon,
// and the model's edits of the turn must survive that.
boost::asio::awaitable<Result<void>> flush_for_command(Engine& engine, const RunFacts& ctx, Work& work);

// Captures the sandbox workspace as the run's task tree after a command:
// generated paths absorbed, and in live mode every other changed path
// recorded in the live changes. A failed capture leaves the tree as it was.
// Returns the absorbed paths.
boost::asio::awaitable<Result<std::vector<std::string>>> take_capture(Engine& engine, Work& work);
// The same through a capture begun earlier (`begin_capture`).
boost::asio::awaitable<Result<std::vector<std::string>>> take_capture(
    Engine& engine, Work& work, std::shared_ptr<sandbox::PendingCapture> ahead);

}  // namespace tarn_engine::agent
