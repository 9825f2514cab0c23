#include "tarn-engine/src/blobs/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <condition_variable>
#include <set>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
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

// Data syncs run on this many pool threads beside the flush's own, which
// leaves threads for the database connections that write the rows meanwhile.
// The disk takes many small syncs at once far better than one after the
// other, and syncing only our files keeps other programs' writes out of our
// wait. Names are moved only after every sync: moves among the syncs keep the
// file system's journal busy and make each sync wait far longer.
constexpr unsigned SYNC_HELPERS = 11;

// Each path's file or folder synced, on the calling thread and helpers of the
// blocking pool; the first failure is kept. Helpers that start after the work
// is done leave at once and touch nothing else.
struct Syncs {
  std::vector<fs::path> paths;
  bool folders = false;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable idle;
  unsigned active = 0;
  bool closed = false;
  int failed = 0;
};

void sync_some(Syncs& s) {
  for (;;) {
    const std::size_t i = s.next.fetch_add(1);
    if (i >= s.paths.size()) return;
    int e = 0;
    if (s.folders) {
      e = util::sync_dir(s.paths[i]).value();
    } else if (const int fd = ::open(s.paths[i].c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
      e = errno;
    } else {
      if (::fdatasync(fd) != 0) e = errno;
      ::close(fd);
    }
    if (e != 0) {
      std::lock_guard lock(s.mu);
      if (s.failed == 0) s.failed = e;
      s.next = s.paths.size();  // the rest would not make the batch durable
    }
  }
}

Result<void> sync_all(std::vector<fs::path> paths, bool folders) {
  if (paths.empty()) return {};
  auto syncs = std::make_shared<Syncs>();
  syncs->paths = std::move(paths);
  syncs->folders = folders;
  const std::size_t helpers = std::min<std::size_t>(SYNC_HELPERS, syncs->paths.size() - 1);
  for (std::size_t h = 0; h < helpers; ++h)
    boost::asio::post(runtime::blocking_pool(), [syncs] {
      {
        std::lock_guard lock(syncs->mu);
        if (syncs->closed) return;
        ++syncs->active;
      }
      sync_some(*syncs);
      std::lock_guard lock(syncs->mu);
      if (--syncs->active == 0) syncs->idle.notify_all();
    });
  sync_some(*syncs);
  std::unique_lock lock(syncs->mu);
  syncs->closed = true;
  syncs->idle.wait(lock, [&] { return syncs->active == 0; });
  if (syncs->failed != 0) return std::unexpected(io_error("writing blob", syncs->failed));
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
  std::vector<fs::path> files;
  files.reserve(pending_.size());
  for (const auto& [digest, tmp] : pending_) files.push_back(tmp);
  TRY(sync_all(std::move(files), false));
  std::set<fs::path> shards;
  bool new_shard = false;
  for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) {
    const fs::path target = store_.path_of(it->first);
    if (shards.insert(target.parent_path()).second) {
      if (::mkdir(target.parent_path().c_str(), 0777) == 0)
        new_shard = true;
      else if (errno != EEXIST)
        return std::unexpected(io_error("blob store", errno));
    }
    if (::rename(it->second.c_str(), target.c_str()) != 0)
      return std::unexpected(io_error("writing blob", errno));
  }
  // Then the names, each folder once; a new shard's own name in the root too.
  std::vector<fs::path> folders(shards.begin(), shards.end());
  if (new_shard) folders.push_back(store_.root());
  return sync_all(std::move(folders), true);
}

}  // namespace tarn_engine::blobs
