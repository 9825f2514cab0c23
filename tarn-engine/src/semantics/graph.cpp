// The graph around one symbol: a bounded breadth-first walk over what the
// syntax index knows (containment, imports, configuration files), the edges
// a references answer cached at the current generation, and test files that
// name the symbol. It asks no language server.

#include <fmt/format.h>

#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "domain/api/semantics.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/semantics/lookups.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::semantics {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::EvidenceClass;
using tarn_domain::api::GraphEdge;
using tarn_domain::api::GraphNode;
using tarn_domain::api::NeighborhoodResponse;

namespace {

// Applies to the list edges_of returns for one node, before duplicates are dropped, so an edge
// already accepted from its other end still uses up a place.
constexpr std::size_t EDGES_PER_NODE = 12;

// Makes an edge without evidence, for relations read off the index or guessed. Cached server edges
// are built separately because they can carry a source range.
GraphEdge edge(std::string from, std::string to, std::string kind, EvidenceClass cls, std::string source) {
  return GraphEdge{.from = std::move(from),
                   .to = std::move(to),
                   .kind = std::move(kind),
                   .class_ = cls,
                   .evidence = std::nullopt,
                   .source = std::move(source)};
}

// Turns an import's name into a node id by joining path segments as text and looking the result up
// in the index; the file system is not touched. For "src/app/main.ts" and "../lib/util" the base
// [src, app] loses "app" and gains "lib" and "util", and "src/lib/util.ts" is among the candidates
// tried.
asio::awaitable<Result<std::pair<std::string, EvidenceClass>>> resolve_import(Engine& engine,
                                                                              const std::string& workspace_id,
                                                                              const std::string& path,
                                                                              const std::string& name) {
  const std::pair<std::string, EvidenceClass> external{"external:" + name, EvidenceClass::UNRESOLVED};
  // Only names starting with a dot are resolved. A package name becomes an external node without a
  // query.
  if (!name.starts_with('.')) co_return external;
  std::vector<std::string> base;
  // A file in the project root has no slash, so the base stays empty and the import is joined from
  // the root.
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    std::string_view folder(path.data(), slash);
    std::size_t start = 0;
    while (true) {
      auto s = folder.find('/', start);
      base.emplace_back(
          folder.substr(start, s == std::string_view::npos ? std::string_view::npos : s - start));
      if (s == std::string_view::npos) break;
      start = s + 1;
    }
  }
  std::size_t start = 0;
  while (true) {
    auto s = name.find('/', start);
    std::string seg = name.substr(start, s == std::string::npos ? std::string::npos : s - start);
    if (seg == "..") {
      // A ".." that would climb above the root is ignored: "../../x" imported from "a/b.ts" gives
      // "x".
      if (!base.empty()) base.pop_back();
    } else if (!seg.empty() && seg != ".") {
      base.push_back(std::move(seg));
    }
    if (s == std::string::npos) break;
    start = s + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < base.size(); ++i) joined += (i ? "/" : "") + base[i];
  // The order is the priority. The joined name comes first, so an import that spells out its
  // extension matches directly; after that "util.ts" wins over "util.py", and plain files win over
  // a folder's index file.
  std::vector<std::string> candidates{joined};
  for (const char* suffix :
       {".ts", ".tsx", ".js", ".jsx", ".mjs", ".py", "/index.ts", "/index.tsx", "/index.js", "/__init__.py"})
    candidates.push_back(joined + suffix);
  // All candidates are tried within one storage read, and the first one in the index ends the
  // search.
  auto find = [](Connection& c, const std::string& ws,
                 const std::vector<std::string>& candidates) -> Result<std::optional<std::string>> {
    for (const auto& cand : candidates) {
      auto hit = TRY(c.query_optional<std::string>(
          "SELECT path FROM index_files WHERE workspace_id = ? AND path = ?", ws, cand));
      if (hit) return std::optional<std::string>(cand);
    }
    return std::optional<std::string>();
  };
  auto hit_r = co_await engine.storage().read(find, workspace_id, std::move(candidates));
  auto hit = CO_TRY(std::move(hit_r));
  // Heuristic even on a hit: the match rests on the file's name, not on the language's own
  // resolution rules.
  if (hit) co_return std::pair{"file:" + *hit, EvidenceClass::HEURISTIC};
  co_return external;
}

struct FileRow {
  std::string symbol_id, kind, name;
};
TARN_ROW(FileRow, symbol_id, kind, name);

// Lists the edges touching one node, by the form of its id: external, file or symbol. The order of
// the list matters, because the caller keeps only the first 12. For a symbol that is the parent,
// the children, the cached edges, then the tests. With 15 children the parent and 11 children
// remain, and no cached edge or test is seen from that node.
asio::awaitable<Result<std::vector<GraphEdge>>> edges_of(Semantics& sem, const std::string& workspace_id,
                                                         std::int64_t generation, const std::string& id) {
  Engine& engine = sem.engine();
  std::vector<GraphEdge> out;
  // External nodes are leaves: nothing is known about what lies behind them.
  if (id.starts_with("external:")) co_return out;
  if (id.starts_with("file:")) {
    const std::string path = id.substr(5);
    // Only symbols without a parent hang directly on the file; nested ones are reached through
    // their parents at the next step of the walk.
    auto select = [](Connection& c, const std::string& ws, const std::string& path) {
      return c.rows<FileRow>(
          "SELECT symbol_id, kind, name FROM symbols WHERE workspace_id = ? AND path = ? AND parent_id IS "
          "NULL ORDER "
          "BY full_start",
          ws, path);
    };
    auto rows_r = co_await engine.storage().read(select, workspace_id, path);
    for (auto& r : CO_TRY(std::move(rows_r))) {
      if (r.kind == "import") {
        auto to_r = co_await resolve_import(engine, workspace_id, path, r.name);
        auto to = CO_TRY(std::move(to_r));
        out.push_back(edge(id, to.first, "imports", to.second, "import statement"));
      } else {
        out.push_back(edge(id, r.symbol_id, "contains", EvidenceClass::SYNTACTIC, "syntax index"));
      }
    }
    auto ws_r = co_await engine.workspaces().workspace(workspace_id);
    auto ws = CO_TRY(std::move(ws_r));
    // The direction is from the configuration to the file, so here the current node is the target.
    // These edges come last and are the first to fall to the cap.
    auto configs = co_await sem.configs_for(ws, path);
    for (auto& config : configs)
      out.push_back(
          edge("file:" + config, id, "config_affects", EvidenceClass::HEURISTIC, "directory layout"));
    co_return out;
  }
  // What one storage read gathers about a symbol, so that the symbol, its children and its cached
  // edges are fetched in a single call.
  struct Sym {
    std::string path;
    std::optional<std::string> parent;
    std::string name;
    std::vector<std::string> children;
    std::vector<GraphEdge> cached;
  };
  auto select = [](Connection& c, const std::string& ws, const std::string& id,
                   std::int64_t gen) -> Result<std::optional<Sym>> {
    using SymRow = TARN_COLUMNS(Sym, path, parent, name);
    auto found = TRY(c.row<SymRow>(
        "SELECT path, parent_id, name FROM symbols WHERE workspace_id = ? AND symbol_id = ?", ws, id));
    if (!found) return std::optional<Sym>();
    Sym s = std::move(*found);
    s.children = TRY(c.query_column<std::string>(
        "SELECT symbol_id FROM symbols WHERE workspace_id = ? AND parent_id = ? ORDER BY full_start", ws,
        id));
    // The generation in the condition keeps out edges cached for an earlier state of the index.
    // Matching the id on either side brings in both who refers to this symbol and what it refers
    // to itself.
    auto e = TRY(c.query(
        "SELECT source_symbol, target_symbol, kind, evidence_source, evidence_path, evidence_start_row, "
        "evidence_start_col, evidence_end_row, evidence_end_col FROM semantic_edges WHERE workspace_id = ?1 "
        "AND "
        "index_generation = ?2 AND (target_symbol = ?3 OR source_symbol = ?3)",
        ws, gen, id));
    while (TRY(e.step())) {
      const auto r = e.row();
      GraphEdge g{.from = r.opt_text(0).value_or(""),
                  .to = r.text(1),
                  .kind = r.text(2),
                  .class_ = EvidenceClass::RESOLVED,
                  .evidence = std::nullopt,
                  .source = r.text(3)};
      // The path decides whether there is evidence at all. A missing row or column next to a path
      // reads as 0.
      if (auto p = r.opt_text(4)) {
        auto at = [&](int col) { return static_cast<std::uint32_t>(r.opt_i64(col).value_or(0)); };
        g.evidence = tarn_domain::api::Evidence{*p, {{at(5), at(6)}, {at(7), at(8)}}};
      }
      s.cached.push_back(std::move(g));
    }
    return std::optional<Sym>(std::move(s));
  };
  auto sym_r = co_await engine.storage().read(select, workspace_id, id, generation);
  auto sym = CO_TRY(std::move(sym_r));
  // A symbol that has left the index since it was queued yields no edges and no error; the walk
  // goes on and the node is later described as "gone".
  if (!sym) co_return out;
  // Every symbol gets one containing edge: from its parent if it has one, otherwise from its file.
  // That is how the walk gets from a symbol up to its file and on to its imports.
  out.push_back(edge(sym->parent ? *sym->parent : "file:" + sym->path, id, "contains",
                     EvidenceClass::SYNTACTIC, "syntax index"));
  for (auto& child : sym->children)
    out.push_back(edge(id, child, "contains", EvidenceClass::SYNTACTIC, "syntax index"));
  for (auto& e : sym->cached) out.push_back(std::move(e));
  if (sym->name.empty()) co_return std::unexpected(EngineError::invalid("bad name"));
  // The pattern matches anywhere in the path, so a folder "tests/" is enough. The limit of 50
  // bounds how many files are read and searched for one symbol; the first by path are taken.
  auto tests_select = [](Connection& c, const std::string& ws, const std::string& path) {
    return c.query_column<std::string>(
        "SELECT DISTINCT path FROM index_files WHERE workspace_id = ? AND path != ? AND (path LIKE '%test%' "
        "OR path "
        "LIKE '%spec%') ORDER BY path LIMIT 50",
        ws, path);
  };
  auto tests_r = co_await engine.storage().read(tests_select, workspace_id, sym->path);
  auto tests = CO_TRY(std::move(tests_r));
  if (!tests.empty()) {
    auto ws_r = co_await engine.workspaces().workspace(workspace_id);
    auto ws = CO_TRY(std::move(ws_r));
    for (const auto& t : tests) {
      auto content_r = co_await index::current_content(engine.index().buffers(), ws, workspace_id, t);
      auto content = CO_TRY(std::move(content_r));
      // A listed file without current content is skipped, while a failed read ends the whole
      // request.
      if (!content) continue;
      // Invalid bytes are tolerated, so one badly encoded test file does not stop the search.
      const std::string text = workspace::lossy_utf8(
          std::string_view(reinterpret_cast<const char*>(content->bytes.data()), content->bytes.size()));
      // A whole-word test: for the name "run" a file with "run()" counts, one with only "runner"
      // does not.
      if (has_word(text, sym->name))
        out.push_back(
            edge(id, "file:" + t, "tested_by", EvidenceClass::HEURISTIC, "test file mentions the name"));
    }
  }
  co_return out;
}

}  // namespace

// Walks outwards from the symbol level by level, so that nearer nodes are found before the node
// limit is reached. Unlike a symbol that vanishes during the walk, an unknown start symbol is an
// error.
asio::awaitable<Result<NeighborhoodResponse>> Semantics::graph_neighborhood(
    tarn_domain::api::NeighborhoodRequest request) {
  // The flush must come first: it gives the generation by which cached edges are selected, and the
  // start symbol is then read from the flushed index.
  auto gen_r = co_await engine_.index().index_flush(request.workspace_id);
  const std::int64_t generation = CO_TRY(std::move(gen_r));
  auto start_r = co_await symbol_row(engine_, request.workspace_id, request.symbol_id);
  CO_TRY(std::move(start_r));
  // Out-of-range wishes are clamped, not refused: a depth of 0 becomes 1 and 9 becomes 3, and
  // without one it is 2. The node limit below works alike.
  const std::uint32_t depth = std::clamp<std::uint32_t>(request.depth.value_or(2), 1, 3);
  const std::size_t max_nodes = std::clamp<std::uint32_t>(request.max_nodes.value_or(60), 1, 200);

  // Keeps the ids in the order they first appear, the start symbol first; the map only serves to
  // keep each id once.
  std::vector<std::string> nodes;
  std::map<std::string, std::size_t> index_of;
  auto node = [&](const std::string& id) {
    if (!index_of.contains(id)) {
      index_of.emplace(id, nodes.size());
      nodes.push_back(id);
    }
  };
  // Ids are marked when they are queued, not when they are visited, so no node is queued twice and
  // the size of this set is the number of nodes accepted so far.
  std::set<std::string> seen{request.symbol_id};
  std::deque<std::pair<std::string, std::uint32_t>> queue{{request.symbol_id, 0}};
  node(request.symbol_id);
  // The same edge is usually met from both of its ends. The key leaves out the evidence, so
  // several references from one symbol to another collapse into the first.
  std::set<std::tuple<std::string, std::string, std::string>> accepted;
  NeighborhoodResponse out{.index_generation = std::to_string(generation)};
  while (!queue.empty()) {
    auto [id, d] = queue.front();
    queue.pop_front();
    // Nodes at the limit are listed but not expanded. With depth 2 the start (0) and its
    // neighbours (1) are expanded, the neighbours' neighbours (2) are not.
    if (d >= depth) continue;
    auto edges_r = co_await edges_of(*this, request.workspace_id, generation, id);
    auto edges = CO_TRY(std::move(edges_r));
    if (edges.size() > EDGES_PER_NODE) {
      edges.resize(EDGES_PER_NODE);
      out.truncated = true;
    }
    for (auto& e : edges) {
      // The far end of the edge. For a symbol that refers to itself this is the node itself, which
      // is already seen, so the edge is kept and nothing is queued.
      const std::string other = e.from != id ? e.from : e.to;
      if (!seen.contains(other)) {
        // At the node limit only edges leading to new nodes are dropped; edges between nodes
        // already accepted still come through.
        if (seen.size() >= max_nodes) {
          out.truncated = true;
          continue;
        }
        seen.insert(other);
        queue.emplace_back(other, d + 1);
      }
      // Both ends are in the seen set by now, so the node list cannot outgrow the limit.
      node(e.from);
      node(e.to);
      if (!accepted.emplace(e.from, e.to, e.kind).second) continue;
      out.edges.push_back(std::move(e));
    }
  }
  // File and external nodes are described from the id alone by cutting off the prefix, 5
  // characters for "file:" and 9 for "external:"; only symbols cost a query. One node comes out
  // per id, in the same order, with "gone" standing in for a symbol that has no row any more.
  auto describe = [](Connection& c, const std::string& ws,
                     const std::vector<std::string>& ids) -> Result<std::vector<GraphNode>> {
    std::vector<GraphNode> out;
    for (const auto& id : ids) {
      if (id.starts_with("file:")) {
        out.push_back({id, "file", id.substr(5), id.substr(5)});
      } else if (id.starts_with("external:")) {
        out.push_back({id, "external", id.substr(9), std::nullopt});
      } else {
        auto st = TRY(
            c.query("SELECT kind, qualified_name, path FROM symbols WHERE workspace_id = ? AND symbol_id = ?",
                    ws, id));
        if (TRY(st.step()))
          out.push_back({id, st.row().text(0), st.row().text(1), st.row().text(2)});
        else
          out.push_back({id, "gone", id, std::nullopt});
      }
    }
    return out;
  };
  auto nodes_r = co_await engine_.storage().read(describe, request.workspace_id, std::move(nodes));
  out.nodes = CO_TRY(std::move(nodes_r));
  co_return out;
}

}  // namespace tarn_engine::semantics
