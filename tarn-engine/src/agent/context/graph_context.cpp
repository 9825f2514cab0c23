
/*
 * Answers a question about one symbol with a resolved graph as JSON text, or with a syntax listing
 * when no graph can be had. graph_context first brings the index in work up to date, then drops
 * cached entries if the tree's digest has changed, and after that looks up the name and path. A
 * miss goes to the callback passed in, and its outcome is cached in work once the event is
 * recorded.
 */
#include "tarn-engine/src/agent/context/graph_context.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "tarn-engine/src/agent/tools/navigation.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<std::expected<json, std::string>> task_symbol_graph(Engine& engine, const RunFacts& ctx,
                                                                    const Work& work, std::string name,
                                                                    std::optional<std::string> path) {
  // graph_context refreshed the task index from the tree just before.
  if (!work.index) co_return std::unexpected(std::string("no task index"));
  auto graph = co_await engine.semantics().task_symbol_graph(ctx.task_id, std::move(name), std::move(path),
                                                             work.tree, *work.index);
  if (!graph) co_return std::unexpected(std::move(graph.error().message));
  co_return std::move(*graph);
}

// The null test comes first because building a string_view from a null pointer is undefined. An
// unset variable, "OFF" and "0" all leave the graph on.
bool task_graph_off(const char* setting) { return setting && std::string_view(setting) == "off"; }

asio::awaitable<Result<std::string>> graph_context(Engine& engine, const RunCtx& ctx, Work& work,
                                                   std::string name, std::optional<std::string> path,
                                                   SymbolGraph graph, sce::Digests digests) {
  auto& turns = engine.agent_turns();
  GraphCache& cache = work.graph;
  // 1.
  if (!work.index) work.index.emplace();
  if (!digests) digests = co_await sce::content_digests(work.tree);
  co_await work.index->update(work.tree, digests);
  // 2.
  // Kept from the selection's facts, usually: else a short pass over the digests.
  auto kept = work.tree.kept_digest();
  const std::string digest = kept ? std::move(*kept) : work.tree.digest(*digests);
  // The cache holds one tree version at a time: a changed digest discards every entry, including
  // those about untouched files.
  if (digest != cache.digest) {
    cache.entries.clear();
    cache.digest = digest;
  }
  // 3.
  const std::string key = name + ":" + path.value_or("");
  json where = {{"name", name}, {"path", path ? json(*path) : json(nullptr)}};
  auto found = cache.entries.find(key);
  if (found != cache.entries.end()) {
    auto noted = co_await turns.efficiency_event(ctx, work, "graph_cache_hit", where);
    CO_TRY(std::move(noted));
  } else {
    // 4-5. Cached only once its event is written.
    std::expected<json, std::string> outcome =
        std::unexpected(std::string("paired graph ablation: disabled"));
    if (!task_graph_off(std::getenv("TARN_TASK_GRAPH"))) outcome = co_await graph(engine, ctx, name, path);
    json detail = where;
    detail["reason"] = outcome ? json(nullptr) : json(outcome.error());
    auto noted =
        co_await turns.efficiency_event(ctx, work, outcome ? "graph_resolved" : "graph_fallback", detail);
    // A failed event write returns here, before the emplace below, so the next call for this key
    // asks again.
    CO_TRY(std::move(noted));
    std::variant<json, std::string> entry;
    if (outcome)
      entry = std::move(*outcome);
    else
      entry = std::move(outcome.error());
    // Failures are stored as well, so asking again on an unchanged tree doesn't repeat a failed
    // lookup.
    found = cache.entries.emplace(key, std::move(entry)).first;
  }
  // 6. A failure is answered from the current index every time.
  if (const auto* resolved = std::get_if<json>(&found->second)) co_return resolved->dump();
  const auto listing = sce::find_references(work.tree, *work.index, name);
  // select_context searches answers for the word HEURISTIC to tell a fallback from a resolved
  // graph, so keep it in this text.
  co_return fmt::format("HEURISTIC syntax fallback, not resolved references/calls: {}.\n{}",
                        std::get<std::string>(found->second), listing ? *listing : listing.error());
}

}  // namespace tarn_engine::agent
