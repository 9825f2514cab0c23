
/*
 * Runs a sandbox command on behalf of the agent and folds its effects back into the run's
 * in-memory state. Control passes from the flush to the operation, with the capture prepared
 * beside it, and then to after_command, which builds the answer. The shared state is Work:
 * take_capture replaces its tree and updates its baseline, generated set and live changes
 * together. The flush has to come before the command, because the captured tree later takes the
 * place of the one in memory as a whole.
 */
#include "tarn-engine/src/agent/tools/command_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/output_tail.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using error::EngineError;
using error::ErrorCode;
using tarn_domain::api::OperationInfo;
using tarn_domain::api::OperationRunRequest;
using tarn_domain::api::OperationStatus;

// The cap is applied while the value is still in seconds, so the product never exceeds 600,000 and
// cannot wrap: 5,000,000 s becomes 600 s and then 600,000 ms, where multiplying first would
// overflow 32 bits.
std::uint32_t tool_timeout_ms(std::optional<std::uint32_t> seconds) {
  const std::uint32_t s = seconds.value_or(DEFAULT_TOOL_TIMEOUT_S);
  if (s == 0) return 1000;
  return std::min(s, MAX_TOOL_TIMEOUT_S) * 1000;
}

// The flags are tested before the exit code, so an operation that carries both timed_out and exit
// code 137 reads "timed out", the cause rather than its symptom.
std::string status_line(const OperationInfo& info) {
  if (info.timed_out) return "timed out";
  if (info.oom_killed) return "was killed (out of memory)";
  if (info.exit_code) return fmt::format("exit code {}", *info.exit_code);
  return "exit code unknown";
}

std::vector<std::string> absorb_generated(tree::TaskTree& base, std::set<std::string, std::less<>>& generated,
                                          const tree::TaskTree& before, const tree::TaskTree& after) {
  return absorb_generated(base, generated, before, after, after.changed_paths(before));
}

std::vector<std::string> absorb_generated(tree::TaskTree& base, std::set<std::string, std::less<>>& generated,
                                          const tree::TaskTree& before, const tree::TaskTree& after,
                                          const std::vector<std::string>& changed) {
  std::vector<std::string> absorbed;
  if (changed.empty()) return absorbed;
  // Built only once something has changed, and from `after`, so a .gitignore that the command
  // itself wrote already counts for the files it wrote beside it.
  const auto ignore = after.ignore_matcher();
  for (const auto& path : changed) {
    // With "build/" ignored, a new build/a.o is taken, while an ignored file that `base` or
    // `before` already holds stays a change of the run. A path in `generated` is taken again even
    // when the ignore rules no longer match it.
    const bool take =
        generated.contains(path) || (!base.get(path) && !before.get(path) && ignore.ignored(path));
    if (!take) continue;
    const auto& files = after.files();
    // A path missing from `after` was deleted, so it leaves `base` too and the deletion does not
    // count as a change. It stays in `generated`, so it is absorbed again if it comes back.
    if (auto it = files.find(path); it != files.end())
      base.put(path, it->second.contents, it->second.mode);
    else
      base.remove(path);
    generated.insert(path);
    absorbed.push_back(path);
  }
  return absorbed;
}

// A failed write-out returns before the checkpoint is attempted.
asio::awaitable<Result<void>> flush_for_command(Engine& engine, const RunFacts& ctx, Work& work) {
  auto flushed = co_await write_out(engine, ctx, work);
  CO_TRY(std::move(flushed));
  co_return co_await checkpoint(engine, ctx, work);
}

// For callers that have begun no capture: passes on a null pending capture.
asio::awaitable<Result<std::vector<std::string>>> take_capture(Engine& engine, Work& work) {
  // Named: GCC 12 destroys a temporary inside co_await twice.
  std::shared_ptr<sandbox::PendingCapture> none;
  co_return co_await take_capture(engine, work, std::move(none));
}

asio::awaitable<Result<std::vector<std::string>>> take_capture(
    Engine& engine, Work& work, std::shared_ptr<sandbox::PendingCapture> ahead) {
  auto captured_r = co_await capture_tree(engine, work, std::move(ahead));
  auto captured = CO_TRY(std::move(captured_r));
  // Reached only with a good capture, which is why a failure leaves the tree alone. The old tree
  // is kept for the comparison that follows.
  tree::TaskTree before = std::exchange(work.tree, std::move(captured));
  const auto changed = co_await snapshots::changed_paths(work.tree, before);
  std::vector<std::string> absorbed = absorb_generated(work.base, work.generated, before, work.tree, changed);
  if (work.live) {
    for (const auto& path : changed) {
      // The binary search relies on `absorbed` being sorted; absorb_generated keeps the order of
      // `changed`, so that list must be in byte order.
      if (std::binary_search(absorbed.begin(), absorbed.end(), path)) continue;
      const std::string* now = work.tree.get(path);
      // An empty optional records a deletion. A later state replaces an earlier one: a file
      // written as "a" and then as "b" leaves one entry holding "b".
      work.touched.insert_or_assign(path, now ? std::optional<std::string>(*now) : std::nullopt);
    }
  }
  // Given away last, since the steps above still read the old tree.
  runtime::free_on_pool(std::move(before));
  co_return absorbed;
}

namespace {

// What follows the command, given its run's outcome: the output tail, then
// the capture through the container made while the command ran.
asio::awaitable<Result<ToolAccess>> after_command(Engine& engine, const RunServices& ctx, Work& work,
                                                  Result<OperationInfo> ran,
                                                  std::shared_ptr<sandbox::PendingCapture> ahead) {
  // Only InvalidRequest becomes an answer the model can read and react to. Both ways out skip the
  // capture.
  if (!ran) {
    if (ran.error().code == ErrorCode::InvalidRequest)
      co_return ToolAccess{std::move(ran.error().message), false, {}, {}};
    co_return std::unexpected(std::move(ran.error()));
  }
  const OperationInfo info = std::move(*ran);
  // The sandbox may hold the command's effects; the tree does not show them.
  if (ctx.cancel.is_cancelled()) co_return std::unexpected(EngineError::cancelled());

  // Read before the capture, so a failure here returns with the tree not yet replaced.
  auto tail_r = co_await output_tail(engine, info.operation_id, info.output_bytes);
  auto tail = CO_TRY(std::move(tail_r));
  auto absorbed_r = co_await take_capture(engine, work, std::move(ahead));
  auto absorbed = CO_TRY(std::move(absorbed_r));

  ToolAccess out;
  out.text = fmt::format("{}\n{}{}", status_line(info), info.output_truncated ? "[output truncated]\n" : "",
                         tail.text);
  // An operation that ended in another status still comes back as a value, with its file changes
  // captured.
  out.ok = info.status == OperationStatus::SUCCEEDED;
  out.absorbed = std::move(absorbed);
  out.operation_id = info.operation_id;
  co_return out;
}

}  // namespace

asio::awaitable<Result<ToolAccess>> run_tool_access(Engine& engine, const RunCtx& ctx, Work& work,
                                                    std::string command,
                                                    std::optional<std::uint32_t> timeout_seconds,
                                                    std::optional<permissions::SandboxPolicy> access) {
  // The command must see the agent's files; in live mode they are also the
  // run's recorded changes. Either way they are the checkpoint from here on.
  auto flushed = co_await flush_for_command(engine, ctx, work);
  CO_TRY(std::move(flushed));

  OperationRunRequest request{ctx.task_id, std::move(command), tool_timeout_ms(timeout_seconds),
                              util::new_id("agent-op")};
  // The capture's container is made while the command runs (it reads no
  // files until the command has ended), not after it.
  auto running = engine.operations().run_operation_with(std::move(request), std::move(access), ctx.cancel);
  auto beginning = begin_capture(engine, work);
  // A failed operation arrives as a Result and not as an exception, so `&&` does not cancel the
  // other side and still waits for it.
  auto [ran, ahead] = co_await (std::move(running) && std::move(beginning));
  // `ahead` is copied and not moved, because this frame needs it for the drop below whichever way
  // after_command returns.
  auto out = co_await after_command(engine, ctx, work, std::move(ran), ahead);
  // Not read when the call ended before the capture.
  if (ahead) co_await ahead->drop();
  co_return out;
}

}  // namespace tarn_engine::agent
