// Safety nets run while the engine opens its data directory: a copy of the
// database before migrations change it (the three newest copies kept, always
// including the one just made), and the collection of blob files that neither
// the live database nor any pre-upgrade copy references.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {
class Pool;
class Storage;
}  // namespace tarn_engine::storage

namespace tarn_engine::backup {

using DigestSet = std::set<std::string, std::less<>>;

// Writes backups/pre-upgrade-v{version}-{now_ms}.db with "VACUUM INTO" through
// the pool, then deletes all but the three newest copies. The copy just made
// always stays, even when older copies carry later stamps (a clock set back).
boost::asio::awaitable<Result<void>> backup_before_upgrade(std::shared_ptr<storage::Pool> pool,
                                                           std::filesystem::path data_dir,
                                                           std::int64_t version);

// The union of the `blobs` digests of every pre-upgrade copy; none when any
// copy or the folder cannot be read completely. A missing folder gives the empty set.
boost::asio::awaitable<std::optional<DigestSet>> upgrade_backup_blobs(std::filesystem::path data_dir);

// Removes unreferenced blob files older than an hour. Returns how many were
// removed, and writes "[tarn-core] removed {} orphaned blob files" to standard
// error when that is more than zero. Engine open calls it once.
boost::asio::awaitable<Result<std::uint64_t>> collect_garbage(const storage::Storage& storage);

// The stamp of a backups entry: the last hyphen-separated piece of the name
// without its last extension, as an unsigned decimal ('+' allowed); 0 otherwise.
std::uint64_t backup_stamp(std::string_view file_name);

}  // namespace tarn_engine::backup
