#include "tarn-engine/src/sandbox/local/copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/snapshots/walk.hpp"
#include "tarn-engine/src/util/atomic_file.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::local_sandbox {

namespace fs = std::filesystem;
namespace beneath = workspace::beneath;

namespace {

constexpr std::string_view MACOS = "macos:";
constexpr std::string_view BIND = "bind:";

std::unexpected<std::string> failed(const std::string& path, const workspace::FsError& e) {
  if (e.escape) return std::unexpected(path + ": leads outside the workspace");
  return std::unexpected(path + ": " + e.code.message());
}

std::unexpected<std::string> failed_errno(const std::string& path, int e) {
  return std::unexpected(path + ": " + std::strerror(e));
}

// The folder that will hold `rel`, made with its missing levels, every level
// opened beneath the root so that a link cannot lead out.
beneath::FsResult<beneath::Fd> parent_of(int root, const std::string& rel, bool create) {
  auto [parent, name] = paths::split(rel);
  std::string prefix;
  beneath::Fd current;
  std::string_view rest = parent;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string piece(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    int at = current ? current.get() : root;
    if (create && mkdirat(at, piece.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(workspace::FsError::from_errno(errno));
    prefix = paths::join(prefix, piece);
    auto next = beneath::open(root, prefix, O_DIRECTORY | O_RDONLY, 0, true);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  if (current) return current;
  int again = dup(root);
  if (again < 0) return std::unexpected(workspace::FsError::from_errno(errno));
  return beneath::Fd(again);
}

// The first level of `dir` that is not a folder, as the path names it; `dir`
// itself when the walk finds none (it changed meanwhile).
std::string not_a_folder(int root, const std::string& dir) {
  beneath::Fd current;
  std::string prefix;
  for (const auto piece : paths::segments(dir)) {
    const std::string name(piece);
    prefix = paths::join(prefix, name);
    const int at = current ? current.get() : root;
    struct stat st {};
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISDIR(st.st_mode)) return prefix;
    const int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    current = beneath::Fd(next);
  }
  return dir;
}

// Writes `entry` as a new file named `name` in `dir`: made in place where the
// name is free, else written beside it and renamed over what stands there, so
// that a link or a FIFO a command left is replaced and never opened. False
// when a folder stands there; an errno when the write failed.
std::expected<bool, int> put_file(int dir, const std::string& name, const FileEntry& entry) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string temporary;
  int fd = openat(dir, name.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    temporary = ".tarn-tmp-" + util::new_id("w");
    fd = openat(dir, temporary.c_str(), flags, 0600);
  }
  if (fd < 0) return std::unexpected(errno);
  const beneath::Fd file(fd);
  auto fail = [&](int e) -> std::expected<bool, int> {
    if (!temporary.empty()) unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(e);
  };
  if (!util::write_all(file.get(), entry.contents.data(), entry.contents.size())) return fail(errno);
  if (fchmod(file.get(), entry.mode & 0777) != 0) return fail(errno);
  if (temporary.empty()) return true;
  if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    unlinkat(dir, temporary.c_str(), 0);
    if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) return false;
    return std::unexpected(e);
  }
  return true;
}

}  // namespace

std::optional<fs::path> macos_copy_path(std::string_view spec) {
  if (!spec.starts_with(MACOS)) return std::nullopt;
  return fs::path(std::string(spec.substr(MACOS.size())));
}

std::optional<fs::path> macos_workdir(std::string_view spec) {
  if (spec.starts_with(BIND)) return fs::path(std::string(spec.substr(BIND.size())));
  return macos_copy_path(spec);
}

std::optional<fs::path> task_cache_path(const fs::path& scratch_base, std::string_view task_id) {
  const bool plain =
      !task_id.empty() && task_id.size() <= 128 &&
      task_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
          std::string_view::npos;
  if (!plain) return std::nullopt;
  return scratch_base / "caches" / std::string(task_id);
}

std::optional<std::string> copy_task(const fs::path& folder) {
  constexpr std::string_view prefix = "tarn-ws-";
  const std::string name = folder.filename().string();
  const auto epoch = name.rfind("-e");
  if (!name.starts_with(prefix) || epoch == std::string::npos || epoch <= prefix.size() ||
      epoch + 2 == name.size() || name.find_first_not_of("0123456789", epoch + 2) != std::string::npos)
    return std::nullopt;
  return name.substr(prefix.size(), epoch - prefix.size());
}

std::expected<std::vector<sandbox::Unwritten>, std::string> write_copy(
    const fs::path& root, const std::vector<FileEntry>& writes, const std::vector<std::string>& deletions) {
  beneath::Fd root_fd;
  auto open_root = [&](bool create) -> std::expected<bool, std::string> {
    if (root_fd) return true;
    if (create) {
      std::error_code ec;
      fs::create_directories(root, ec);
      if (ec) return std::unexpected(root.string() + ": " + ec.message());
    }
    int fd = open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && !create) return false;
      return failed_errno(root.string(), errno);
    }
    root_fd = beneath::Fd(fd);
    return true;
  };

  for (const auto& rel : deletions) {
    auto ok = paths::validate(rel, false);
    if (!ok) return std::unexpected(ok.error().message);
    auto have_root = open_root(false);
    if (!have_root) return std::unexpected(have_root.error());
    if (!*have_root) continue;  // nothing to remove in a folder that is not there
    auto parent = parent_of(root_fd.get(), rel, false);
    if (!parent) {
      if (parent.error().is(std::errc::no_such_file_or_directory)) continue;  // nothing there to remove
      return failed(rel, parent.error());
    }
    auto [dir, name] = paths::split(rel);
    struct stat st {};
    if (fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return failed_errno(rel, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // A link counts by where it leads.
      auto target = beneath::open(root_fd.get(), rel, O_PATH, 0, true);
      if (!target && !target.error().is(std::errc::no_such_file_or_directory))
        return failed(rel, target.error());
    }
    if (unlinkat(parent->get(), name.c_str(), 0) != 0 && errno != ENOENT) return failed_errno(rel, errno);
  }

  std::vector<sandbox::Unwritten> unwritten;
  for (const auto& entry : writes) {
    auto ok = paths::validate(entry.path, false);
    if (!ok) return std::unexpected(ok.error().message);
    auto have_root = open_root(true);
    if (!have_root) return std::unexpected(have_root.error());
    // Most files land in folders that are there already: one open beneath the
    // root, and the folders made level by level only when it finds one missing.
    const auto [dir, name] = paths::split(entry.path);
    beneath::Fd parent;
    if (!dir.empty()) {
      auto opened = beneath::open(root_fd.get(), dir, O_DIRECTORY | O_RDONLY, 0, true);
      if (!opened && opened.error().is(std::errc::no_such_file_or_directory))
        opened = parent_of(root_fd.get(), entry.path, true);
      if (!opened) {
        if (opened.error().is(std::errc::not_a_directory) || opened.error().is(std::errc::file_exists)) {
          unwritten.push_back({entry.path, not_a_folder(root_fd.get(), dir) + " is not a directory"});
          continue;
        }
        return failed(entry.path, opened.error());
      }
      parent = std::move(*opened);
    }
    const int at = parent ? parent.get() : root_fd.get();
    auto put = put_file(at, name, entry);
    if (!put) return failed_errno(entry.path, put.error());
    if (!*put) unwritten.push_back({entry.path, entry.path + " is a directory"});
  }
  return unwritten;
}

std::optional<std::string> write_refusal(const fs::path& root, std::string_view rel) {
  if (!paths::validate(rel, false)) return std::nullopt;
  const beneath::Fd held(open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!held) return std::nullopt;
  const int root_fd = held.get();
  beneath::Fd dir;
  std::string prefix;
  const auto pieces = paths::segments(rel);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string name(pieces[i]);
    prefix = paths::join(prefix, name);
    const int at = dir ? dir.get() : root_fd;
    struct stat st {};
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      auto target = beneath::open(root_fd, prefix, O_PATH, 0, true);
      if (!target && target.error().escape) return std::string(rel) + ": path leaves the workspace";
      return prefix + " is a symlink";
    }
    const bool last = i + 1 == pieces.size();
    if (last) {
      if (S_ISDIR(st.st_mode)) return prefix + " is a directory";
      if (!S_ISREG(st.st_mode)) return prefix + " is not a regular file";
      return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return prefix + " is not a directory";
    const int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    dir = beneath::Fd(next);
  }
  return std::nullopt;
}

workspace::FileStamp copy_stamp(const struct stat& st) {
  return workspace::FileStamp{
      .stat =
          workspace::FileStat{.modified = workspace::FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                              static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                              .size = static_cast<std::uint64_t>(st.st_size),
                              .mode = static_cast<std::uint32_t>(st.st_mode & 07777)},
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .changed = workspace::FileTime{static_cast<std::int64_t>(st.st_ctim.tv_sec),
                                     static_cast<std::uint32_t>(st.st_ctim.tv_nsec)}};
}

namespace {

// A folder's entries are handed out this many at a time, so a wide folder is
// shared between threads too.
constexpr std::size_t BATCH = 128;
// Threads of the blocking pool that join the calling one.
constexpr unsigned HELPERS = 3;

// One piece of the walk: a folder still to be opened and listed, or some
// entries of a folder already open.
struct Piece {
  std::string folder;
  std::shared_ptr<const beneath::Fd> dir;
  std::vector<std::string> names;
};

// One read of a copy, shared by the threads that take part. A helper holds
// it, so one that starts after the read is over finds it over and leaves.
struct CopyRead {
  fs::path root;
  beneath::Fd root_fd;
  std::uint64_t limit = 0;
  // The caller's; touched only while the read is not over, and the caller
  // waits for every helper inside before it returns.
  CopyStamps* known = nullptr;
  bool keep = false;
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> kept_bytes{0};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Piece> pieces;
  unsigned busy = 0;
  unsigned helpers = 0;
  bool over = false;
  std::optional<std::string> failure;
  std::vector<FileEntry> out;
  CopyStamps kept;

  std::string where(const std::string& rel) const {
    return rel.empty() ? root.string() : (root / rel).string();
  }
};

// What one thread gathers, handed over when it leaves.
struct Gathered {
  std::vector<FileEntry> out;
  std::unordered_map<std::string, CopyStamps::File> kept;
};

std::expected<void, std::string> count(CopyRead& r, std::uint64_t size) {
  if (r.total.fetch_add(size) + size > r.limit)
    return std::unexpected(std::string("workspace is larger than the capture limit"));
  return {};
}

// One entry of a folder: a subfolder becomes a piece, a regular file is taken
// from the kept stamps or read through a handle opened from its folder's.
std::expected<void, std::string> take_entry(CopyRead& r, int dir, const std::string& folder,
                                            const std::string& name, Gathered& g, std::vector<Piece>& more) {
  // A ".git" entry, file or folder, is never read back: it would become the repository.
  if (snapshots::is_git_name(name)) return {};
  std::string rel = folder.empty() ? name : folder + "/" + name;
  if (r.known != nullptr) {
    auto it = r.known->files.find(rel);
    struct stat st {};
    if (it != r.known->files.end() && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && copy_stamp(st) == it->second.stamp &&
        snapshots::stamp_settled(it->second.stamp, it->second.read_at)) {
      auto ok = count(r, static_cast<std::uint64_t>(st.st_size));
      if (!ok) return ok;
      // Each path is met once, so this entry is this thread's alone.
      g.out.push_back(FileEntry{tarn_domain::json::lossy_utf8(rel), it->second.contents, st.st_mode});
      r.kept_bytes.fetch_add(it->second.contents.size());
      g.kept.emplace(std::move(rel), std::move(it->second));
      return {};
    }
  }
  const auto read_at = std::chrono::system_clock::now();
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Vanished, a link (not taken), or a socket: nothing to read.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return {};
    return failed_errno(r.where(rel), errno);
  }
  const beneath::Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failed_errno(r.where(rel), errno);
  if (S_ISDIR(st.st_mode)) {
    if (!snapshots::is_excluded_dir(name)) more.push_back(Piece{.folder = std::move(rel)});
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};
  auto ok = count(r, static_cast<std::uint64_t>(st.st_size));
  if (!ok) return ok;
  FileEntry e;
  e.mode = st.st_mode;
  e.contents.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < e.contents.size()) {
    const ssize_t n = ::read(file.get(), e.contents.data() + got, e.contents.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed_errno(r.where(rel), errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  e.contents.resize(got);
  e.path = tarn_domain::json::lossy_utf8(rel);
  // Kept only when nothing about the file changed while it was read.
  struct stat after {};
  if (r.keep && got <= KEPT_FILE_BYTES && got == static_cast<std::size_t>(st.st_size) &&
      ::fstat(file.get(), &after) == 0 && copy_stamp(after) == copy_stamp(st) &&
      r.kept_bytes.fetch_add(got) + got <= KEPT_BYTES)
    g.kept.emplace(std::move(rel), CopyStamps::File{copy_stamp(st), read_at, e.contents});
  g.out.push_back(std::move(e));
  return {};
}

// A folder is opened beneath the root with no link followed out of it; its
// first entries are taken here and the rest handed out in batches.
std::expected<void, std::string> take_piece(CopyRead& r, Piece& p, Gathered& g, std::vector<Piece>& more) {
  if (!p.dir) {
    // A path past the system's limit is refused, as a path-based walk would be.
    if (p.folder.size() >= PATH_MAX) return failed_errno(r.where(p.folder), ENAMETOOLONG);
    auto dir = beneath::open(r.root_fd.get(), p.folder, O_RDONLY | O_DIRECTORY, 0, false);
    if (!dir) {
      // Gone, or no longer a folder on the way (swapped for a link, even one
      // leading out, or for a file): changed mid-walk, so skipped.
      if (dir.error().escape || dir.error().is(std::errc::no_such_file_or_directory) ||
          dir.error().is(std::errc::not_a_directory) ||
          dir.error().is(std::errc::too_many_symbolic_link_levels))
        return {};
      return failed(r.where(p.folder), dir.error());
    }
    const int listing_fd = ::dup(dir->get());
    if (listing_fd < 0) return failed_errno(r.where(p.folder), errno);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
    if (!listing) {
      const int e = errno;
      ::close(listing_fd);
      return failed_errno(r.where(p.folder), e);
    }
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(listing.get());
      if (!d) {
        if (errno != 0) return failed_errno(r.where(p.folder), errno);
        break;
      }
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") p.names.emplace_back(name);
    }
    p.dir = std::make_shared<const beneath::Fd>(std::move(*dir));
    for (std::size_t at = BATCH; at < p.names.size(); at += BATCH) {
      const auto from = p.names.begin() + static_cast<std::ptrdiff_t>(at);
      const auto to = p.names.begin() + static_cast<std::ptrdiff_t>(std::min(at + BATCH, p.names.size()));
      more.push_back(Piece{.folder = p.folder,
                           .dir = p.dir,
                           .names = {std::make_move_iterator(from), std::make_move_iterator(to)}});
    }
    if (p.names.size() > BATCH) p.names.resize(BATCH);
  }
  for (const auto& name : p.names) {
    auto ok = take_entry(r, p.dir->get(), p.folder, name, g, more);
    if (!ok) return ok;
  }
  return {};
}

// Takes pieces until none is left and no thread may make more, or until one
// failed.
void take_part(CopyRead& r, bool helper) {
  Gathered g;
  std::unique_lock lock(r.mu);
  if (helper) {
    if (r.over) return;
    ++r.helpers;
  }
  for (;;) {
    r.cv.wait(lock, [&] { return !r.pieces.empty() || r.busy == 0 || r.failure; });
    if (r.pieces.empty() || r.failure) break;
    Piece p = std::move(r.pieces.back());
    r.pieces.pop_back();
    ++r.busy;
    lock.unlock();
    std::vector<Piece> more;
    std::expected<void, std::string> done;
    // A helper's job has no caller to hear an exception: it becomes the read's failure.
    try {
      done = take_piece(r, p, g, more);
    } catch (const std::exception& e) {
      done = std::unexpected(r.where(p.folder) + ": " + e.what());
    }
    lock.lock();
    --r.busy;
    if (!done && !r.failure) r.failure = std::move(done.error());
    for (auto& m : more) r.pieces.push_back(std::move(m));
    r.cv.notify_all();
  }
  r.over = true;
  std::move(g.out.begin(), g.out.end(), std::back_inserter(r.out));
  r.kept.files.merge(g.kept);
  if (helper) --r.helpers;
  r.cv.notify_all();
}

}  // namespace

// The walk goes by descriptor: a process in the copy may swap a folder for a
// link while it runs, so every folder is opened beneath the root with no link
// followed out of it, every entry is opened from its folder's handle with
// O_NOFOLLOW and judged by what was opened. Entries that vanish mid-walk are
// skipped; the file rules' excluded folders are not entered.
std::expected<std::vector<FileEntry>, std::string> read_copy(const fs::path& root, std::uint64_t limit,
                                                             CopyStamps* stamps) {
  const int opened_root = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened_root < 0) return failed_errno(root.string(), errno);
  auto r = std::make_shared<CopyRead>();
  r->root = root;
  r->root_fd = beneath::Fd(opened_root);
  r->limit = limit;
  r->known = stamps;
  r->keep = stamps != nullptr;
  r->pieces.push_back(Piece{});
  for (unsigned i = 0; i < HELPERS; ++i)
    boost::asio::post(runtime::blocking_pool(), [r] { take_part(*r, true); });
  take_part(*r, false);
  {
    std::unique_lock lock(r->mu);
    r->cv.wait(lock, [&] { return r->helpers == 0; });
  }
  if (r->failure) {
    if (stamps) *stamps = CopyStamps{};
    return std::unexpected(std::move(*r->failure));
  }
  if (stamps) {
    r->kept.bytes = r->kept_bytes.load();
    *stamps = std::move(r->kept);
  }
  std::vector<FileEntry> out = std::move(r->out);
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return out;
}

}  // namespace tarn_engine::local_sandbox
