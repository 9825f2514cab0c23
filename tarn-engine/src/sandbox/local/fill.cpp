#include "tarn-engine/src/sandbox/local/fill.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/atomic_file.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::local_sandbox {

namespace fs = std::filesystem;
namespace beneath = workspace::beneath;

namespace {

// A blob up to this size is read whole into the thread's buffer and written
// from it; a larger one is read in pieces this size for its digest and then
// copied file to file.
constexpr std::size_t WHOLE = 1 << 20;
// Files one thread takes at a time, all in one folder.
constexpr std::size_t CHUNK = 32;

std::string errno_text(const std::string& path, int e) { return path + ": " + std::strerror(e); }

std::string fs_text(const std::string& path, const workspace::FsError& e) {
  if (e.escape) return path + ": leads outside the workspace";
  return path + ": " + e.code.message();
}

// What the threads share. The caller's vectors are read only while the
// caller waits for `active` to drop to zero; a helper that starts after
// `closed` touches nothing but the counters.
struct Shared {
  const std::vector<CopySource>* files = nullptr;
  const std::vector<std::size_t>* chunks = nullptr;  // first file of each chunk, then the end
  const std::vector<bool>* skip = nullptr;           // written again later in the list
  const blobs::BlobStore* blobs = nullptr;
  int root = -1;
  // Each written file's contents by its index, when the caller takes the
  // files themselves; each slot is written by the one thread that writes the file.
  std::vector<std::string>* contents = nullptr;
  // What the slots hold in all; past KEPT_BYTES no more is taken and the
  // files are not told, so that a large copy is not held twice in memory.
  std::atomic<std::uint64_t> taken_bytes{0};
  std::atomic<bool> too_much{false};

  std::mutex mu;
  std::condition_variable idle;
  std::size_t next = 0;  // the next chunk to hand out
  std::size_t active = 0;
  bool closed = false;
  bool stopped = false;
  // The first failure by file index, of each kind.
  std::optional<std::pair<std::size_t, error::EngineError>> blob_failure;
  std::optional<std::pair<std::size_t, std::string>> write_failure;

  void fail(std::size_t i, error::EngineError e) {
    std::lock_guard lock(mu);
    stopped = true;
    if (!blob_failure || i < blob_failure->first) blob_failure.emplace(i, std::move(e));
  }
  void fail(std::size_t i, std::string text) {
    std::lock_guard lock(mu);
    stopped = true;
    if (!write_failure || i < write_failure->first) write_failure.emplace(i, std::move(text));
  }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads from `fd` at `offset` into the buffer until it is full or the file
// ends; the bytes read, or -1 with errno set.
ssize_t read_full(int fd, std::uint8_t* p, std::size_t n, off_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool digest_matches(blake3_hasher& h, const std::string& digest) {
  std::uint8_t hash[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, hash, sizeof hash);
  return util::to_hex(hash) == digest;
}

// Copies `size` bytes of `from` into the empty `to`: a clone where the file
// system shares extents, else a copy inside the kernel, else through `buffer`.
bool copy_contents(int from, int to, std::uint64_t size, std::vector<std::uint8_t>& buffer) {
  if (::ioctl(to, FICLONE, from) == 0) return true;
  loff_t in = 0, out = 0;
  bool kernel = true;
  while (static_cast<std::uint64_t>(in) < size) {
    if (kernel) {
      const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - in), 0);
      if (n > 0) continue;
      if (n == 0) return true;  // shorter than it was: the digest check already passed on what was read
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) return false;
      kernel = false;
      // The kernel's copy does not move the file's own offset.
      if (::lseek(to, out, SEEK_SET) < 0) return false;
    }
    const ssize_t n = read_full(from, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - in), in);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!util::write_all(to, buffer.data(), static_cast<std::size_t>(n))) return false;
    in += n;
  }
  return true;
}

// One file: its blob opened and checked, then written into `dir`, its
// contents kept when the caller takes them. False when it failed (the
// failure is recorded).
bool write_one(Shared& s, std::size_t i, int dir, std::vector<std::uint8_t>& buffer) {
  const CopySource& f = (*s.files)[i];
  auto opened = s.blobs->open_file(f.blob_digest);
  if (!opened) {
    s.fail(i, std::move(opened.error()));
    return false;
  }
  const Fd blob(*opened);
  struct stat st {};
  if (::fstat(blob.fd, &st) != 0) {
    s.fail(i, error::io_error("reading blob", errno));
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  blake3_hasher h;
  blake3_hasher_init(&h);
  // A small blob is read one byte past its size, so one that grew since the
  // stat is still read whole and then fails its digest.
  const bool whole = size < WHOLE;
  std::size_t held = 0;
  std::string* taken = nullptr;
  if (s.contents != nullptr && !s.too_much.load(std::memory_order_relaxed)) {
    if (s.taken_bytes.fetch_add(size) + size <= KEPT_BYTES)
      taken = &(*s.contents)[i];
    else
      s.too_much = true;
  }
  for (std::uint64_t at = 0;;) {
    const ssize_t n = read_full(blob.fd, buffer.data(), whole ? static_cast<std::size_t>(size) + 1 : WHOLE,
                                static_cast<off_t>(at));
    if (n < 0) {
      s.fail(i, error::io_error("reading blob", errno));
      return false;
    }
    blake3_hasher_update(&h, buffer.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    if (taken != nullptr && !whole)
      taken->append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    if (whole) {
      held = static_cast<std::size_t>(n);
      break;
    }
    if (n == 0) break;
  }
  if (!digest_matches(h, f.blob_digest)) {
    s.fail(i, blobs::BlobStore::mismatch_error(f.blob_digest));
    return false;
  }

  const std::string_view name = std::string_view(f.path).substr(f.path.rfind('/') + 1);
  const Fd out(
      ::openat(dir, std::string(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) {
    s.fail(i, errno_text(f.path, errno));
    return false;
  }
  const bool written =
      whole ? util::write_all(out.fd, buffer.data(), held) : copy_contents(blob.fd, out.fd, size, buffer);
  if (!written || ::fchmod(out.fd, f.mode & 0777) != 0) {
    s.fail(i, errno_text(f.path, errno));
    return false;
  }
  if (taken != nullptr && whole) taken->assign(reinterpret_cast<const char*>(buffer.data()), held);
  return true;
}

// Takes chunks until none is left or something failed.
void work(Shared& s) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::size_t chunk = 0;
    {
      std::lock_guard lock(s.mu);
      if (s.closed || s.stopped || s.next + 1 >= s.chunks->size()) return;
      chunk = s.next++;
      ++s.active;
    }
    if (buffer.empty()) buffer.resize(WHOLE + 1);
    const std::size_t from = (*s.chunks)[chunk], to = (*s.chunks)[chunk + 1];
    const std::string& first = (*s.files)[from].path;
    const auto slash = first.rfind('/');
    std::optional<beneath::Fd> folder;
    bool ok = true;
    if (slash != std::string::npos) {
      auto opened =
          beneath::open(s.root, std::string_view(first).substr(0, slash), O_RDONLY | O_DIRECTORY, 0, false);
      if (opened) {
        folder.emplace(std::move(*opened));
      } else {
        s.fail(from, fs_text(first, opened.error()));
        ok = false;
      }
    }
    for (std::size_t i = from; ok && i < to; ++i)
      if (!(*s.skip)[i]) ok = write_one(s, i, folder ? folder->get() : s.root, buffer);
    std::lock_guard lock(s.mu);
    if (--s.active == 0) s.idle.notify_all();
  }
}

// The folder part of a path ("" at the root).
std::string_view folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view{} : std::string_view(path).substr(0, slash);
}

// Within the budget of what is told, a read of the copy never meets its limit.
static_assert(KEPT_BYTES <= COPY_READ_LIMIT);

// What a read of the filled copy gives: the files written, in path order, by
// their permission bits as regular files, none inside a folder a read leaves
// out.
std::vector<FileEntry> as_read(const std::vector<CopySource>& files, const std::vector<bool>& skip,
                               std::vector<std::string>& contents) {
  std::vector<FileEntry> out;
  out.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (skip[i] || snapshots::in_excluded_dir(files[i].path) || snapshots::in_git(files[i].path)) continue;
    out.push_back(FileEntry{tarn_domain::json::lossy_utf8(files[i].path), std::move(contents[i]),
                            static_cast<std::uint32_t>(S_IFREG | (files[i].mode & 0777))});
  }
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return out;
}

}  // namespace

std::expected<void, FillError> fill_copy(const fs::path& root, const blobs::BlobStore& blobs,
                                         const std::vector<CopySource>& files, unsigned threads,
                                         std::optional<std::vector<FileEntry>>* known) {
  if (known) known->reset();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(root.string() + ": " + ec.message());
  const int root_fd = ::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (root_fd < 0) return std::unexpected(errno_text(root.string(), errno));
  const Fd root_held(root_fd);

  // The folders first, in path order, each made and opened from its parent
  // without following a link; only the chain of the current one stays open.
  // A path the rule refuses, or a folder that cannot be made, ends the list
  // there: the files before it are still written.
  std::size_t end = files.size();
  std::optional<std::pair<std::size_t, std::string>> early;
  std::vector<std::pair<std::string, beneath::Fd>> chain;  // (folder path, its handle)
  std::vector<std::size_t> chunks;
  std::string_view last_folder;
  // Files listed so far: a folder cannot be made where one was written, and
  // of a path listed twice only the last is written, as in order.
  std::unordered_map<std::string_view, std::size_t> listed;
  std::vector<bool> skip(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    if (auto ok = paths::validate(path, false); !ok) {
      early.emplace(i, ok.error().message);
      end = i;
      break;
    }
    if (auto [at, fresh] = listed.emplace(path, i); !fresh) {
      skip[at->second] = true;
      at->second = i;
    }
    const std::string_view folder = folder_of(path);
    const bool new_folder = i == 0 || folder != last_folder;
    if (new_folder && !folder.empty()) {
      // Keep the chain's levels that lead to this folder, then make the rest.
      while (!chain.empty()) {
        const std::string& have = chain.back().first;
        if (folder == have || (folder.starts_with(have) && folder[have.size()] == '/')) break;
        chain.pop_back();
      }
      std::string_view rest = folder;
      if (!chain.empty())
        rest =
            folder == chain.back().first ? std::string_view{} : folder.substr(chain.back().first.size() + 1);
      bool made = true;
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string piece(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        const int at = chain.empty() ? root_fd : chain.back().second.get();
        std::string joined = chain.empty() ? piece : chain.back().first + "/" + piece;
        if (listed.contains(joined)) {
          early.emplace(i, errno_text(path, ENOTDIR));
          made = false;
          break;
        }
        if (::mkdirat(at, piece.c_str(), 0777) != 0 && errno != EEXIST) {
          early.emplace(i, errno_text(path, errno));
          made = false;
          break;
        }
        const int fd = ::openat(at, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          // A link where a folder should be is not entered.
          early.emplace(i, errno == ELOOP ? path + ": leads outside the workspace" : errno_text(path, errno));
          made = false;
          break;
        }
        chain.emplace_back(std::move(joined), beneath::Fd(fd));
      }
      if (!made) {
        end = i;
        break;
      }
    }
    if (new_folder || i - chunks.back() == CHUNK) chunks.push_back(i);
    last_folder = folder;
  }
  chain.clear();
  chunks.push_back(end);

  auto shared = std::make_shared<Shared>();
  shared->files = &files;
  shared->chunks = &chunks;
  shared->skip = &skip;
  shared->blobs = &blobs;
  shared->root = root_fd;
  std::vector<std::string> contents;
  if (known) {
    contents.resize(files.size());
    shared->contents = &contents;
  }
  const std::size_t helpers = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, chunks.size() / 2);
  for (std::size_t h = 0; h < helpers; ++h)
    boost::asio::post(runtime::blocking_pool(), [shared] { work(*shared); });
  work(*shared);
  {
    std::unique_lock lock(shared->mu);
    shared->idle.wait(lock, [&] { return shared->active == 0; });
    shared->closed = true;
  }

  if (shared->blob_failure) return std::unexpected(std::move(shared->blob_failure->second));
  std::optional<std::pair<std::size_t, std::string>> first = std::move(shared->write_failure);
  if (early && (!first || early->first < first->first)) first = std::move(early);
  if (first) return std::unexpected(std::move(first->second));
  if (known && !shared->too_much) *known = as_read(files, skip, contents);
  return {};
}

}  // namespace tarn_engine::local_sandbox
