
/*
 * Runs the two symbol tools for the model. Each brings the task's index up to date first and then
 * asks `task_graph_context` for the graph text, which comes from a replacement function if one was
 * set and from the task's own symbol graph otherwise.
 */
#include "tarn-engine/src/agent/tools/symbol_tools.hpp"

#include <fmt/format.h>

#include "tarn-engine/src/agent/context/graph_context.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/navigation.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"

namespace tarn_engine::agent {

namespace {
// Empty until `use_task_graph` fills it, and an empty function means the built-in graph. It is
// shared by the whole process and has no lock, so set it while no tool call is running.
TaskGraph& graph_override() {
  static TaskGraph graph;
  return graph;
}
}  // namespace

void use_task_graph(TaskGraph graph) { graph_override() = std::move(graph); }

boost::asio::awaitable<Result<std::string>> task_graph_context(
    Engine& engine, const RunCtx& ctx, Work& work, std::optional<std::string> path, std::string name,
    std::shared_ptr<const std::vector<std::string>> digests) {
  if (const auto& graph = graph_override())
    co_return co_await graph(engine, ctx, work, std::move(path), std::move(name));
  // Holds `work` by reference, which therefore has to live until the await below is done.
  SymbolGraph graph = [&work](Engine& e, const RunCtx& c, std::string n, std::optional<std::string> p) {
    return task_symbol_graph(e, c, work, std::move(n), std::move(p));
  };
  co_return co_await graph_context(engine, ctx, work, std::move(name), std::move(path), std::move(graph),
                                   std::move(digests));
}

boost::asio::awaitable<Result<ToolOutcome>> read_symbol_tool(Engine& engine, const RunCtx& ctx, Work& work,
                                                             std::string name,
                                                             std::optional<std::string> path) {
  co_await Runs::task_index(work);
  // A view into `path`, which is why `path` is copied, not moved, into the graph call further
  // down.
  std::optional<std::string_view> in;
  if (path) in = *path;
  auto source = sce::read_symbol(work.tree, *work.index, name, in);
  // A name that is not found is an outcome the model can read, not an engine error; a failure of
  // the graph is passed up as an error.
  if (!source) co_return ToolOutcome{std::move(source.error()), false, false};
  auto graph_r = co_await task_graph_context(engine, ctx, work, path, name);
  auto graph = CO_TRY(std::move(graph_r));
  co_return ToolOutcome{fmt::format("{}\n{}", *source, graph), true, false};
}

boost::asio::awaitable<Result<ToolOutcome>> find_references_tool(Engine& engine, const RunCtx& ctx,
                                                                 Work& work, std::string name) {
  co_await Runs::task_index(work);
  std::optional<std::string> anywhere;
  // Without resolved references the graph's answer is itself the name search.
  auto graph_r = co_await task_graph_context(engine, ctx, work, std::move(anywhere), std::move(name));
  auto graph = CO_TRY(std::move(graph_r));
  co_return ToolOutcome{std::move(graph), true, false};
}

}  // namespace tarn_engine::agent
