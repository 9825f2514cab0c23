#include "tarn-engine/src/blobs/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::blobs {

namespace fs = std::filesystem;
using error::io_error;

namespace {

Result<void> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(io_error("writing blob", errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Every write of the file system holding `dir` on disk.
Result<void> sync_fs(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("writing blob", errno));
  const int rc = ::syncfs(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error("writing blob", e));
  return {};
}

}  // namespace

BlobBatch::~BlobBatch() {
  for (const auto& [digest, tmp] : pending_) ::unlink(tmp.c_str());
}

Result<std::string> BlobBatch::put(std::span<const std::uint8_t> bytes) {
  std::string digest = util::digest_hex(std::as_bytes(bytes));
  {
    std::lock_guard lock(mu_);
    if (pending_.contains(digest)) return digest;
  }
  struct stat st {};
  if (::stat(store_.path_of(digest).c_str(), &st) == 0) return digest;  // same bytes already stored
  fs::path tmp = store_.root() / "tmp" / util::new_id("blob");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error("writing blob", errno));
  auto written = write_all(fd, bytes.data(), bytes.size());
  // The write-back starts now, while the caller goes on to the next file, so
  // the flush's wait finds most of it done. A refused hint changes only timing.
  if (written) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(written.error()));
  }
  // Two threads may have written the same new bytes: one file is kept.
  std::lock_guard lock(mu_);
  if (!pending_.emplace(digest, tmp).second) ::unlink(tmp.c_str());
  return digest;
}

Result<void> BlobBatch::flush() {
  if (pending_.empty()) return {};
  // The data first: only whole files are given their digest's name.
  TRY(sync_fs(store_.root()));
  for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) {
    const fs::path target = store_.path_of(it->first);
    if (::mkdir(target.parent_path().c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(io_error("blob store", errno));
    if (::rename(it->second.c_str(), target.c_str()) != 0)
      return std::unexpected(io_error("writing blob", errno));
  }
  // Then the names and any new shard folders.
  return sync_fs(store_.root());
}

}  // namespace tarn_engine::blobs
