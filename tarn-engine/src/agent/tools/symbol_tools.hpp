// The read_symbol and find_references tools of a run, and the task graph's
// context about one symbol that both consult.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::agent {

// The symbol graph's references around a symbol (`path` narrows a read):
// graph_context over the run's Work, asking task_symbol_graph; `digests` as
// graph_context takes them.
boost::asio::awaitable<Result<std::string>> task_graph_context(
    Engine& engine, const RunCtx& ctx, Work& work, std::optional<std::string> path, std::string name,
    std::shared_ptr<const std::vector<std::string>> digests = {});
// Replaces the whole answer (tests of its callers). Process-wide.
using TaskGraph = std::function<boost::asio::awaitable<Result<std::string>>(
    Engine&, const RunCtx&, Work&, std::optional<std::string>, std::string)>;
void use_task_graph(TaskGraph graph);

boost::asio::awaitable<Result<ToolOutcome>> read_symbol_tool(Engine& engine, const RunCtx& ctx, Work& work,
                                                             std::string name,
                                                             std::optional<std::string> path);
boost::asio::awaitable<Result<ToolOutcome>> find_references_tool(Engine& engine, const RunCtx& ctx,
                                                                 Work& work, std::string name);

}  // namespace tarn_engine::agent
