// The task symbol graph: references and call hierarchy of a run's changed
// code, asked of language servers started on a copy of the task tree (task
// views, apart from the project's) and mapped back onto the task's own
// syntax symbols. Operations of Semantics that read a run's tree and code
// index, so they live with the agent, above semantics.

#include "tarn-engine/src/agent/context/task_graph.hpp"

#include <fmt/format.h>

#include <chrono>

#include "tarn-engine/src/agent/context/task_index.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/semantics/lookups.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::semantics {

namespace asio = boost::asio;
using error::EngineError;
using index::cst::Lang;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using Clock = std::chrono::steady_clock;

namespace {

// Matches past the fifth, in index order, are dropped before any server is asked.
constexpr std::size_t DEFINITIONS = 5;
// Limit for one definition, shared by its references, callers and callees.
constexpr std::size_t EDGES = 40;

using error::unavailable;

// task_view and semantics_close_task must build the slot key the same way, or closing a task would
// not find its views.
std::string task_key(const std::string& task_id) { return fmt::format("task:{}", task_id); }

}  // namespace

namespace task {

// The path must be in both the tree, whose bytes give file_digest, and the index, whose symbols
// give the enclosing name.
std::optional<json> locate(const agent::tree::TaskTree& tree, const agent::sce::TaskIndex& index,
                           std::string_view uri, const json& range) {
  auto path = session::rel_of(uri);
  if (!path) return std::nullopt;
  const std::string* bytes = tree.get(*path);
  const auto* file = index.file(*path);
  if (!bytes || !file) return std::nullopt;
  // A missing position or field counts as 0, so a location without a range lands on the file's
  // first row.
  auto pos = [](const json& p) {
    return json{{"col_utf16", p.is_object() ? p.value("character", 0u) : 0u},
                {"row", p.is_object() ? p.value("line", 0u) : 0u}};
  };
  const json start = range.is_object() && range.contains("start") ? pos(range["start"]) : pos(json());
  const json end = range.is_object() && range.contains("end") ? pos(range["end"]) : pos(json());
  const std::uint32_t line = start["row"].get<std::uint32_t>();
  // The smallest symbol by byte length wins: for a row inside a method of a class both span it,
  // and the shorter method is chosen. On a tie the first stays. Only rows are compared, not
  // columns, and null remains when no symbol covers the row.
  const index::cst::Symbol* best = nullptr;
  for (const auto& s : file->symbols.symbols) {
    if (s.kind == "import") continue;
    if (s.full.start_row > line || s.full.end_row < line) continue;
    if (!best || (s.full.end_byte - s.full.start_byte) < (best->full.end_byte - best->full.start_byte))
      best = &s;
  }
  return json{{"enclosing", best ? json(best->qualified_name) : json(nullptr)},
              {"file_digest", util::digest_hex(*bytes)},
              {"line", line + 1},
              {"path", *path},
              {"range", {{"end", end}, {"start", start}}}};
}

}  // namespace task

// Gives the task's running view for this server, brought up to the tree's files, or starts one.
// The tree is held by reference, so it must outlive the wait.
asio::awaitable<Result<std::shared_ptr<View>>> Semantics::task_view(std::string task_id, Server server,
                                                                    const agent::tree::TaskTree& tree,
                                                                    const agent::sce::TaskIndex& index) {
  (void)index;
  const auto sources = agent::sce::source_paths(tree);
  std::vector<FileEntry> files;
  for (const auto& [path, file] : tree.files()) {
    if (!server.in_view(path) || !sources.contains(path)) continue;
    if (auto e = tree.entry(path)) files.push_back(std::move(*e));
  }
  // Tested before the slot is touched, so a refusal leaves an earlier view as it was.
  if (files.size() > VIEW_FILE_LIMIT) co_return std::unexpected(unavailable("task graph view is too large"));
  DigestMap digests;
  // Must come before the files are moved away below.
  for (const auto& f : files) digests.emplace(f.path, util::digest_hex(f.contents));
  auto s = slot(task_key(task_id), server);
  // Held until the view is synced or started, so two requests for the same task and server can't
  // each start one.
  auto guard = co_await s->mu.lock();
  // A live session is reused only while its config digest matches; otherwise the view is stopped
  // and a new one started. Other file changes go through sync_view.
  if (s->view && s->view->session->alive() && s->view->config == config_digest(server, digests)) {
    auto synced = co_await sync_view(s->view, std::move(files), std::move(digests));
    CO_TRY(std::move(synced));
    co_return s->view;
  }
  // The slot is emptied before the waits, so if the new start fails it holds no stopped view and
  // the next call starts afresh.
  if (s->view) {
    auto old = std::move(s->view);
    s->view.reset();
    co_await stop_view(std::move(old));
  }
  auto started = co_await start_view(server, std::move(files), std::move(digests));
  auto v = CO_TRY(std::move(started));
  s->view = v;
  co_return v;
}

asio::awaitable<Result<json>> Semantics::task_symbol_graph(std::string task_id, std::string name,
                                                           std::optional<std::string> path,
                                                           const agent::tree::TaskTree& tree,
                                                           const agent::sce::TaskIndex& index) {
  // Copies, so the loops below keep no pointers into the index across their waits.
  std::vector<std::pair<std::string, index::cst::Symbol>> matches;
  for (auto [p, sym] : index.symbols()) {
    if (sym->kind == "import") continue;
    if (sym->name != name && sym->qualified_name != name) continue;
    if (path && *p != *path) continue;
    matches.emplace_back(*p, *sym);
  }
  if (matches.empty()) co_return std::unexpected(unavailable("no matching task definition"));
  if (matches.size() > DEFINITIONS) matches.resize(DEFINITIONS);
  json graph = json::array();
  // Checks each match first, so one file without a server fails the request before any view is
  // started, and the next loop can dereference server_for.
  for (const auto& [file, sym] : matches) {
    auto server = server_for(file);
    if (!server) co_return std::unexpected(unavailable("no semantic server for task language"));
  }
  for (const auto& [file, sym] : matches) {
    const Server server = *server_for(file);
    auto view_r = co_await task_view(task_id, server, tree, index);
    auto v = CO_TRY(std::move(view_r));
    auto& session = *v->session;
    if (!session.references) co_return std::unexpected(unavailable("server has no reference capability"));
    // The server is asked about the symbol's name; the start of the whole definition, which may be
    // a keyword, serves only when no name span is known.
    const std::uint32_t row = sym.name_span ? sym.name_span->start_row : sym.full.start_row;
    const std::uint32_t col = sym.name_span ? sym.name_span->start_col : sym.full.start_col;
    const std::string* bytes = tree.get(file);
    const std::string text = text_of(bytes ? std::string_view(*bytes) : std::string_view());
    const json position = {{"textDocument", {{"uri", session::uri_of(file)}}},
                           {"position", {{"line", row}, {"character", col}}}};
    // Taken before the first request and compared after the last, so answers from different states
    // of the view are never joined in one graph.
    const std::string digest = v->digest();
    json params = position;
    params["context"] = {{"includeDeclaration", false}};
    std::string method = "textDocument/references";
    auto outcome = co_await ask(limits_, v, file, text, std::move(method), std::move(params));
    if (outcome.kind == AskOutcome::Stale) co_return std::unexpected(stale());
    if (outcome.kind == AskOutcome::Failed) co_return std::unexpected(unavailable(std::move(outcome.reason)));
    json edges = json::array();
    // A result that is not an array, such as null, means no references rather than an error.
    if (outcome.result.is_array())
      for (const auto& loc : outcome.result) {
        if (!loc.is_object() || !loc.contains("uri") || !loc["uri"].is_string()) continue;
        // Locations outside the task's files are dropped here and don't count in omitted_edges.
        if (auto l =
                task::locate(tree, index, loc["uri"].get<std::string>(), loc.value("range", json::object())))
          edges.push_back({{"kind", "ref"}, {"location", *l}});
      }
    // Lets a reader tell "no calls" from "not answered". A failure in the call hierarchy leaves
    // this false but keeps the references, whereas a failed reference request ends the whole call.
    bool calls_available = false;
    if (session.call_hierarchy) {
      std::string prepare = "textDocument/prepareCallHierarchy";
      auto prepared = co_await session.request(std::move(prepare), position, Clock::now() + limits_.request);
      if (prepared && prepared->is_array() && !prepared->empty()) {
        // Only the first prepared item is followed.
        json item = json::object();
        item["item"] = (*prepared)[0];
        std::string in_method = "callHierarchy/incomingCalls", out_method = "callHierarchy/outgoingCalls";
        auto incoming = co_await session.request(std::move(in_method), item, Clock::now() + limits_.request);
        auto outgoing = co_await session.request(std::move(out_method), item, Clock::now() + limits_.request);
        // Both directions must answer; if one fails, the other's edges are still added below.
        calls_available = incoming.has_value() && outgoing.has_value();
        auto add = [&](const std::expected<json, std::string>& calls, const char* side, const char* kind) {
          if (!calls || !calls->is_array()) return;
          for (const auto& call : *calls) {
            if (!call.is_object() || !call.contains(side) || !call[side].is_object()) continue;
            const json& it = call[side];
            if (!it.contains("uri") || !it["uri"].is_string()) continue;
            // The edge points at the name of the calling or called function, not at the place of
            // the call.
            if (auto l = task::locate(tree, index, it["uri"].get<std::string>(),
                                      it.value("selectionRange", json::object())))
              edges.push_back({{"kind", kind}, {"location", *l}});
          }
        };
        add(incoming, "from", "caller");
        add(outgoing, "to", "callee");
      }
    }
    if (v->digest() != digest) co_return std::unexpected(stale());
    std::size_t omitted = 0;
    // References were added first, then callers, then callees, so the cut takes callees first: 38
    // references, 4 callers and 3 callees keep 2 callers and omit 5 edges.
    if (edges.size() > EDGES) {
      omitted = edges.size() - EDGES;
      edges.erase(edges.begin() + EDGES, edges.end());
    }
    graph.push_back(
        {{"calls_available", calls_available},
         {"definition", {{"line", sym.full.start_row + 1}, {"name", sym.qualified_name}, {"path", file}}},
         {"edges", std::move(edges)},
         {"omitted_edges", omitted},
         {"references_class", "RESOLVED"}});
  }
  co_return json{{"graph", std::move(graph)},
                 {"source", "task-isolated LSP"},
                 {"task_id", task_id},
                 {"tree_digest", tree.digest()}};
}

// Works in two steps: slots leave the map under slots_mu_, then their views are stopped with that
// lock released, since stopping waits and would otherwise hold up other users of the map.
asio::awaitable<void> Semantics::semantics_close_task(std::string task_id) {
  std::vector<std::shared_ptr<Slot>> removed;
  {
    std::lock_guard lock(slots_mu_);
    for (Server server : Server::ALL) {
      auto it = slots_.find({task_key(task_id), server});
      if (it == slots_.end()) continue;
      removed.push_back(std::move(it->second));
      slots_.erase(it);
    }
  }
  for (auto& s : removed) {
    // Waits for a task_view that is still syncing or starting in this slot, so the view it stores
    // is stopped too.
    auto guard = co_await s->mu.lock();
    auto v = std::move(s->view);
    s->view.reset();
    if (v) co_await stop_view(std::move(v));
  }
}

}  // namespace tarn_engine::semantics
