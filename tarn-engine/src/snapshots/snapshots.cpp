#include "tarn-engine/src/snapshots/snapshots.hpp"


#include "domain/json/record.hpp"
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
using storage::Connection;
using tarn_domain::api::Event;
using tarn_domain::api::SnapshotInfo;

asio::awaitable<Result<SnapshotInfo>> Snapshots::create_snapshot(std::string workspace_id) {
  auto ws_r = co_await engine_.workspaces().workspace(workspace_id);
  auto ws = CO_TRY(std::move(ws_r));

  auto dirty_r = co_await engine_.documents().dirty_buffers(workspace_id);
  auto dirty = CO_TRY(std::move(dirty_r));
  BufferMap buffers;
  for (auto& b : dirty) {
    if (!b.content) continue;
    buffers.emplace(b.path, std::pair{text::encode(*b.content, b.has_bom), b.revision});
  }

  auto run_walk = [](auto& ws, auto& blobs, auto& buffers, auto& known) {
    return walk(*ws, blobs, std::move(buffers), known.get());
  };
  auto walked_r = co_await runtime::run_blocking(run_walk, ws, engine_.storage().blobs(), std::move(buffers),
                                                 cache_for(workspace_id, ws->root()));
  auto walked = CO_TRY(std::move(walked_r));
  StatCache next = std::move(walked.cache);

  SnapshotInfo info;
  info.snapshot_id = util::new_id("snap");
  info.workspace_id = workspace_id;
  info.manifest_digest = manifest_digest(walked.entries);
  info.file_count = static_cast<std::uint32_t>(walked.entries.size());
  info.total_bytes = std::to_string(walked.total_bytes);
  for (const auto& e : walked.entries)
    if (e.source_kind == "buffer") ++info.buffer_files;
  info.excluded = std::move(walked.excluded);

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto write = [](Connection& c, const SnapshotInfo& info,
                  const std::vector<ManifestEntry>& entries) -> Result<void> {
    TRY(insert_snapshot(c, info, "workspace", entries));
    TRY(events::push(c, Event::SnapshotCreated{.snapshot = info}));
    return ok();
  };
  auto written = co_await tx.run(write, info, std::move(walked.entries));
  CO_TRY(std::move(written));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  keep_cache(workspace_id, ws->root(), std::move(next));
  engine_.notify_events();
  co_return info;
}

std::shared_ptr<const StatCache> Snapshots::cache_for(const std::string& workspace_id,
                                                      const std::filesystem::path& root) {
  auto it = caches_.find(workspace_id);
  if (it == caches_.end() || it->second.root != root) return nullptr;
  it->second.used = ++uses_;
  return it->second.cache;
}

void Snapshots::keep_cache(const std::string& workspace_id, std::filesystem::path root, StatCache cache) {
  auto& slot = caches_[workspace_id];
  slot = Cached{std::move(root), std::make_shared<const StatCache>(std::move(cache)), ++uses_};
  if (caches_.size() <= CACHED_WORKSPACES) return;
  auto oldest = caches_.begin();
  for (auto it = caches_.begin(); it != caches_.end(); ++it)
    if (it->second.used < oldest->second.used) oldest = it;
  caches_.erase(oldest);
}

Result<void> insert_snapshot(Connection& c, const SnapshotInfo& info, std::string_view source,
                             const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries)
    TRY(c.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", e.blob_digest,
                  static_cast<std::int64_t>(e.byte_length), util::now_ms()));
  TRY(c.execute(
      "INSERT INTO snapshots (id, workspace_id, parent_id, manifest_digest, source, created_at_ms, info) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      info.snapshot_id, info.workspace_id, info.parent_id, info.manifest_digest, source, util::now_ms(),
      tarn_domain::json::to_text(info)));
  for (const auto& e : entries)
    TRY(c.execute(
        "INSERT INTO snapshot_files (snapshot_id, path, blob_digest, byte_length, file_mode, encoding, "
        "buffer_revision, source_kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        info.snapshot_id, e.path, e.blob_digest, static_cast<std::int64_t>(e.byte_length),
        static_cast<std::int64_t>(e.file_mode), e.encoding, e.buffer_revision, e.source_kind));
  return ok();
}

Result<std::vector<ManifestEntry>> snapshot_entries(Connection& c, std::string_view snapshot_id) {
  auto st = TRY(c.query(
      "SELECT path, blob_digest, byte_length, file_mode, encoding, buffer_revision, source_kind "
      "FROM snapshot_files WHERE snapshot_id = ? ORDER BY path",
      snapshot_id));
  std::vector<ManifestEntry> out;
  while (TRY(st.step())) {
    const auto row = st.row();
    ManifestEntry e;
    e.path = row.text(0);
    e.blob_digest = row.text(1);
    e.byte_length = static_cast<std::uint64_t>(row.i64(2));
    e.file_mode = static_cast<std::uint32_t>(row.i64(3));
    e.encoding = row.text(4) == "utf-8" ? "utf-8" : "binary";
    e.buffer_revision = row.opt_i64(5);
    e.source_kind = row.text(6) == "buffer" ? "buffer" : "disk";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarn_engine::snapshots
