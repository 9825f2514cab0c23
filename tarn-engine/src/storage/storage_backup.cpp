// "storage.backup": a self-contained copy of the stored state in a new folder:
// a consistent database snapshot (VACUUM INTO), every blob that snapshot
// lists, and backup.json, written last so that a finished backup is known by it.
#include "tarn-engine/src/storage/storage_backup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>

#include "domain/api/storage.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"

namespace tarn_engine::storage {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::EngineError;
using tarn_domain::api::StorageBackupRequest;
using tarn_domain::api::StorageBackupResponse;

namespace {

// The digests of the copy's blobs table, from a read-only connection that
// lives only for this query.
Result<std::vector<std::string>> copied_digests(const fs::path& db) {
  auto conn = Connection::open(db, OpenMode::ReadOnly);
  if (!conn) return std::unexpected(EngineError(conn.error()));
  auto digests = conn->query_column<std::string>("SELECT digest FROM blobs");
  if (!digests) return std::unexpected(EngineError(digests.error()));
  return std::move(*digests);
}

// The data directory's folders whose files the engine itself deletes: blob
// files no row keeps (garbage collection at open), pre-upgrade copies beyond
// the newest three, crash reports beyond the newest twenty. A backup written
// into one of them would be lost later.
constexpr std::pair<std::string_view, std::string_view> CLEANED_FOLDERS[] = {
    {"blobs", "blob store"},
    {"backups", "pre-upgrade copies folder"},
    {"crash-reports", "crash reports folder"},
};

// The folder as the kernel will resolve it: links and ".." of the part that
// exists resolved, the part still to be created taken as written.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : out;
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Which cleaned folder `dest` is (or lies in), if any.
std::optional<std::string_view> cleaned_folder_holding(const fs::path& dest, const fs::path& data_dir) {
  const fs::path where = resolved(dest);
  for (const auto& [name, what] : CLEANED_FOLDERS)
    if (within(where, resolved(data_dir / name))) return what;
  return std::nullopt;
}

Result<void> write_manifest(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(error::io_error("writing backup manifest", errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(error::io_error("writing backup manifest", e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(error::io_error("writing backup manifest", errno));
  return ok();
}

}  // namespace

asio::awaitable<Result<StorageBackupResponse>> StorageBackup::backup(StorageBackupRequest request) {
  if (!fs::path(request.dest_dir).is_absolute())
    co_return std::unexpected(EngineError::path("backup destination must be an absolute path"));

  auto prepare = [](auto& text, auto& data_dir) -> Result<fs::path> {
    // Text that names no path can be neither looked up nor created. Every
    // step uses the one folder the path leads to as SQLite resolves it: the
    // links and ".." of the part that exists as the kernel does, the rest as
    // written. Looked up raw, "a/../b" with no "a" would be nothing (so the
    // manifest could not be written) while the database copy went into "b".
    const fs::path dest = resolved(TRY(paths::fs_path(text, "creating backup directory")));
    std::error_code ec;
    // A failed look-up counts as nothing being there.
    if (fs::exists(fs::status(dest, ec)))
      return std::unexpected(EngineError::path("backup destination already exists"));
    if (auto folder = cleaned_folder_holding(dest, data_dir))
      return std::unexpected(EngineError::invalid(fmt::format(
          "backup destination is inside the data directory's {}, where the engine deletes files", *folder)));
    if (auto made = util::create_directories_synced(dest / "blobs"))
      return std::unexpected(error::io_error("creating backup directory", made));
    return dest;
  };
  // From the folder's making on, the backup is one step that runs to its end:
  // a cancel leaves either nothing or a whole backup.
  auto prepared =
      co_await runtime::run_blocking_kept(prepare, request.dest_dir, engine_.storage().data_dir());
  auto dest = CO_TRY(std::move(prepared));

  const fs::path db = dest / "tarn.db";
  // A snapshot of the live database; writers carry on meanwhile.
  auto vacuum = [](Connection& c, auto& db) { return c.execute("VACUUM INTO ?", db.string()); };
  auto vacuumed = co_await engine_.storage().read(vacuum, db);
  CO_TRY(std::move(vacuumed));

  auto copy = [](auto& db, auto& dest, auto& source) -> Result<std::pair<std::uint32_t, std::uint64_t>> {
    const auto digests = TRY(copied_digests(db));
    const auto from = TRY(blobs::BlobStore::open(source));
    const auto to = TRY(blobs::BlobStore::open(dest / "blobs"));
    for (const auto& digest : digests) {
      const auto bytes = TRY(from.get(digest));
      TRY(to.put(std::span<const std::uint8_t>(bytes)));
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(db, ec);
    const std::uint64_t database_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    const auto count = static_cast<std::uint32_t>(digests.size());
    TRY(write_manifest(dest / "backup.json",
                       fmt::format(R"({{"blob_count":{},"created_at_ms":{},"database_bytes":{}}})", count,
                                   util::now_ms(), database_bytes)));
    // The names of the copied database and the manifest.
    if (auto synced = util::sync_dir(dest))
      return std::unexpected(error::io_error("writing backup manifest", synced));
    return std::pair{count, database_bytes};
  };
  auto copied_r = co_await runtime::run_blocking(copy, db, dest, engine_.storage().blobs().root());
  auto copied = CO_TRY(std::move(copied_r));
  co_return StorageBackupResponse{std::move(request.dest_dir), copied.first, std::to_string(copied.second)};
}

}  // namespace tarn_engine::storage
