// The index subsystem's object and the three queries: status, search and the
// outline of one file. Each query answers from what is published, inside one
// deferred transaction, so it never mixes two generations.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "domain/api/index.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::index {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using namespace tarn_domain::api;

namespace {

// Used when a search request carries no limit of its own.
constexpr std::uint32_t DEFAULT_LIMIT = 50;
constexpr std::uint32_t MAX_LIMIT = 200;
// Counted in bytes of the query, not in characters.
constexpr std::size_t MAX_QUERY = 200;

// Column positions of a row by name.
std::map<std::string, int, std::less<>> columns(const storage::Row& row) {
  // The transparent comparator lets callers look a column up by string_view without building a
  // string. If two columns share a name, emplace keeps the first position.
  std::map<std::string, int, std::less<>> out;
  for (int i = 0; i < row.columns(); ++i) out.emplace(row.name(i), i);
  return out;
}

// The row must have every column named below; index_outline passes a SELECT * row of index_files.
// Lookup goes by name, so the order of the table's columns does not matter.
IndexedFileInfo file_from_row(const storage::Row& row) {
  const auto col = columns(row);
  auto at = [&](std::string_view name) { return col.find(name)->second; };
  return IndexedFileInfo{.path = row.text(at("path")),
                         .language = row.text(at("language")),
                         .grammar_version = row.text(at("grammar_version")),
                         .file_digest = row.text(at("file_digest")),
                         .parse_state = row.text(at("parse_state")),
                         .depth_limited = row.i64(at("depth_limited")) != 0,
                         .error_nodes = static_cast<std::uint32_t>(row.i64(at("error_nodes"))),
                         .symbol_count = static_cast<std::uint32_t>(row.i64(at("symbol_count"))),
                         .source = row.text(at("source"))};
}

// The SQL takes the workspace id as its one parameter and yields two columns, the group's key and
// then its count.
Result<std::vector<CountEntry>> counts(Connection& c, std::string_view sql, std::string_view workspace_id) {
  using CountRow = TARN_COLUMNS(CountEntry, key, count);
  return c.rows<CountRow>(sql, workspace_id);
}

}  // namespace

// Works on any row that has the named symbols columns, in any order; extra ones, such as the rank
// that index_search adds, are ignored.
SymbolInfo symbol_from_row(const storage::Row& row) {
  const auto col = columns(row);
  auto at = [&](std::string_view name) {
    auto it = col.find(name);
    // A missing column means the SQL and this mapping disagree, which is a programming error and
    // not a bad request, so it panics instead of returning an error.
    if (it == col.end()) throw Panic(fmt::format("symbols row without column {}", name));
    return it->second;
  };
  auto u32 = [&](std::string_view name) { return static_cast<std::uint32_t>(row.i64(at(name))); };
  return SymbolInfo{
      .symbol_id = row.text(at("symbol_id")),
      .path = row.text(at("path")),
      .language = row.text(at("language")),
      .kind = row.text(at("kind")),
      .name = row.text(at("name")),
      .qualified_name = row.text(at("qualified_name")),
      .parent_id = row.opt_text(at("parent_id")),
      .full = SourceRange{.start_byte = u32("full_start"),
                          .end_byte = u32("full_end"),
                          .start = TextPos{.row = u32("full_start_row"), .col_utf16 = u32("full_start_col")},
                          .end = TextPos{.row = u32("full_end_row"), .col_utf16 = u32("full_end_col")}},
      .signature = row.text(at("signature")),
      .body_digest = row.text(at("body_digest")),
      .file_digest = row.text(at("file_digest")),
      .evidence = "tree-sitter"};
}

// Makes text literal inside a LIKE pattern: a_b% becomes a\_b\%. This holds only where the SQL
// says ESCAPE '\'; unescaped, the underscore in a_b would also match axb.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Index::Index(Engine& engine) : engine_(engine) {}

// Tells every indexer still registered to stop. Those removed earlier by stop() were told there
// and are no longer in the map.
Index::~Index() {
  std::lock_guard lock(mu_);
  for (auto& [_, handle] : handles_) handle->stop();
}

// Reaches only indexers started afterwards, because indexer() copies the flag into the start
// arguments and a running one keeps the value it got.
void Index::set_watch(bool watch) {
  std::lock_guard lock(watch_mu_);
  watch_ = watch;
}

void Index::use_buffers(std::shared_ptr<OpenBuffers> buffers) { buffers_ = std::move(buffers); }
void Index::use_file_policy(ExclusionReason reason) { exclusion_reason_ = reason; }

// Returns the workspace's running indexer or starts one. It looks in the map twice, since mu_
// cannot be held while the workspace lookup is awaited. A failed lookup returns its error before
// anything is started or registered.
asio::awaitable<Result<std::shared_ptr<IndexHandle>>> Index::indexer(std::string workspace_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = handles_.find(workspace_id); it != handles_.end()) co_return it->second;
  }
  auto ws_r = co_await engine_.workspaces().workspace(workspace_id);
  auto ws = CO_TRY(std::move(ws_r));
  std::lock_guard lock(mu_);
  // Another caller may have started the indexer during the await. From here until the emplace mu_
  // stays held, so two callers cannot both start one for the same workspace.
  if (auto it = handles_.find(workspace_id); it != handles_.end()) co_return it->second;
  bool watch;
  {
    // Lock order is mu_ first, then watch_mu_. set_watch takes watch_mu_ alone, so the two cannot
    // deadlock.
    std::lock_guard watch_lock(watch_mu_);
    watch = watch_;
  }
  // An indexer stopped earlier may still be winding down. If its ended token has not fired, the
  // new one receives it as predecessor_ended; if it has fired, there is nothing to hand on. The
  // entry is erased either way, as it concerns only this one successor.
  std::optional<CancellationToken> predecessor;
  if (auto it = stopping_.find(workspace_id); it != stopping_.end()) {
    if (!it->second.is_cancelled()) predecessor = it->second;
    stopping_.erase(it);
  }
  // Named, and the executor taken first: GCC 12 mishandles a co_await inside an aggregate.
  auto executor = co_await asio::this_coro::executor;
  StartArgs args;
  args.executor = executor;
  args.workspace_id = workspace_id;
  args.workspace = std::move(ws);
  args.pool = engine_.storage().pool();
  args.documents = buffers_;
  // Weak, so that these start arguments do not keep the engine alive.
  args.engine = engine_.weak_from_this();
  args.watch = watch;
  args.exclusion_reason = exclusion_reason_;
  args.predecessor_ended = std::move(predecessor);
  auto handle = start(std::move(args));
  handles_.emplace(workspace_id, handle);
  co_return handle;
}

// Passes changed paths to a running indexer. If the workspace has none, the paths are dropped and
// no indexer is started, unlike in index_flush.
void Index::index_touch(const std::string& workspace_id, std::vector<std::string> paths) {
  std::shared_ptr<IndexHandle> handle;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(workspace_id);
    if (it == handles_.end()) return;
    // The copied pointer keeps the handle alive once mu_ is released, even if stop() removes it
    // from the map before touch runs.
    handle = it->second;
  }
  handle->touch(std::move(paths));
}

// Starts the indexer first if the workspace has none, so a flush can be the first use of a
// workspace.
asio::awaitable<Result<std::int64_t>> Index::index_flush(std::string workspace_id) {
  auto handle_r = co_await indexer(std::move(workspace_id));
  auto handle = CO_TRY(std::move(handle_r));
  co_return co_await handle->flush();
}

// Does nothing for a workspace without an indexer. A later query for the same workspace starts a
// fresh one through indexer().
void Index::stop(const std::string& workspace_id) {
  std::shared_ptr<IndexHandle> handle;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(workspace_id);
    if (it == handles_.end()) return;
    handle = std::move(it->second);
    handles_.erase(it);
    // Recorded under the same lock as the erase, so a concurrent indexer() sees either the old
    // handle or its ended token, never a gap in which it would start a successor unaware of the
    // old one.
    stopping_.insert_or_assign(workspace_id, handle->ended_);
  }
  // Called after mu_ is released, so other workspaces' lookups do not wait for it.
  handle->stop();
}

asio::awaitable<Result<IndexStatus>> Index::index_status(IndexStatusRequest request) {
  auto handle_r = co_await indexer(request.workspace_id);
  auto handle = CO_TRY(std::move(handle_r));
  // Read before the counts: the indexer drops pending only after its last
  // commit, so a false read here means the counts below hold that commit. Read
  // after them, it could come from a pass that committed the rest meanwhile.
  const bool pending = handle->pending();
  struct Counts {
    // Stays empty when the workspace has no index_state row; the answer then reports generation
    // "0" and no publication time.
    std::optional<std::pair<std::int64_t, std::int64_t>> state;
    std::vector<CountEntry> by_state, by_language;
    std::int64_t files = 0, symbols = 0;
  };
  auto tx_r = co_await engine_.storage().transaction();
  auto tx = CO_TRY(std::move(tx_r));
  auto read = [](Connection& c, auto& id) -> Result<Counts> {
    Counts out;
    auto st = TRY(c.query("SELECT generation, published_at_ms FROM index_state WHERE workspace_id = ?", id));
    if (TRY(st.step())) out.state = std::pair{st.row().i64(0), st.row().i64(1)};
    // A file parsed as ok but cut off by the depth limit counts as depth_limited; a file in
    // another state keeps that state whatever its flag. Each row falls into exactly one group, so
    // these counts add up to files.
    out.by_state =
        TRY(counts(c,
                   "SELECT CASE WHEN parse_state = 'ok' AND depth_limited <> 0 THEN 'depth_limited' "
                   "ELSE parse_state END AS k,\n"
                   "             COUNT(*) AS n FROM index_files WHERE workspace_id = ? GROUP BY k "
                   "ORDER BY k",
                   id));
    out.by_language =
        TRY(counts(c,
                   "SELECT language AS k, COUNT(*) AS n FROM index_files WHERE workspace_id = ? "
                   "GROUP BY language ORDER BY language",
                   id));
    out.files = TRY(c.query_one<std::int64_t>("SELECT COUNT(*) FROM index_files WHERE workspace_id = ?", id));
    out.symbols = TRY(c.query_one<std::int64_t>("SELECT COUNT(*) FROM symbols WHERE workspace_id = ?", id));
    util::pause_point("index.status_counted");
    return out;
  };
  auto counts_r = co_await tx.run(read, request.workspace_id);
  auto got = CO_TRY(std::move(counts_r));
  // The statements only read, yet a failed commit still turns the whole answer into an error.
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // The counts and the generation come from the transaction; watcher and skipped_files are read
  // from the live handle afterwards and may be slightly newer. Generation and time travel as
  // decimal strings.
  IndexStatus out{.workspace_id = request.workspace_id,
                  .generation = got.state ? std::to_string(got.state->first) : "0",
                  .files = static_cast<std::uint32_t>(got.files),
                  .symbols = static_cast<std::uint32_t>(got.symbols),
                  .by_state = std::move(got.by_state),
                  .by_language = std::move(got.by_language),
                  .pending = pending,
                  .watcher = handle->watcher(),
                  .skipped_files = handle->skipped(),
                  .published_at_unix_ms = std::nullopt};
  if (got.state) out.published_at_unix_ms = std::to_string(got.state->second);
  co_return out;
}

// Finds symbols whose name or qualified name contains the query. The check comes first, so an
// invalid query does not start an indexer.
asio::awaitable<Result<IndexSymbolsResponse>> Index::index_search(IndexSearchRequest request) {
  const std::string_view q = request.query;
  const auto first = q.find_first_not_of(" \t\n\r\f\v");
  // A query of whitespace alone is refused, but outer whitespace of other queries is kept and
  // searched for. The limit is in bytes: 67 characters of three bytes make 201 and are refused.
  if (first == std::string_view::npos || q.size() > MAX_QUERY)
    co_return std::unexpected(EngineError::invalid("query must be 1..=200 bytes"));
  // Only makes sure an indexer is running; the handle itself is not needed, as the rows come from
  // storage.
  auto handle_r = co_await indexer(request.workspace_id);
  CO_TRY(std::move(handle_r));
  // Out-of-range limits are adjusted, not refused: none gives 50, 0 gives 1 and 500 gives 200.
  const std::uint32_t limit = std::clamp<std::uint32_t>(request.limit.value_or(DEFAULT_LIMIT), 1, MAX_LIMIT);
  const std::string escaped = escape_like(request.query);
  struct Found {
    std::int64_t generation = 0;
    std::vector<SymbolInfo> symbols;
  };
  auto tx_r = co_await engine_.storage().transaction();
  auto tx = CO_TRY(std::move(tx_r));
  auto search = [](Connection& c, auto& request, auto& limit, auto& prefix, auto& contains) -> Result<Found> {
    Found out;
    // Read in the same transaction as the symbols, so the number names the generation they belong
    // to.
    out.generation = TRY(current_generation_tx(c, request.workspace_id));
    // For the query load, a symbol named Load ranks 0, loadFile 1 and reload 2; one that matches
    // only by its qualified name also ranks 2. ?2 is the raw query, since equality knows no
    // wildcards, while ?3 and ?4 are escaped patterns. A null ?5 switches the kind filter off. The
    // limit applies after sorting, so the best matches are kept.
    auto st = TRY(c.query(
        "SELECT *, CASE WHEN name = ?2 COLLATE NOCASE THEN 0 WHEN name LIKE ?3 ESCAPE '\\' THEN 1 ELSE 2 END "
        "AS "
        "rank\n"
        "             FROM symbols\n"
        "             WHERE workspace_id = ?1 AND (name LIKE ?4 ESCAPE '\\' OR qualified_name LIKE ?4 ESCAPE "
        "'\\') AND (?5 IS NULL OR kind = ?5)\n"
        "             ORDER BY rank, length(qualified_name), path, full_start LIMIT ?6",
        request.workspace_id, request.query, prefix, contains, request.kind,
        static_cast<std::int64_t>(limit)));
    while (TRY(st.step())) out.symbols.push_back(symbol_from_row(st.row()));
    return out;
  };
  // The wildcards are added after escaping, so they alone act as wildcards: a_b gives a\_b% and
  // %a\_b%.
  auto found_r = co_await tx.run(search, request, limit, escaped + "%", "%" + escaped + "%");
  auto found = CO_TRY(std::move(found_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  IndexSymbolsResponse out{.generation = std::to_string(found.generation),
                           .file = std::nullopt,
                           .symbols = std::move(found.symbols)};
  co_return out;
}

// Lists one file's symbols in source order. The path is validated before the indexer is started,
// and the validated form is the one looked up.
asio::awaitable<Result<IndexSymbolsResponse>> Index::index_outline(IndexOutlineRequest request) {
  auto path_r = paths::validate(request.path, false);
  auto path = CO_TRY(std::move(path_r));
  auto handle_r = co_await indexer(request.workspace_id);
  CO_TRY(std::move(handle_r));
  struct Found {
    std::int64_t generation = 0;
    std::optional<IndexedFileInfo> file;
    std::vector<SymbolInfo> symbols;
  };
  auto tx_r = co_await engine_.storage().transaction();
  auto tx = CO_TRY(std::move(tx_r));
  auto outline = [](Connection& c, auto& id, auto& path) -> Result<Found> {
    Found out;
    out.generation = TRY(current_generation_tx(c, id));
    auto f = TRY(c.query("SELECT * FROM index_files WHERE workspace_id = ? AND path = ?", id, path));
    // A path that is not in the index is no error: file stays empty and the answer still carries
    // the generation.
    if (TRY(f.step())) out.file = file_from_row(f.row());
    // With equal starts the longer range comes first, so an outer symbol precedes the one it
    // encloses: 10 to 90 comes before 10 to 40.
    auto st = TRY(c.query(
        "SELECT * FROM symbols WHERE workspace_id = ? AND path = ? ORDER BY full_start, full_end DESC", id,
        path));
    while (TRY(st.step())) out.symbols.push_back(symbol_from_row(st.row()));
    return out;
  };
  auto found_r = co_await tx.run(outline, request.workspace_id, path);
  auto found = CO_TRY(std::move(found_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  IndexSymbolsResponse out{.generation = std::to_string(found.generation),
                           .file = std::move(found.file),
                           .symbols = std::move(found.symbols)};
  co_return out;
}

}  // namespace tarn_engine::index
