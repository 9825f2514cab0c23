// The task's symbol-graph context about one symbol: the resolved graph from
// the code intelligence when it answers, else a syntax fallback over the
// run's code index that says so. Answers are cached in the run's Work against
// the task tree's digest; each answer is recorded as an efficiency event.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct RunFacts;
struct Work;

// The resolved graph of a symbol, or why there is none.
using SymbolGraph = std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(
    Engine&, const RunCtx&, std::string name, std::optional<std::string> path)>;

// The code intelligence's graph of the task's symbol, from task views over
// the run's tree; why there is none otherwise.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> task_symbol_graph(
    Engine& engine, const RunFacts& ctx, const Work& work, std::string name, std::optional<std::string> path);

// True only for the exact setting "off" of TARN_TASK_GRAPH.
bool task_graph_off(const char* setting);

// `graph` asks for the resolved graph (task_symbol_graph in a run).
// `digests`: the tree's content digests (sce::content_digests) when the
// caller has them; else they are made here.
boost::asio::awaitable<Result<std::string>> graph_context(
    Engine& engine, const RunCtx& ctx, Work& work, std::string name, std::optional<std::string> path,
    SymbolGraph graph, std::shared_ptr<const std::vector<std::string>> digests = {});

}  // namespace tarn_engine::agent
