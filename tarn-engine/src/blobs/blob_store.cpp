#include "tarn-engine/src/blobs/blob_store.hpp"

#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::blobs {

namespace fs = std::filesystem;
using error::EngineError;
using error::io_error;

namespace {

constexpr std::size_t kChunk = 1 << 20;  // 1 MiB
// put writes larger blobs in blocks of this size and starts each block's
// write-back at once, so the final data sync waits only for the last ones.
constexpr std::size_t kWriteBlock = 8 << 20;
constexpr std::uintptr_t kHugePage = 2 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Dir {
  DIR* d = nullptr;
  ~Dir() {
    if (d != nullptr) ::closedir(d);
  }
};

EngineError missing(std::string_view digest) {
  return EngineError::corruption(fmt::format("blob {} is missing", digest));
}
EngineError mismatch(std::string_view digest) {
  return EngineError::corruption(fmt::format("blob {} does not match its digest", digest));
}
EngineError invalid() { return EngineError::corruption("invalid blob digest"); }

EngineError damaged(std::string_view digest, std::string_view why) {
  return EngineError::corruption(fmt::format("blob {} cannot be read: {}", digest, why));
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

// Opens a stored blob for reading, with its size at the open. The store's
// files are ones a damaged store or another program may have shaped, so its
// shard folder and the file are opened without following links, the file
// without blocking (a FIFO must not hold the reader), and only a regular
// file is taken. A missing file is corruption, not "not found"; anything
// else in the blob's place is damage.
Result<int> open_blob(const fs::path& root, std::string_view digest, std::uint64_t& size) {
  const std::string shard(digest.substr(0, 2));
  Fd dir;
  dir.fd = ::open((root / shard).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd < 0) {
    if (errno == ENOENT) return std::unexpected(missing(digest));
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(damaged(digest, fmt::format("its folder {} is not a folder", shard)));
    return std::unexpected(io_error("reading blob", errno));
  }
  Fd f;
  f.fd = ::openat(dir.fd, std::string(digest).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ENOENT) return std::unexpected(missing(digest));
    if (errno == ELOOP) return std::unexpected(damaged(digest, "it is a link, not a file"));
    return std::unexpected(io_error("reading blob", errno));
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(io_error("reading blob", errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(damaged(digest, fmt::format("it is {}, not a file", kind_of(st.st_mode))));
  size = static_cast<std::uint64_t>(st.st_size);
  return std::exchange(f.fd, -1);
}

Result<void> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("writing blob", errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Writes the bytes; for a blob of several blocks, each written block is handed
// to the disk right away (the data sync that follows is still what makes it
// durable). A refused write-back hint changes nothing but the timing.
Result<void> write_blob(int fd, std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 2 * kWriteBlock) return write_all(fd, bytes.data(), bytes.size());
  for (std::size_t off = 0; off < bytes.size(); off += kWriteBlock) {
    const std::size_t n = std::min(kWriteBlock, bytes.size() - off);
    TRY(write_all(fd, bytes.data() + off, n));
    ::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

// A zero-filled buffer of n bytes. A large one asks for transparent huge pages
// first: faulting it in by 2 MiB pages instead of 4 KiB ones is what costs most
// when reading a big blob into fresh memory. The advice only covers whole huge
// pages inside the allocation, and a refusal changes nothing but the timing.
std::vector<std::uint8_t> fresh_buffer(std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n);
#ifdef MADV_HUGEPAGE
  if (n >= 4 * kHugePage) {
    const auto start = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + n) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  out.resize(n);
  return out;
}

// The whole blob, checked against its digest: at most `limit` bytes, since a
// longer file (or one that grows while it is read) is not the blob.
Result<std::vector<std::uint8_t>> read_whole(int fd, std::string_view digest, std::uint64_t size,
                                             std::uint64_t limit, std::string_view longer) {
  // Read straight into the result, hashing each chunk while it is still in the
  // cache. One byte of room past the limit lets the last read see the end of
  // the file, or that it holds more.
  auto out = fresh_buffer(static_cast<std::size_t>(std::min(size, limit)) + 1);
  const std::size_t most = static_cast<std::size_t>(limit) + 1;
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::size_t got = 0;
  for (;;) {
    if (got == most) return std::unexpected(damaged(digest, longer));
    if (got == out.size()) out.resize(std::min(out.size() + kChunk, most));
    ssize_t n = ::read(fd, out.data() + got, std::min(kChunk, out.size() - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("reading blob", errno));
    }
    if (n == 0) break;
    blake3_hasher_update(&h, out.data() + got, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  std::uint8_t hash[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, hash, sizeof hash);
  if (util::to_hex(hash) != digest) return std::unexpected(mismatch(digest));
  return out;
}

constexpr std::string_view GREW = "it grew while it was read";

}  // namespace

bool BlobStore::valid_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<BlobStore> BlobStore::open(fs::path root) {
  if (auto ec = util::create_directories_synced(root / "tmp"))
    return std::unexpected(io_error("blob store", ec));
  return BlobStore(std::move(root));
}

fs::path BlobStore::path_of(std::string_view digest) const {
  return root_ / std::string(digest.substr(0, 2)) / std::string(digest);
}

Result<std::string> BlobStore::put(std::string_view bytes) const {
  return put(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> BlobStore::put(std::span<const std::uint8_t> bytes) const {
  std::string digest = util::digest_hex(std::as_bytes(bytes));
  fs::path target = path_of(digest);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) return digest;  // same bytes already stored

  // A new shard folder is synced into the root before a blob is renamed into it.
  if (auto ec = util::create_directories_synced(target.parent_path()))
    return std::unexpected(io_error("blob store", ec));

  fs::path tmp = root_ / "tmp" / util::new_id("blob");
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (f.fd < 0) return std::unexpected(io_error("writing blob", errno));

  auto fail = [&](EngineError e) -> Result<std::string> {
    ::close(std::exchange(f.fd, -1));
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_blob(f.fd, bytes); !w) return fail(std::move(w).error());
  if (::fdatasync(f.fd) != 0) return fail(io_error("writing blob", errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(io_error("writing blob", errno));
  // The blob is in place now; a failed folder sync is still reported, since the
  // new name might not survive a power loss.
  if (auto sync = util::sync_dir(target.parent_path())) {
    ::close(std::exchange(f.fd, -1));
    return std::unexpected(io_error("writing blob", sync));
  }
  return digest;
}

Result<std::vector<std::uint8_t>> BlobStore::get(std::string_view digest) const {
  if (!valid_digest(digest)) return std::unexpected(invalid());
  Fd f;
  std::uint64_t size = 0;
  f.fd = TRY(open_blob(root_, digest, size));
  return read_whole(f.fd, digest, size, size, GREW);
}

Result<std::vector<std::uint8_t>> BlobStore::get(std::string_view digest, std::uint64_t recorded) const {
  if (!valid_digest(digest)) return std::unexpected(invalid());
  Fd f;
  std::uint64_t size = 0;
  f.fd = TRY(open_blob(root_, digest, size));
  const std::string longer = fmt::format("it holds more than the {} bytes recorded for it", recorded);
  if (size > recorded) return std::unexpected(damaged(digest, longer));
  return read_whole(f.fd, digest, size, recorded, longer);
}

Result<int> BlobStore::open_file(std::string_view digest) const {
  if (!valid_digest(digest)) return std::unexpected(invalid());
  std::uint64_t size = 0;
  return open_blob(root_, digest, size);
}

EngineError BlobStore::mismatch_error(std::string_view digest) { return mismatch(digest); }

Result<std::vector<std::uint8_t>> BlobStore::read_range(std::string_view digest, std::uint64_t offset,
                                                        std::uint64_t length) const {
  if (!valid_digest(digest)) return std::unexpected(invalid());
  Fd f;
  std::uint64_t size = 0;
  f.fd = TRY(open_blob(root_, digest, size));
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(
        io_error("reading blob",
                 offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EINVAL : errno));
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
  std::uint8_t buf[64 * 1024];
  while (out.size() < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - out.size(), sizeof buf));
    ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("reading blob", errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::uint64_t> BlobStore::verify(std::string_view digest) const {
  if (!valid_digest(digest)) return std::unexpected(invalid());
  Fd f;
  std::uint64_t size = 0;
  f.fd = TRY(open_blob(root_, digest, size));
  std::vector<std::uint8_t> buf(kChunk);
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("reading blob", errno));
    }
    if (n == 0) break;
    blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    // A file that keeps growing would keep this read going.
    if (total > size) return std::unexpected(damaged(digest, GREW));
  }
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  if (util::to_hex(out) != digest) return std::unexpected(mismatch(digest));
  return total;
}

Result<std::uint64_t> BlobStore::gc(const std::set<std::string, std::less<>>& keep,
                                    std::chrono::nanoseconds min_age) const {
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  // Every entry is examined and removed relative to an open folder and
  // without following links: a shard or "tmp" that is a link (into the
  // person's documents, or /tmp) is not ours to clean, and a folder swapped
  // for a link during the scan cannot lead the removal elsewhere.
  Dir root;
  root.d = ::opendir(root_.c_str());
  if (root.d == nullptr) return std::unexpected(io_error("blob store", errno));
  std::uint64_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(root.d);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_error("blob store", errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(root.d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    const bool is_tmp = name == "tmp";
    const int fd = ::openat(::dirfd(root.d), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) continue;  // made a link since it was examined
      return std::unexpected(io_error("blob store", errno));
    }
    Dir shard;
    shard.d = ::fdopendir(fd);
    if (shard.d == nullptr) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(io_error("blob store", e));
    }
    for (;;) {
      errno = 0;
      const dirent* file = ::readdir(shard.d);
      if (file == nullptr) {
        if (errno != 0) return std::unexpected(io_error("blob store", errno));
        break;
      }
      const std::string_view file_name = file->d_name;
      if (file_name == "." || file_name == "..") continue;
      if (!is_tmp && keep.contains(file_name)) continue;
      struct stat fst;
      if (::fstatat(fd, file->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A link is not a blob: neither it nor what it points to is touched.
      if (S_ISLNK(fst.st_mode)) continue;
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(fst.st_mtim.tv_sec) + std::chrono::nanoseconds(fst.st_mtim.tv_nsec)));
      if (mtime >= cutoff) continue;
      // A folder inside a shard goes only when it is empty, as a file removal would have it.
      if (::unlinkat(fd, file->d_name, S_ISDIR(fst.st_mode) ? AT_REMOVEDIR : 0) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace tarn_engine::blobs
