// Delegation from the turn loop: the `research` and `spawn_agent` calls of
// one model message are read, bounded (per message and per task) and run
// before any call of the message is carried out; helpers run at the same
// time, each on its own copy of the tree, and background workers start at
// once. Their answers wait in `Work::helper_results` for the tool execution.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/research/research.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {
struct RunCtx;
}

namespace tarn_engine::agent::research {

struct HelperAnswer {
  bool ok = false;
  std::string text;
};

// One research helper or subagent on its own copy of the tree, under the
// attempt epoch the run works in.
using RunHelper = std::function<boost::asio::awaitable<HelperAnswer>(
    Engine&, const RunCtx&, std::string call_id, HelperRequest, tree::TaskTree, std::uint32_t turn,
    std::int64_t epoch, CancellationToken)>;
// Starts a background worker and answers at once.
using SpawnWorker =
    std::function<boost::asio::awaitable<HelperAnswer>(Engine&, const RunCtx&, Work&, HelperRequest)>;

// One helper's run: its record row, its time limit, the attempt check and
// the text the parent reads.
boost::asio::awaitable<HelperAnswer> run_research(Engine& engine, const RunCtx& ctx, std::string call_id,
                                                  HelperRequest request, tree::TaskTree tree,
                                                  std::uint32_t turn, std::int64_t epoch,
                                                  CancellationToken cancel);
boost::asio::awaitable<HelperAnswer> spawn_worker(Engine& engine, const RunCtx& ctx, Work& work,
                                                  HelperRequest request);

}  // namespace tarn_engine::agent::research

namespace tarn_engine::agent {

// Files the answers of the message's delegation calls (those the turn
// offered) in `work.helper_results`.
boost::asio::awaitable<void> run_delegations(Engine& engine, const RunCtx& ctx, Work& work,
                                             const std::vector<tarn_domain::api::AgentToolCallItem>& kept,
                                             const research::RunHelper& run_helper,
                                             const research::SpawnWorker& spawn);

}  // namespace tarn_engine::agent
