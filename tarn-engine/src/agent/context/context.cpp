
#include "tarn-engine/src/agent/context/context.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/context/select.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/tools/symbol_tools.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::agent {

namespace {

constexpr std::uint32_t LARGE_INDEX_BUDGET = 3000;
constexpr std::size_t GRAPH_QUESTIONS = 3;
constexpr std::size_t GRAPH_BYTES = 6000;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A selection reads every path of the tree and every symbol of the index:
// it runs on the pool, with the tree, the index and the texts lent to it.
// With no `facts`, the selection makes them from the tree and index.
boost::asio::awaitable<sce::Selection> select_on_pool(Work& work, std::optional<sce::TreeFacts>& facts,
                                                      std::string& request,
                                                      std::optional<std::string>& output,
                                                      std::uint32_t budget) {
  auto job = [](const tree::TaskTree& tree, const sce::TaskIndex& index,
                const std::optional<sce::TreeFacts>& facts, const std::string& request,
                const std::optional<std::string>& output, std::uint32_t budget) {
    std::optional<std::string_view> out;
    if (output) out = *output;
    if (!facts) return sce::select(tree, index, request, out, budget);
    return sce::select(tree, index, *facts, request, out, budget);
  };
  co_return co_await runtime::lend_blocking(job, work.tree, *work.index, facts, request, output, budget);
}

}  // namespace

std::uint32_t sce_budget(bool known, std::uint64_t context_length) {
  if (!known) return 8000;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(context_length / 10, 4000, 8000));
}

boost::asio::awaitable<Result<std::string>> select_context(Engine& engine, const RunCtx& ctx, Work& work,
                                                           std::string request,
                                                           std::optional<std::string> output,
                                                           std::string kind) {
  // 1.
  const auto& length = ctx.binding.context_length;
  std::uint32_t budget = sce_budget(length.has_value(), length.value_or(0));
  if (kind == "repair" || kind == "baseline") budget /= 2;
  // 2.
  // The contents are hashed once for the index, the tree's digest and both
  // selections: nothing below writes the tree.
  sce::Digests digests = co_await sce::content_digests(work.tree);
  co_await Runs::task_index(work, digests);
  const sce::TaskIndex& index = *work.index;
  auto facts_job = [](const tree::TaskTree& tree, const sce::TaskIndex& index, const sce::Digests& digests) {
    return std::optional<sce::TreeFacts>(sce::tree_facts(tree, index, *digests));
  };
  auto facts = co_await runtime::lend_blocking(facts_job, work.tree, *work.index, digests);
  const std::uint64_t version = index.version();
  // 3.
  const bool large = sce::is_large(index);
  const std::uint32_t b1 = large ? std::min(budget, LARGE_INDEX_BUDGET) : budget;
  // 4.
  std::vector<std::pair<std::string, std::string>> questions;
  std::optional<sce::Selection> first;
  {
    first = co_await select_on_pool(work, facts, request, output, b1);
    // 5. Symbols picked by name or position, not by a loose word match.
    for (const auto& seg : first->manifest.segments) {
      if (questions.size() == GRAPH_QUESTIONS) break;
      if (seg.kind != "symbol" || contains(seg.inclusion_reason, "common name") ||
          contains(seg.inclusion_reason, "matches words"))
        continue;
      const auto blank = seg.label.find(' ');
      questions.emplace_back(seg.path, blank == std::string::npos ? seg.label : seg.label.substr(blank + 1));
    }
  }
  // 6.
  std::string augmented = request;
  std::string graph;
  for (auto& [path, name] : questions) {
    std::optional<std::string> in = path;
    // The tree is unchanged since `digests` was made: the graph only reads it.
    auto answer_r = co_await task_graph_context(engine, ctx, work, std::move(in), name, digests);
    auto answer = CO_TRY(std::move(answer_r));
    // A syntax fallback adds nothing the selection does not already know.
    const bool fallback = contains(answer, "HEURISTIC");
    if (!fallback) augmented += answer;
    if (graph.size() < GRAPH_BYTES && !(fallback && large)) graph += answer;
  }
  // 7.
  const std::string provenance =
      graph.empty() ? std::string()
                    : "\nGraph provenance (source bound to this task):\n" + clip(graph, GRAPH_BYTES);
  // 8.
  const std::uint64_t provenance_tokens = (provenance.size() + 3) / 4;
  const std::uint32_t b2 = provenance_tokens >= b1 ? 0 : static_cast<std::uint32_t>(b1 - provenance_tokens);
  // 9, 10.
  // Selection is a function of the tree, the index and the texts: with none
  // of them changed, the second is the first.
  const bool same_index = index.version() == version;
  sce::Selection second;
  if (same_index && augmented == request && b2 == b1) {
    second = std::move(*first);
  } else {
    if (!same_index) facts.reset();
    second = co_await select_on_pool(work, facts, augmented, output, b2);
  }
  std::string text = std::move(second.text) + provenance;
  second.manifest.budget_tokens = b1;
  second.manifest.estimated_tokens = static_cast<std::uint32_t>((text.size() + 3) / 4);
  // 11.
  auto store = [](storage::Connection& c, auto& task, auto& turn, auto& kind,
                  auto& manifest) -> Result<std::int64_t> {
    std::int64_t seq = 0;
    {
      auto st = TRY(c.query("SELECT COUNT(*) FROM context_manifests WHERE task_id = ?", task));
      if (TRY(st.step())) seq = st.row().i64(0);
    }
    TRY(c.execute("INSERT INTO context_manifests (task_id, seq, turn, kind, manifest) VALUES (?, ?, ?, ?, ?)",
                  task, seq, turn, kind, manifest));
    return seq;
  };
  auto stored = co_await engine.storage().read(store, ctx.task_id, static_cast<std::int64_t>(work.turns) + 1,
                                               std::move(kind), tarn_domain::json::to_text(second.manifest));
  // 12.
  work.manifest_seq = CO_TRY(std::move(stored));
  co_return text;
}

}  // namespace tarn_engine::agent
