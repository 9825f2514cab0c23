/*
 * Copies the database into a "backups" folder under the data directory before an upgrade, trims
 * older copies, and deletes blob files that neither the database nor a copy names. The file name
 * links the two halves: the backup step writes a prefix and a millisecond time into it, and both
 * retention and the garbage collector find copies by that prefix. The collector first gathers the
 * digests of the copies, then adds those of the live database, and only then lets the blob store
 * delete. File system work goes through `run_blocking`, SQL through the storage helpers.
 */
#include "tarn-engine/src/storage/backup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::backup {

namespace fs = std::filesystem;
using error::EngineError;

namespace {

// Must match the literal that `backup_before_upgrade` formats into the name; otherwise new copies
// escape both retention and the digest scan.
constexpr std::string_view kPrefix = "pre-upgrade-";
constexpr std::size_t kKeep = 3;

using tarn_domain::json::valid_utf8;

struct Entry {
  std::string name;
  fs::path path;
  std::uint64_t stamp;
};

}  // namespace

// Takes the number after the last dash of the stem: "pre-upgrade-v7-1700000000000.db" gives
// 1700000000000. Text that is empty, not wholly digits or too large for 64 bits gives 0, which
// sorts as the oldest.
std::uint64_t backup_stamp(std::string_view name) {
  // The name without its last extension ("a.b.db" -> "a.b"); a leading dot is not an extension.
  auto dot = name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  auto dash = stem.rfind('-');
  std::string_view last = dash == std::string_view::npos ? stem : stem.substr(dash + 1);
  // `from_chars` rejects a leading plus, so one is dropped first.
  if (!last.empty() && last.front() == '+') last.remove_prefix(1);
  if (last.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  if (ec != std::errc() || p != last.data() + last.size()) return 0;
  return v;
}

boost::asio::awaitable<Result<void>> backup_before_upgrade(std::shared_ptr<storage::Pool> pool,
                                                           fs::path data_dir, std::int64_t version) {
  fs::path dir = data_dir / "backups";
  auto mkdir_job = [](auto& dir) -> Result<void> {
    if (auto ec = util::create_directories_synced(dir))
      return std::unexpected(EngineError::storage(
          fmt::format("cannot create backup directory: {}", error::os_error_text(ec.value()))));
    return {};
  };
  auto made = co_await runtime::run_blocking(mkdir_job, dir);
  if (!made) co_return made;

  std::string name = fmt::format("pre-upgrade-v{}-{}.db", version, util::now_ms());
  fs::path copy = dir / name;
  auto vacuum_job = [](storage::Connection& c, auto& copy) -> Result<storage::SqlResult<std::int64_t>> {
    return c.execute("VACUUM INTO ?", copy.string());
  };
  // Two layers can fail: the outer result for running the job on a connection, the inner one for
  // the SQL statement. Both must be checked before older copies are touched.
  auto vacuum = co_await storage::with_connection(pool, vacuum_job, copy);
  if (!vacuum)
    co_return std::unexpected(EngineError::storage(
        fmt::format("backup before upgrade failed (nothing was changed): {}", vacuum.error().message)));
  if (!*vacuum)
    co_return std::unexpected(EngineError::storage(
        fmt::format("backup before upgrade failed (nothing was changed): {}", vacuum->error().text)));

  auto retention_job = [](auto& dir, auto& name) -> Result<void> {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
      return std::unexpected(
          EngineError::storage(fmt::format("cannot list backups: {}", error::os_error_text(ec.value()))));
    std::vector<Entry> copies;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;  // an unreadable entry ends the listing; what was read still counts
      std::string entry_name = it->path().filename().string();
      if (!valid_utf8(entry_name) || !entry_name.starts_with(kPrefix)) continue;
      // After the clock was set back, the new copy could have the lowest stamp and would be the
      // first deleted.
      if (entry_name == name) continue;  // the copy just made is always kept
      copies.push_back({entry_name, it->path(), backup_stamp(entry_name)});
    }
    // Oldest first, so the loop deletes from the front: others stamped 100, 200 and 300 lose 100.
    std::stable_sort(copies.begin(), copies.end(),
                     [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; });
    // Keep the new copy plus the two newest others.
    while (copies.size() > kKeep - 1) {
      std::error_code rm;
      fs::remove_all(copies.front().path, rm);  // a failure to delete is ignored
      // Dropped from the list even when the delete failed, or the loop would not end.
      copies.erase(copies.begin());
    }
    return {};
  };
  co_return co_await runtime::run_blocking(retention_job, dir, name);
}

// Returns the union of the digests in all copies, or none when any copy or the listing cannot be
// read, since a partial set would let needed blobs be deleted.
boost::asio::awaitable<std::optional<DigestSet>> upgrade_backup_blobs(fs::path data_dir) {
  auto scan = [](const fs::path& dir) -> std::optional<DigestSet> {
    DigestSet out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // No folder means no backups yet: an empty set, not a failure.
      if (ec == std::errc::no_such_file_or_directory) return out;
      return std::nullopt;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::nullopt;
      std::string name = it->path().filename().string();
      if (!valid_utf8(name) || !name.starts_with(kPrefix)) continue;
      auto conn = storage::Connection::open(it->path(), storage::OpenMode::ReadOnly);
      if (!conn) return std::nullopt;
      auto digests = conn->query_column<std::string>("SELECT digest FROM blobs");
      if (!digests) return std::nullopt;
      out.insert(digests->begin(), digests->end());
    }
    // A failed increment can leave the iterator at the end, which skips the check inside the loop.
    if (ec) return std::nullopt;
    return out;
  };
  return runtime::run_blocking(scan, data_dir / "backups");
}

boost::asio::awaitable<Result<std::uint64_t>> collect_garbage(const storage::Storage& storage) {
  auto keep = co_await upgrade_backup_blobs(storage.data_dir());
  if (!keep) co_return std::uint64_t{0};  // a copy that cannot be read: collect nothing this time

  auto live_r = co_await storage.read(
      [](storage::Connection& c) { return c.query_column<std::string>("SELECT digest FROM blobs"); });
  auto live = CO_TRY(std::move(live_r));
  // A blob named only by an older copy must stay, or restoring that copy would leave rows without
  // their files.
  keep->insert(live.begin(), live.end());

  auto gc_job = [](auto& root, auto& keep) -> Result<std::uint64_t> {
    auto store = TRY(blobs::BlobStore::open(root));
    return store.gc(keep, std::chrono::hours(1));
  };
  auto removed = co_await runtime::run_blocking(gc_job, storage.blobs().root(), std::move(*keep));
  if (!removed) co_return removed;
  if (*removed > 0) util::log_line(fmt::format("removed {} orphaned blob files", *removed));
  co_return removed;
}

}  // namespace tarn_engine::backup
