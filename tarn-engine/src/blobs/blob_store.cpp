#include "tarn-engine/src/blobs/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <blake3.h>
#include <fmt/format.h>

#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::blobs {

namespace fs = std::filesystem;
using error::EngineError;
using error::io_error;

namespace {

constexpr std::size_t kChunk = 1 << 20;  // 1 MiB

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

EngineError missing(std::string_view digest) { return EngineError::corruption(fmt::format("blob {} is missing", digest)); }
EngineError mismatch(std::string_view digest) {
  return EngineError::corruption(fmt::format("blob {} does not match its digest", digest));
}
EngineError invalid() { return EngineError::corruption("invalid blob digest"); }

// Opens a stored blob for reading: a missing file is corruption, not "not found".
Result<int> open_blob(const fs::path& path, std::string_view digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(missing(digest));
    return std::unexpected(io_error("reading blob", errno));
  }
  return fd;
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

}  // namespace

bool BlobStore::valid_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<BlobStore> BlobStore::open(fs::path root) {
  std::error_code ec;
  fs::create_directories(root / "tmp", ec);
  if (ec) return std::unexpected(io_error("blob store", ec));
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

  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(io_error("blob store", ec));

  fs::path tmp = root_ / "tmp" / util::new_id("blob");
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (f.fd < 0) return std::unexpected(io_error("writing blob", errno));

  auto fail = [&](EngineError e) -> Result<std::string> {
    ::close(std::exchange(f.fd, -1));
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(f.fd, bytes.data(), bytes.size()); !w) return fail(std::move(w).error());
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
  f.fd = TRY(open_blob(path_of(digest), digest));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(io_error("reading blob", errno));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("reading blob", errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  if (util::digest_hex(std::as_bytes(std::span(out))) != digest) return std::unexpected(mismatch(digest));
  return out;
}

Result<std::vector<std::uint8_t>> BlobStore::read_range(std::string_view digest, std::uint64_t offset,
                                                         std::uint64_t length) const {
  if (!valid_digest(digest)) return std::unexpected(invalid());
  Fd f;
  f.fd = TRY(open_blob(path_of(digest), digest));
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(io_error("reading blob", offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EINVAL : errno));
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
  f.fd = TRY(open_blob(path_of(digest), digest));
  std::vector<std::uint8_t> buf(kChunk);
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(io_error("reading blob", errno));
    if (n == 0) break;
    blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  if (util::to_hex(out) != digest) return std::unexpected(mismatch(digest));
  return total;
}

Result<std::uint64_t> BlobStore::gc(const std::set<std::string, std::less<>>& keep, std::chrono::nanoseconds min_age) const {
  auto cutoff = fs::file_time_type::clock::now() - min_age;
  std::uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator root(root_, ec);
  if (ec) return std::unexpected(io_error("blob store", ec));
  for (fs::directory_iterator end; root != end; root.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!root->is_directory(kind_ec) || kind_ec) continue;
    bool is_tmp = root->path().filename() == "tmp";
    fs::directory_iterator shard(root->path(), ec);
    if (ec) return std::unexpected(io_error("blob store", ec));
    for (; shard != end; shard.increment(ec)) {
      if (ec) break;
      std::string name = shard->path().filename().string();
      if (!is_tmp && keep.contains(name)) continue;
      std::error_code t_ec;
      auto mtime = fs::last_write_time(shard->path(), t_ec);
      if (t_ec) continue;
      if (mtime < cutoff) {
        std::error_code rm;
        if (fs::remove(shard->path(), rm) && !rm) ++removed;
      }
    }
    if (ec) return std::unexpected(io_error("blob store", ec));
  }
  if (ec) return std::unexpected(io_error("blob store", ec));
  return removed;
}

}  // namespace tarn_engine::blobs
