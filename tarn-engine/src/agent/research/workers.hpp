// Background workers: sub-agents that change files on their own copy of the
// task's tree while the parent run goes on, each its own task on the engine's
// runtime with its own conversation and the parent's model. The parent takes
// an ended worker back by merging its changed files into its own tree, where
// a file the parent changed meanwhile keeps the parent's version.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/conversation.hpp"
#include "domain/api/skills.hpp"
#include "tarn-engine/src/agent/research/running.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::provider {
class Client;
}

namespace tarn_engine::agent {
struct RunCtx;
struct Work;
}  // namespace tarn_engine::agent

namespace tarn_engine::agent::workers {

struct WorkerCtx {
  std::string task_id;
  std::string model;
  std::shared_ptr<const provider::Client> client;
  std::vector<tarn_domain::api::SkillInfo> skills;
  std::uint32_t turn = 0;
  bool cloud = false;
  std::string access_key;
};

struct Merge {
  std::vector<std::string> applied;
  std::vector<std::string> kept;
  // Not approved at the edit gate of a chat that asks before edits.
  std::vector<std::string> declined;
  // The gate's lines (approvals, refusals), each once.
  std::vector<std::string> gate;
};

nlohmann::json wait_definition();
// The ids and the time-out in seconds, or "invalid wait_agent arguments: {}".
std::expected<std::pair<std::vector<std::string>, std::uint64_t>, std::string> parse_wait(
    std::string_view arguments);

// The worker's tree changed in place; its answer or a failure text.
boost::asio::awaitable<std::expected<std::string, std::string>> worker_loop(
    Engine& engine, const WorkerCtx& ctx, std::string task, tree::TaskTree& tree, CancellationToken cancel);
// One file tool call on the worker's tree: the text, or the failure text.
std::expected<std::string, std::string> worker_tool(tree::TaskTree& tree,
                                                    const tarn_domain::api::AgentToolCallItem& call);

// Starts a worker and answers the spawn_agent call at once: (ok, text). The
// worker's copy of the run's tree and the base it merges against are made on
// the pool, the tree lent there meanwhile.
boost::asio::awaitable<std::pair<bool, std::string>> spawn_worker(Engine& engine, const RunCtx& ctx,
                                                                  Work& work, std::string task);

// Merges the worker's changes against `base` into `tree`; paths in `keep`
// and paths the parent changed keep the parent's version, and so do paths
// in `declined`, listed apart.
Merge merge(tree::TaskTree& tree, const tree::TaskTree& base, const tree::TaskTree& worker,
            const std::set<std::string, std::less<>>& keep,
            const std::set<std::string, std::less<>>& declined = {});
std::string notice(std::string_view id, std::string_view task, const Outcome& outcome, const Merge& merge);
// The worker whose changes a `notice` says were merged into the run's tree;
// none for any other text.
std::optional<std::string> merged_worker(std::string_view text);

// Takes back every ended worker named in `ids` (every ended one when empty):
// each file it would change passes the edit gate of the agent's own file
// tools (in a read-only chat the person is asked, file by file unless they
// allow all edits), the approved ones are merged, then its notice. A worker
// leaves the list only once merged; when writing the merged files out
// fails, the notices made so far join the conversation as user items before
// the error is returned.
boost::asio::awaitable<Result<std::vector<std::string>>> collect_workers(Engine& engine, const RunCtx& ctx,
                                                                         Work& work,
                                                                         const std::vector<std::string>& ids);

// One wait_agent call: (ok, text), or an engine error (events, cancellation,
// the collection). Its result event is left in `work.tool_result` for the
// turn loop, which publishes it with the call's item.
boost::asio::awaitable<Result<std::pair<bool, std::string>>> wait_workers(
    Engine& engine, const RunCtx& ctx, Work& work, const tarn_domain::api::AgentToolCallItem& call);

// At the run's end: every listed worker's token cancelled, the list dropped.
void cancel_workers(Work& work);

}  // namespace tarn_engine::agent::workers
