#include "tarn-engine/src/blobs/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <functional>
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

// Data syncs, then moves and folder syncs, run on this many pool threads
// beside the flush's own, which leaves threads for the database connections
// that write the rows meanwhile. The disk takes many small syncs at once far
// better than one after the other, and syncing only our files keeps other
// programs' writes out of our wait. Names are moved only after every sync:
// moves among the syncs keep the file system's journal busy and make each
// sync wait far longer.
constexpr unsigned SYNC_HELPERS = 11;

// `work(i)` for each i below `count`, on the calling thread and helpers of
// the blocking pool; it returns 0 or an errno, and the first failure is kept
// and stops the rest. Helpers that start after the work is done leave at once
// and touch nothing else.
struct Parallel {
  std::size_t count = 0;
  std::function<int(std::size_t)> work;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable idle;
  unsigned active = 0;
  bool closed = false;
  int failed = 0;
};

void run_some(Parallel& p) {
  for (;;) {
    const std::size_t i = p.next.fetch_add(1);
    if (i >= p.count) return;
    if (const int e = p.work(i); e != 0) {
      std::lock_guard lock(p.mu);
      if (p.failed == 0) p.failed = e;
      p.next = p.count;  // the rest would not make the batch durable
    }
  }
}

Result<void> run_all(std::size_t count, std::function<int(std::size_t)> work) {
  if (count == 0) return {};
  auto p = std::make_shared<Parallel>();
  p->count = count;
  p->work = std::move(work);
  const std::size_t helpers = std::min<std::size_t>(SYNC_HELPERS, count - 1);
  for (std::size_t h = 0; h < helpers; ++h)
    boost::asio::post(runtime::blocking_pool(), [p] {
      {
        std::lock_guard lock(p->mu);
        if (p->closed) return;
        ++p->active;
      }
      run_some(*p);
      std::lock_guard lock(p->mu);
      if (--p->active == 0) p->idle.notify_all();
    });
  run_some(*p);
  std::unique_lock lock(p->mu);
  p->closed = true;
  p->idle.wait(lock, [&] { return p->active == 0; });
  if (p->failed != 0) return std::unexpected(io_error("writing blob", p->failed));
  return {};
}

int sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = ::fdatasync(fd) != 0 ? errno : 0;
  ::close(fd);
  return e;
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
  // The temporary file is written beside its final name, so the flush moves
  // it within one folder: a move across folders takes a lock of the whole
  // file system, and twenty thousand of those in turn cost about a second.
  const fs::path shard = store_.path_of(digest).parent_path();
  const auto shard_index = std::stoul(digest.substr(0, 2), nullptr, 16);
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = shards_seen_.test(shard_index);
  }
  if (!known) {
    // Asked once per shard: a make of a folder that is there still locks the root.
    const bool made = ::mkdir(shard.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) return std::unexpected(io_error("blob store", errno));
    std::lock_guard lock(mu_);
    shards_seen_.set(shard_index);
    if (made) new_shard_ = true;
  }
  fs::path tmp = shard / (std::string(BlobStore::TEMP_PREFIX) + util::new_id("blob"));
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
  std::vector<std::pair<fs::path, fs::path>> moves;  // temporary file -> its digest's name
  moves.reserve(pending_.size());
  std::set<fs::path> shards;
  for (const auto& [digest, tmp] : pending_) {
    moves.emplace_back(tmp, store_.path_of(digest));
    shards.insert(tmp.parent_path());
  }
  // The data first: only whole files are given their digest's name.
  TRY(run_all(moves.size(), [&moves](std::size_t i) { return sync_file(moves[i].first); }));
  // Each move stays inside one folder, so they run side by side.
  std::vector<char> done(moves.size(), 0);
  auto moved = run_all(moves.size(), [&moves, &done](std::size_t i) {
    if (::rename(moves[i].first.c_str(), moves[i].second.c_str()) != 0) return errno;
    done[i] = 1;
    return 0;
  });
  if (!moved) {
    // What was moved is no longer the batch's to remove; the rest still is.
    for (std::size_t i = 0; i < moves.size(); ++i)
      if (done[i] != 0) pending_.erase(moves[i].second.filename().string());
    return moved;
  }
  pending_.clear();
  // Then the names, each folder once; a new shard's own name in the root too.
  std::vector<fs::path> folders(shards.begin(), shards.end());
  if (new_shard_) folders.push_back(store_.root());
  return run_all(folders.size(), [&folders](std::size_t i) { return util::sync_dir(folders[i]).value(); });
}

}  // namespace tarn_engine::blobs
