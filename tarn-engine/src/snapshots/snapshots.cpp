/*
 * Takes a snapshot of a workspace and reads a snapshot's file rows back. Slow work, the walk over
 * the files and the flush of new blobs, runs on the blocking pool, while the coroutine gathers
 * unsaved buffers first and commits last. The rows and the event are written in one transaction,
 * which commits only after the blobs are flushed. A stat cache per workspace carries knowledge
 * from one walk to the next, and insert_snapshot and snapshot_entries are the two sides of the row
 * format.
 */
#include "tarn-engine/src/snapshots/snapshots.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <unordered_set>

#include "domain/json/record.hpp"
#include "tarn-engine/src/blobs/batch.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/text/text.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::snapshots {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using storage::Connection;
using tarn_domain::api::Event;
using tarn_domain::api::SnapshotInfo;

// Any failure returns before the commit, the cache update and the notification, so those three
// happen only for a finished snapshot.
asio::awaitable<Result<SnapshotInfo>> Snapshots::create_snapshot(std::string workspace_id) {
  auto ws_r = co_await engine_.workspaces().workspace(workspace_id);
  auto ws = CO_TRY(std::move(ws_r));

  auto dirty_r = co_await engine_.documents().dirty_buffers(workspace_id);
  auto dirty = CO_TRY(std::move(dirty_r));
  BufferMap buffers;
  for (auto& b : dirty) {
    // A dirty buffer without content adds nothing to the map; the others are encoded with their
    // BOM setting, so the walk receives bytes, not editor text.
    if (!b.content) continue;
    buffers.emplace(b.path, std::pair{text::encode(*b.content, b.has_bom), b.revision});
  }

  // The batch goes with the walk to the pool and, when the walk fails, is
  // dropped there: dropping it removes its files, which may be thousands.
  // The manifest's digest and counts are made there too: over a large tree
  // they would hold the engine's thread for milliseconds.
  struct Walked {
    Walk walk;
    std::unique_ptr<blobs::BlobBatch> batch;
    std::string digest;
    std::uint32_t buffer_files = 0;
  };
  auto run_walk = [](auto& ws, auto& batch, auto& buffers, auto& known) -> Result<Walked> {
    auto w = walk_into(*ws, *batch, std::move(buffers), known.get());
    if (!w) {
      batch.reset();
      return std::unexpected(std::move(w.error()));
    }
    Walked out{.walk = std::move(*w), .batch = std::move(batch)};
    out.digest = manifest_digest(out.walk.entries);
    for (const auto& e : out.walk.entries)
      if (e.source_kind == "buffer") ++out.buffer_files;
    return out;
  };
  auto batch_made = std::make_unique<blobs::BlobBatch>(engine_.storage().blobs());
  // The cache goes along as a shared pointer, so another snapshot of the same workspace may
  // replace or evict the slot while this walk still reads it. It is null when there is none for
  // this root.
  auto walked_r = co_await runtime::run_blocking(run_walk, ws, std::move(batch_made), std::move(buffers),
                                                 cache_for(workspace_id, ws->root()));
  auto done = CO_TRY(std::move(walked_r));
  Walk walked = std::move(done.walk);
  std::unique_ptr<blobs::BlobBatch> batch = std::move(done.batch);
  StatCache next = std::move(walked.cache);

  SnapshotInfo info;
  info.snapshot_id = util::new_id("snap");
  info.workspace_id = workspace_id;
  info.manifest_digest = std::move(done.digest);
  // Read here because the entries are moved into write_rows below.
  info.file_count = static_cast<std::uint32_t>(walked.entries.size());
  info.total_bytes = std::to_string(walked.total_bytes);
  info.buffer_files = done.buffer_files;
  info.excluded = std::move(walked.excluded);

  // The new blobs go to the disk while the rows are written; the rows that
  // name them are committed only once they are there.
  auto flush = [](std::unique_ptr<blobs::BlobBatch>& batch) {
    auto flushed = batch->flush();
    // Reset on the pool thread as well, whether the flush succeeded or not.
    batch.reset();
    return flushed;
  };
  // Declared outside write_rows, which only opens and fills it, so that the commit can wait for
  // the flush too.
  storage::Transaction tx;
  auto rows = write_rows(engine_, tx, info, std::move(walked.entries), std::move(walked.registered));
  auto flushing = runtime::run_blocking(flush, std::move(batch));
  // Waits for both. A failed Result is an ordinary value to the operator, not an exception, so it
  // does not cancel the other side; each is checked afterwards.
  auto [written, flushed] = co_await (std::move(rows) && std::move(flushing));
  CO_TRY(std::move(written));
  CO_TRY(std::move(flushed));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // Kept only after the commit, so a failed snapshot leaves the previous cache in place.
  keep_cache(workspace_id, ws->root(), std::move(next));
  // The event row became visible with the commit; notifying earlier could wake readers that find
  // nothing.
  engine_.notify_events();
  co_return info;
}

// Takes its data by value because an awaitable starts only when awaited, and its arguments must
// live in the coroutine's frame until then. `engine` and `tx` are references and must outlive it.
asio::awaitable<Result<void>> Snapshots::write_rows(Engine& engine, storage::Transaction& tx,
                                                    SnapshotInfo info, std::vector<ManifestEntry> entries,
                                                    std::vector<bool> registered) {
  auto tx_r = co_await engine.storage().write_tx();
  tx = CO_TRY(std::move(tx_r));
  auto write = [](Connection& c, const SnapshotInfo& info, const std::vector<ManifestEntry>& entries,
                  const std::vector<bool>& registered) -> Result<void> {
    // `registered` runs parallel to `entries` by index, so neither may be reordered or filtered
    // alone.
    TRY(insert_snapshot(c, info, "workspace", entries, &registered));
    TRY(events::push(c, Event::SnapshotCreated{.snapshot = info}));
    return ok();
  };
  co_return co_await tx.run(write, std::move(info), std::move(entries), std::move(registered));
}

std::shared_ptr<const StatCache> Snapshots::cache_for(const std::string& workspace_id,
                                                      const std::filesystem::path& root) {
  auto it = caches_.find(workspace_id);
  // A workspace whose root has changed gets no cache, since the stored one describes files under
  // another directory.
  if (it == caches_.end() || it->second.root != root) return nullptr;
  // A lookup counts as a use, so a workspace that is snapshotted often is not the one evicted.
  it->second.used = ++uses_;
  return it->second.cache;
}

void Snapshots::keep_cache(const std::string& workspace_id, std::filesystem::path root, StatCache cache) {
  auto& slot = caches_[workspace_id];
  slot = Cached{std::move(root), std::make_shared<const StatCache>(std::move(cache)), ++uses_};
  // One call adds at most one slot, so dropping one restores the limit. With uses 7, 3 and 9 the
  // slot at 3 goes; the slot just written has the highest number and stays.
  if (caches_.size() <= CACHED_WORKSPACES) return;
  auto oldest = caches_.begin();
  for (auto it = caches_.begin(); it != caches_.end(); ++it)
    if (it->second.used < oldest->second.used) oldest = it;
  caches_.erase(oldest);
}

namespace {

// Rows per INSERT: one statement for many rows saves the per-statement cost.
constexpr std::size_t ROWS_PER_INSERT = 64;

// "head (row), (row), ..." for n rows of `row`.
std::string insert_text(std::string_view head, std::string_view row, std::size_t n) {
  std::string sql(head);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) sql += ", ";
    sql += row;
  }
  return sql;
}

// Runs `head` over the entries in batches; `bind` binds one entry from a
// 1-based parameter index and returns the next free index.
template <class Bind>
Result<void> insert_rows(Connection& c, std::string_view head, std::string_view row,
                         const std::vector<ManifestEntry>& entries, Bind bind) {
  // Built once for all full batches. 130 entries run as 64, 64 and 2, the last with a text of its
  // own, and no entries run no statement. A full batch of file rows binds 64 * 8 = 512 values, so
  // more rows or columns push towards SQLite's limit on parameters.
  std::string full = insert_text(head, row, ROWS_PER_INSERT);
  for (std::size_t at = 0; at < entries.size(); at += ROWS_PER_INSERT) {
    const std::size_t n = std::min(ROWS_PER_INSERT, entries.size() - at);
    auto st = TRY(n == ROWS_PER_INSERT ? c.prepare(full) : c.prepare(insert_text(head, row, n)));
    int index = 1;
    // The index runs on across rows: with eight columns the rows start at 1, 9, 17 and so on. A
    // binder must therefore return exactly its start plus the number of placeholders in `row`.
    for (std::size_t i = at; i < at + n; ++i) index = TRY(bind(st, index, entries[i]));
    TRY(st.run());
  }
  return ok();
}

}  // namespace

// Blob rows go first, then the snapshot, then its files, because a file row names both a digest
// and the snapshot id. It opens no transaction itself; the caller's makes the three steps one
// change.
Result<void> insert_snapshot(Connection& c, const SnapshotInfo& info, std::string_view source,
                             const std::vector<ManifestEntry>& entries, const std::vector<bool>* registered) {
  // An insert that would be ignored is left out: a digest whose row exists,
  // or one this snapshot already inserted (the first keeps its time).
  std::vector<ManifestEntry> blobs;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // With no flags given, or fewer flags than entries, the remaining blobs are treated as not
    // registered and are inserted; OR IGNORE then covers digests that already have a row.
    if (registered && i < registered->size() && (*registered)[i]) continue;
    // Two files with the same contents give one blob row but still two file rows. The set holds
    // views into `entries`, which stays unchanged throughout.
    if (!seen.insert(e.blob_digest).second) continue;
    // Only the two fields that the blob binder reads are filled in.
    blobs.push_back(ManifestEntry{.blob_digest = e.blob_digest, .byte_length = e.byte_length});
  }
  // The entries and the info outlive each statement's run, so their texts are
  // bound without copies.
  using storage::BorrowedText;
  auto blob = [](storage::Statement& st, int i, const ManifestEntry& e) -> Result<int> {
    TRY(st.bind(i, BorrowedText{e.blob_digest}));
    TRY(st.bind(i + 1, static_cast<std::int64_t>(e.byte_length)));
    TRY(st.bind(i + 2, util::now_ms()));
    return i + 3;
  };
  TRY(insert_rows(c, "INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES ", "(?, ?, ?)", blobs,
                  blob));
  // The whole info is stored as JSON next to the columns that repeat some of its fields, so both
  // must come from the same `info`.
  TRY(c.execute(
      "INSERT INTO snapshots (id, workspace_id, parent_id, manifest_digest, source, created_at_ms, info) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      info.snapshot_id, info.workspace_id, info.parent_id, info.manifest_digest, source, util::now_ms(),
      tarn_domain::json::to_text(info)));
  // The order of these binds must match the column list below, and the + 8 its number of
  // placeholders.
  auto file = [&info](storage::Statement& st, int i, const ManifestEntry& e) -> Result<int> {
    TRY(st.bind(i, BorrowedText{info.snapshot_id}));
    TRY(st.bind(i + 1, BorrowedText{e.path}));
    TRY(st.bind(i + 2, BorrowedText{e.blob_digest}));
    TRY(st.bind(i + 3, static_cast<std::int64_t>(e.byte_length)));
    TRY(st.bind(i + 4, static_cast<std::int64_t>(e.file_mode)));
    TRY(st.bind(i + 5, BorrowedText{e.encoding}));
    TRY(st.bind(i + 6, e.buffer_revision));
    TRY(st.bind(i + 7, BorrowedText{e.source_kind}));
    return i + 8;
  };
  return insert_rows(c,
                     "INSERT INTO snapshot_files (snapshot_id, path, blob_digest, byte_length, file_mode, "
                     "encoding, buffer_revision, source_kind) VALUES ",
                     "(?, ?, ?, ?, ?, ?, ?, ?)", entries, file);
}

// An unknown id gives an empty list, the same as a snapshot without files, so a caller that must
// tell them apart has to look up the snapshot row.
Result<std::vector<ManifestEntry>> snapshot_entries(Connection& c, std::string_view snapshot_id) {
  auto st =
      TRY(c.query("SELECT path, blob_digest, byte_length, file_mode, encoding, buffer_revision, source_kind "
                  "FROM snapshot_files WHERE snapshot_id = ? ORDER BY path",
                  snapshot_id));
  std::vector<ManifestEntry> out;
  // A failed step returns the error, never a partial list.
  while (TRY(st.step())) {
    const auto row = st.row();
    ManifestEntry e;
    e.path = row.text(0);
    e.blob_digest = row.text(1);
    // Undoes the signed cast made when the row was bound, so the unsigned value comes back
    // unchanged.
    e.byte_length = static_cast<std::uint64_t>(row.i64(2));
    e.file_mode = static_cast<std::uint32_t>(row.i64(3));
    // Any stored text other than "utf-8" reads as "binary", and below any other than "buffer" as
    // "disk"; a new kind must be added here or it is lost on reading.
    e.encoding = row.text(4) == "utf-8" ? "utf-8" : "binary";
    e.buffer_revision = row.opt_i64(5);
    e.source_kind = row.text(6) == "buffer" ? "buffer" : "disk";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarn_engine::snapshots
