// Snapshots: immutable, content-addressed records of one workspace at one
// moment (manifest rows in snapshot_files, contents in the blob store), with
// the unsaved editor buffers in place of their files. `create_snapshot` serves
// "snapshot.create" and the starts of tasks and runs; candidates write their
// snapshot through `insert_snapshot` inside their own transaction.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/snapshots.hpp"
#include "tarn-engine/src/snapshots/walk.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
class Transaction;
}  // namespace tarn_engine::storage

namespace tarn_engine::snapshots {

class Snapshots {
 public:
  explicit Snapshots(Engine& engine) : engine_(engine) {}

  // Not repeat-safe: every call makes a new snapshot row.
  boost::asio::awaitable<Result<tarn_domain::api::SnapshotInfo>> create_snapshot(std::string workspace_id);

  // Workspaces whose last walk is kept for the next one; the least recently
  // used beyond this many is dropped.
  static constexpr std::size_t CACHED_WORKSPACES = 8;

 private:
  // The last committed walk of one workspace folder. Used on the engine's
  // thread only; a walk on the pool reads its own shared copy.
  struct Cached {
    std::filesystem::path root;
    std::shared_ptr<const StatCache> cache;
    std::uint64_t used = 0;
  };
  // The snapshot's rows on a write transaction it begins in `tx`, not committed.
  static boost::asio::awaitable<Result<void>> write_rows(Engine& engine, storage::Transaction& tx,
                                                         tarn_domain::api::SnapshotInfo info,
                                                         std::vector<ManifestEntry> entries,
                                                         std::vector<bool> registered);
  std::shared_ptr<const StatCache> cache_for(const std::string& workspace_id,
                                             const std::filesystem::path& root);
  void keep_cache(const std::string& workspace_id, std::filesystem::path root, StatCache cache);

  Engine& engine_;
  std::map<std::string, Cached> caches_;
  std::uint64_t uses_ = 0;
};

// The blobs rows, the snapshots row and one snapshot_files row per entry, on
// the caller's open transaction; neither begins nor commits. `registered`:
// by entry, whether its digest is known to have a blobs row, so that its
// insert would be ignored.
Result<void> insert_snapshot(storage::Connection& c, const tarn_domain::api::SnapshotInfo& info,
                             std::string_view source, const std::vector<ManifestEntry>& entries,
                             const std::vector<bool>* registered = nullptr);

// The manifest of a snapshot in path order; empty when the id names none.
Result<std::vector<ManifestEntry>> snapshot_entries(storage::Connection& c, std::string_view snapshot_id);

}  // namespace tarn_engine::snapshots
