/*
 * Reads, writes and lists what lies below one root descriptor: open takes it once, and the file
 * calls resolve their paths from it, while sync_dir works by full path instead. Questions about a
 * path go through stamp or kind, which look without opening the contents, and read and read_stable
 * build on stamp's answer. Both forms of write meet in put, whose order matters: fill and flush a
 * temporary, rename it, then flush the folder. Nothing in the object changes after open, so what
 * can shift between two steps is the file system, and a check made by name is therefore made again
 * on the descriptor that was opened. A missing file is an empty optional to the readers, and
 * system errors become engine errors in fs_error.
 */
#include "tarn-engine/src/workspace/workspace.hpp"

#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::workspace {

namespace {

using beneath::FsResult;
using error::EngineError;
using tarn_domain::api::DirEntry;
using tarn_domain::api::ListDirResponse;

constexpr int READ_ATTEMPTS = 3;

// Must run straight after the failing call, since any further system call or library call may
// overwrite errno.
FsError last_error() { return FsError::from_errno(errno); }

FileStat file_stat(const struct stat& st) {
  FileStat out;
  out.modified =
      FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  out.size = static_cast<std::uint64_t>(st.st_size);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100644
  // becomes 0644. Callers therefore have to test the type on the raw st_mode.
  out.mode = static_cast<std::uint32_t>(st.st_mode) & 07777;
  return out;
}

// A closed directory stream closes its descriptor too.
struct DirStream {
  DIR* dir = nullptr;
  ~DirStream() {
    if (dir) closedir(dir);
  }
};

// Takes the descriptor by value and hands it to the stream only once fdopendir has succeeded. On
// failure holder stays empty and fd still owns the descriptor, so it has one owner at any time.
FsResult<DIR*> open_stream(beneath::Fd fd, DirStream& holder) {
  DIR* d = fdopendir(fd.get());
  if (!d) return std::unexpected(last_error());
  fd.release();  // the stream owns the descriptor now
  holder.dir = d;
  return d;
}

// Goes by the type the directory entry itself carries, without a stat for each name. Pipes,
// sockets and devices all end up as other.
EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::dir;
    case DT_REG:
      return EntryKind::file;
    case DT_LNK:
      return EntryKind::symlink;
    default:
      return EntryKind::other;
  }
}

// Reads a folder's entries without "." and "..". Stops after `limit` kept
// entries when `keep` says so; `truncated` tells whether more were left.
template <class Keep>
FsResult<void> read_entries(DIR* dir, Keep keep) {
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // only a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* e = readdir(dir);
    if (!e) {
      if (errno != 0) return std::unexpected(last_error());
      return {};
    }
    // The view points into the stream's own entry, which the next readdir may overwrite; a keep
    // that wants the name later has to copy it.
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // A false from keep ends the reading early and still counts as success, so the caller must
    // note for itself why it stopped.
    if (!keep(name, e->d_type)) return {};
  }
}

std::string lower_case(const std::string& text) {
  // Ill-formed names are compared as they are.
  return tarn_domain::json::valid_utf8(text) ? util::unicode_lower(text) : text;
}

// A write may take only part of the data: if 4 of 10 bytes go out, the next round starts at offset
// 4 with 6 left. On false, errno still holds the cause for last_error.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

EngineError fs_error(std::string_view context, const FsError& err) {
  // The escape flag is tested before the code, because an escape is reported as a rejected path
  // and not as an I/O error.
  if (err.escape) return EngineError::path(fmt::format("{}: path leaves the workspace", context));
  EngineError e = error::io_error(context, err.code);
  // Links that lead round in a circle stay so until someone changes them.
  if (err.is(std::errc::too_many_symbolic_link_levels))
    e.retry_class = tarn_domain::protocol::RetryClass::NEVER;
  return e;
}

std::string lossy_utf8(std::string_view s) { return tarn_domain::json::lossy_utf8(s); }

Result<std::shared_ptr<Workspace>> Workspace::open(std::string id, std::string name,
                                                   std::filesystem::path root) {
  // Close-on-exec keeps this long-lived descriptor out of programs the process starts. Since the
  // folder is held open, later calls stay with this same folder even if its name is moved or taken
  // by another.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error::io_error("opening workspace", errno));
  return std::shared_ptr<Workspace>(
      new Workspace(std::move(id), std::move(name), std::move(root), beneath::Fd(fd)));
}

tarn_domain::api::WorkspaceInfo Workspace::info() const {
  return {.workspace_id = id_, .name = name_, .root_path = lossy_utf8(root_.native())};
}

Result<std::optional<FileStat>> Workspace::stat(std::string_view path) const {
  auto st = TRY(stamp(path));
  if (!st) return std::nullopt;
  return st->stat;
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{.stat = file_stat(st),
                   .device = static_cast<std::uint64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .changed = FileTime{static_cast<std::int64_t>(st.st_ctim.tv_sec),
                                       static_cast<std::uint32_t>(st.st_ctim.tv_nsec)}};
}

}  // namespace

// O_PATH gets a handle without opening the contents, so the check needs no read permission on the
// file and cannot hang on a pipe. A final link is seen as the link itself and refused by the type
// tests below.
Result<std::optional<FileStamp>> Workspace::stamp(std::string_view path) const {
  auto fd = beneath::open(dir_.get(), path, O_PATH, 0, false);
  if (!fd) {
    // Only a missing name counts as nothing there. A file standing where a folder should be on the
    // way is an error here, whereas kind answers none for it.
    if (fd.error().is(std::errc::no_such_file_or_directory)) return std::nullopt;
    return std::unexpected(fs_error(path, fd.error()));
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return std::unexpected(fs_error(path, last_error()));
  if (S_ISLNK(st.st_mode)) return std::unexpected(EngineError::path(fmt::format("{} is a symlink", path)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(EngineError::path(fmt::format("{} is not a regular file", path)));
  return stamp_of(st);
}

Result<std::optional<std::vector<std::uint8_t>>> Workspace::read(std::string_view path,
                                                                 std::size_t limit) const {
  // Links and non-files are refused before the real open, as opening a device or pipe can have
  // effects of its own. The type is tested again after the open because the name may have changed
  // hands in between.
  auto before = TRY(stat(path));
  if (!before) return std::nullopt;
  // O_NONBLOCK: a pipe swapped in after the check must not hang the read.
  auto fd = beneath::open(dir_.get(), path, O_RDONLY | O_NONBLOCK, 0, false);
  if (!fd) {
    if (fd.error().is(std::errc::no_such_file_or_directory)) return std::nullopt;
    if (fd.error().is(std::errc::too_many_symbolic_link_levels))
      return std::unexpected(EngineError::path(fmt::format("{} is a symlink", path)));
    return std::unexpected(fs_error(path, fd.error()));
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return std::unexpected(fs_error(path, last_error()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(EngineError::path(fmt::format("{} is not a regular file", path)));
  // The size was seen before the read; the bytes are what the read finds.
  const std::size_t most = limit + 1;
  std::vector<std::uint8_t> bytes;
  // The size is only a first guess for the buffer. With a limit of 100 and a file of 250 bytes,
  // most is 101, so 101 bytes come back and the caller can tell the file is longer. A limit of
  // SIZE_MAX would wrap most to 0, which is why the default is one less.
  bytes.resize(std::min(static_cast<std::size_t>(st.st_size), most));
  std::size_t done = 0;
  for (;;) {
    if (done == most) break;
    // A full buffer has to grow before the next read, as a read into no space returns 0 and would
    // pass for the end of the file. A file of 10000 bytes fills its buffer, which grows to 20000
    // so that one more read can find the end; an empty one starts at 4096.
    if (done == bytes.size()) bytes.resize(std::min(std::max<std::size_t>(bytes.size() * 2, 4096), most));
    const ssize_t n = ::read(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT) return std::nullopt;
      return std::unexpected(fs_error(path, last_error()));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail, so the vector's size is the number of bytes really read.
  bytes.resize(done);
  return bytes;
}

// Brackets the read between two stats and compares them, retrying at once without a pause when
// they differ. If the file grows from 10 to 12 bytes meanwhile, the sizes disagree and the round
// is thrown away. Errors from stat or read end the call without another attempt.
Result<std::optional<std::pair<std::vector<std::uint8_t>, FileStat>>> Workspace::read_stable(
    std::string_view path, std::size_t limit) const {
  for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
    auto before = TRY(stat(path));
    if (!before) return std::nullopt;
    auto bytes = TRY(read(path, limit));
    if (!bytes) return std::nullopt;
    // An over-long result is only a prefix, so its size could never match the stat; it is returned
    // before that comparison, with the earlier status and no promise that the file held still.
    if (bytes->size() > limit) return std::pair{std::move(*bytes), *before};
    auto after = TRY(stat(path));
    // A file that vanished after the read gives no second status and fails the round too. The byte
    // count is compared as well, to catch a read that saw another length than both stats.
    if (after && after->size == before->size && after->mode == before->mode &&
        after->modified == before->modified && bytes->size() == before->size)
      return std::pair{std::move(*bytes), *before};
  }
  return std::unexpected(EngineError(tarn_domain::protocol::ErrorCode::SnapshotUnstable,
                                     tarn_domain::protocol::RetryClass::AFTER_BACKOFF,
                                     fmt::format("{} kept changing while it was read", path)));
}

Result<void> Workspace::write_atomic(std::string_view path, std::string_view contents,
                                     std::optional<std::uint32_t> mode) const {
  return write_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()), mode);
}

Result<void> Workspace::write_atomic(std::string_view raw_path, std::span<const std::uint8_t> contents,
                                     std::optional<std::uint32_t> mode) const {
  // Without the replace flag, put either fails or answers none, so there is no text here to pass
  // on.
  TRY(put(raw_path, contents, mode, false));
  return ok();
}

// An empty answer means the file was written; a text says what stood in the way and that the file
// was not put in place.
Result<std::optional<std::string>> Workspace::replace(std::string_view path, std::string_view contents,
                                                      std::uint32_t mode) const {
  return put(path, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()), mode,
             true);
}

Result<std::optional<std::string>> Workspace::not_a_folder_on_the_way(std::string_view path) const {
  const auto pieces = paths::segments(path);
  std::string prefix;
  // For "a/b/c" this looks at "a" and then "a/b", from the top down. The order matters because
  // kind also answers none below a non-folder, so starting at the deepest level would hide the
  // culprit.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    prefix = paths::join(prefix, pieces[i]);
    const auto k = TRY(kind(prefix));
    // Below a missing level there is nothing left to find, and where a link leads is not judged
    // here, so both end the walk without an answer.
    if (!k || *k == EntryKind::symlink) return std::nullopt;
    if (*k != EntryKind::dir) return fmt::format("{} is not a directory", prefix);
  }
  return std::nullopt;
}

// Creates missing parent folders one by one, writes a temporary beside the target and renames it
// over the name. Readers of the path see the old file or the whole new one, never a part. The
// returned text is used only with replace; otherwise a blocked path is an error.
Result<std::optional<std::string>> Workspace::put(std::string_view raw_path,
                                                  std::span<const std::uint8_t> contents,
                                                  std::optional<std::uint32_t> mode, bool replace) const {
  const std::string path = TRY(paths::validate(raw_path, false));
  // Only a regular file's mode is taken over; what replace replaces is not asked.
  std::optional<FileStat> existing;
  // For write_atomic this also refuses a link or a non-file at the path before any folder or
  // temporary is created.
  if (!replace) existing = TRY(stat(path));
  const auto [parent, name] = paths::split(path);
  // What a command put on the way is the caller's answer, not a failure.
  auto in_the_way = [&]() -> Result<std::optional<std::string>> {
    if (auto found = TRY(not_a_folder_on_the_way(path))) return found;
    // Used when the walk names no culprit, such as for "a/b/c" where "a/b" is a link to a file:
    // the walk stops at the link, and the answer names "a/b".
    return fmt::format("{} is not a directory", parent);
  };
  auto way_blocked = [&](const FsError& err) {
    return replace && (err.is(std::errc::not_a_directory) || err.is(std::errc::file_exists));
  };

  // The folder is held open from here on: whatever happens to the names above
  // it, the file lands in this folder.
  auto dir = beneath::open(dir_.get(), "", O_RDONLY | O_DIRECTORY, 0, true);
  if (!dir) return std::unexpected(fs_error("creating directories", dir.error()));
  std::string prefix;
  // Cuts parent at its slashes. For "a/bc" the rounds take "a" from 0 to 1 and "bc" from 2 to 4,
  // where the missing slash is capped to the length; start then becomes 5 and the loop ends. An
  // empty parent skips the loop, and the root itself is the target folder.
  for (std::size_t start = 0; start < parent.size();) {
    const std::size_t end = std::min(parent.find('/', start), parent.size());
    const std::string comp = parent.substr(start, end - start);
    start = end + 1;
    prefix = paths::join(prefix, comp);
    // Each level is opened from the workspace root by its whole prefix, not from the level above,
    // so a link on the way is judged against the root. dir still holds the previous level, where
    // mkdirat creates the missing one.
    auto next = beneath::open(dir_.get(), prefix, O_RDONLY | O_DIRECTORY, 0, true);
    if (!next && next.error().is(std::errc::no_such_file_or_directory)) {
      if (mkdirat(dir->get(), comp.c_str(), 0777) == 0) {
        // The new folder's name is made durable before a file is renamed into it.
        if (fsync(dir->get()) != 0) return std::unexpected(fs_error("creating directories", last_error()));
      } else if (errno != EEXIST) {
        // EEXIST is let through because another writer may have made the folder first. A dangling
        // link gives it too, and then the second open below fails and reports the error.
        return std::unexpected(fs_error("creating directories", last_error()));
      }
      next = beneath::open(dir_.get(), prefix, O_RDONLY | O_DIRECTORY, 0, true);
    }
    if (!next && way_blocked(next.error())) return in_the_way();
    // Named as the path, as write_atomic's look at the path names it.
    if (!next && replace && next.error().escape) return std::unexpected(fs_error(path, next.error()));
    if (!next) return std::unexpected(fs_error("creating directories", next.error()));
    dir = std::move(next);
  }

  // Lies in the target's own folder so that the rename stays within one file system.
  // remove_stale_temporaries knows its files by this form of name, so the two have to change
  // together.
  const std::string tmp = ".tarn-tmp-" + util::new_id("w");
  const int folder = dir->get();
  // The error arrives as a value, read from errno before unlinkat can overwrite it.
  auto fail = [&](FsError err) -> Result<std::optional<std::string>> {
    unlinkat(folder, tmp.c_str(), 0);
    return std::unexpected(fs_error(fmt::format("writing {}", path), err));
  };
  {
    // O_EXCL makes sure the file is a new one and not something already standing under that name.
    const int fd = openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Returns without fail, because a temporary that was not created here must not be unlinked.
    if (fd < 0) return std::unexpected(fs_error(fmt::format("writing {}", path), last_error()));
    beneath::Fd file(fd);
    // The contents are flushed before the rename; otherwise a crash could leave the final name on
    // a file whose data never reached the disk.
    if (!write_all(fd, contents) || fsync(fd) != 0) return fail(last_error());
    // With 0600 given, 0600 wins; with none given, an old file's 0755 is kept; a new file gets
    // 0644. fchmod then sets exactly these bits, whereas the mode passed to openat is cut by the
    // process umask.
    const std::uint32_t final_mode = mode ? *mode : existing ? existing->mode : 0644;
    if (fchmod(fd, static_cast<mode_t>(final_mode & 07777)) != 0) return fail(last_error());
    // Released first so that the holder does not close the same number again. The result is
    // checked because some file systems report a failed write only at close.
    if (::close(file.release()) != 0) return fail(last_error());
  }
  // A process stopped here leaves the full temporary behind and the old file untouched.
  util::pause_point("workspace.temporary_written");
  // Both names are resolved in the held folder. rename replaces a final link itself instead of
  // following it, which replace depends on.
  if (renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
    const FsError err = last_error();
    if (replace && (err.is(std::errc::is_a_directory) || err.is(std::errc::directory_not_empty) ||
                    err.is(std::errc::file_exists))) {
      // The error was saved above, so this clean-up may change errno freely.
      unlinkat(folder, tmp.c_str(), 0);
      return fmt::format("{} is a directory", path);
    }
    return fail(err);
  }
  // The new file is already in place by now. An error here means the rename may not survive a
  // crash, not that the old contents are back.
  if (fsync(folder) != 0) return std::unexpected(fs_error(fmt::format("writing {}", path), last_error()));
  return std::nullopt;
}

Result<void> Workspace::remove(std::string_view raw_path) const {
  const std::string path = TRY(paths::validate(raw_path, false));
  const auto [parent, name] = paths::split(path);
  auto dir = beneath::open(dir_.get(), parent, O_RDONLY | O_DIRECTORY, 0, true);
  if (!dir) {
    // A missing folder means the file is missing as well, so removing the same path twice succeeds
    // both times.
    if (dir.error().is(std::errc::no_such_file_or_directory)) return ok();
    return std::unexpected(fs_error(path, dir.error()));
  }
  struct stat st {};
  // Looks at the entry itself, so a link to a folder counts as a link and is removed rather than
  // refused as a folder.
  if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return std::unexpected(fs_error(path, last_error()));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(EngineError::path(fmt::format("{} is a directory", path)));
  if (unlinkat(dir->get(), name.c_str(), 0) != 0)
    return std::unexpected(fs_error(fmt::format("deleting {}", path), last_error()));
  // Without this flush a crash could bring the deleted name back.
  if (fsync(dir->get()) != 0) return std::unexpected(fs_error("syncing directory", last_error()));
  return ok();
}

// Opens at once without a stat by name; O_NONBLOCK keeps a pipe from hanging the open until fstat
// can refuse it. Lack of permission comes back as a value with denied set, so a caller can tell it
// from a real failure.
Result<std::optional<Workspace::Sized>> Workspace::read_sized(std::string_view path,
                                                              std::size_t limit) const {
  auto fd = beneath::open(dir_.get(), path, O_RDONLY | O_NONBLOCK, 0, false);
  if (!fd) {
    if (fd.error().is(std::errc::no_such_file_or_directory)) return std::nullopt;
    if (fd.error().is(std::errc::permission_denied) || fd.error().is(std::errc::operation_not_permitted))
      return Sized{.denied = true};
    if (fd.error().is(std::errc::too_many_symbolic_link_levels))
      return std::unexpected(EngineError::path(fmt::format("{} is a symlink", path)));
    return std::unexpected(fs_error(path, fd.error()));
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return std::unexpected(fs_error(path, last_error()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(EngineError::path(fmt::format("{} is not a regular file", path)));
  Sized out;
  // Sized to the file, at most 1 MiB (one that grows meanwhile is read on in
  // chunks): zeroing a whole MiB for each small file cost more than reading it.
  const std::size_t fits = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096);
  // The last + 1 lets a single read pass the limit. With a limit of 1 MiB and a file of 10 MiB the
  // chunk is 1048577 bytes, so a full first read goes straight to hashing. A file of 100 bytes
  // under the same limit gets 4097.
  std::vector<std::uint8_t> chunk(std::min<std::size_t>({limit + 1, fits, 1024 * 1024}) + 1);
  std::optional<blake3_hasher> hasher;
  for (;;) {
    const ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Whatever was gathered so far is dropped, so a denied result carries no partial bytes or
      // length.
      if (errno == EACCES || errno == EPERM) return Sized{.denied = true};
      return std::unexpected(fs_error(path, last_error()));
    }
    if (n == 0) break;
    const auto got = std::span(chunk.data(), static_cast<std::size_t>(n));
    out.length += got.size();
    // A file of exactly limit bytes is still kept whole. Once hashing has begun, later chunks
    // never go back to being stored.
    if (!hasher && out.bytes.size() + got.size() <= limit) {
      out.bytes.insert(out.bytes.end(), got.begin(), got.end());
      continue;
    }
    if (!hasher) {
      hasher.emplace();
      blake3_hasher_init(&*hasher);
      // The bytes kept so far go into the hash before they are freed, so the digest covers the
      // file from its start. With a limit of 10 and two reads of 6, the first 6 are kept, then
      // hashed ahead of the second 6.
      blake3_hasher_update(&*hasher, out.bytes.data(), out.bytes.size());
      out.bytes = {};
    }
    blake3_hasher_update(&*hasher, got.data(), got.size());
  }
  if (hasher) {
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&*hasher, digest, BLAKE3_OUT_LEN);
    out.digest = util::to_hex(digest);
  }
  return out;
}

Result<std::optional<EntryKind>> Workspace::kind(std::string_view path) const {
  auto fd = beneath::open(dir_.get(), path, O_PATH, 0, false);
  if (!fd) {
    // Below something that is not a folder nothing can exist, so "a/b" with "a" a file answers
    // none.
    if (fd.error().is(std::errc::no_such_file_or_directory) || fd.error().is(std::errc::not_a_directory))
      return std::nullopt;
    return std::unexpected(fs_error(path, fd.error()));
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return std::unexpected(fs_error(path, last_error()));
  if (S_ISDIR(st.st_mode)) return EntryKind::dir;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// Holds the whole file in memory, as read is called with its default limit; read_sized hashes
// large files chunk by chunk.
Result<std::optional<std::string>> Workspace::digest(std::string_view path) const {
  auto bytes = TRY(read(path));
  if (!bytes) return std::nullopt;
  return util::digest_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<std::vector<std::pair<std::string, EntryKind>>> Workspace::entries(std::string_view path) const {
  auto fd = beneath::open(dir_.get(), path, O_RDONLY | O_DIRECTORY, 0, true);
  if (!fd) return std::unexpected(fs_error("reading directory", fd.error()));
  DirStream stream;
  auto dir = open_stream(std::move(*fd), stream);
  if (!dir) return std::unexpected(fs_error("reading directory", dir.error()));
  std::vector<std::pair<std::string, EntryKind>> out;
  auto read = read_entries(*dir, [&](std::string_view name, unsigned char type) {
    out.emplace_back(lossy_utf8(name), kind_of(type));
    return true;
  });
  if (!read) return std::unexpected(fs_error("reading directory", read.error()));
  // Sorts the converted text, not the raw names. Two ill-formed names can convert to the same
  // text, and the stable sort then leaves them in the folder's order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Result<std::vector<Workspace::StampedEntry>> Workspace::stamped_entries(std::string_view path) const {
  auto fd = beneath::open(dir_.get(), path, O_RDONLY | O_DIRECTORY, 0, true);
  if (!fd) return std::unexpected(fs_error("reading directory", fd.error()));
  DirStream stream;
  auto dir = open_stream(std::move(*fd), stream);
  if (!dir) return std::unexpected(fs_error("reading directory", dir.error()));
  std::vector<StampedEntry> out;
  // The raw names first: the stamps are asked of the folder by them.
  std::vector<std::string> raw;
  auto read = read_entries(*dir, [&](std::string_view name, unsigned char type) {
    raw.emplace_back(name);
    out.push_back(StampedEntry{lossy_utf8(name), kind_of(type), std::nullopt});
    return true;
  });
  if (!read) return std::unexpected(fs_error("reading directory", read.error()));
  // One name within the folder already open, its last component not
  // followed: nothing outside the folder can answer.
  const int folder = dirfd(*dir);
  // raw[i] and out[i] describe the same entry only while both keep the reading order, so the sort
  // has to wait until the stamps are taken.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].kind != EntryKind::file) continue;
    struct stat st {};
    // A failed look-up is no error for the listing: the entry stays, without a stamp.
    if (fstatat(folder, raw[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      out[i].stamp = stamp_of(st);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<ListDirResponse> Workspace::list_dir(std::string_view raw_path) const {
  const std::string path = TRY(paths::validate(raw_path, true));
  auto entry = beneath::open(dir_.get(), path, O_PATH, 0, false);
  if (!entry) return std::unexpected(fs_error("listing", entry.error()));
  struct stat st {};
  if (fstat(entry->get(), &st) != 0) return std::unexpected(fs_error("listing", last_error()));
  if (S_ISLNK(st.st_mode)) return std::unexpected(EngineError::path("will not follow a symlinked directory"));
  // Opened through the handle just checked, so a link swapped in by name meanwhile is never followed.
  const int fd = openat(entry->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs_error("listing", last_error()));
  DirStream stream;
  auto dir = open_stream(beneath::Fd(fd), stream);
  if (!dir) return std::unexpected(fs_error("listing", dir.error()));

  ListDirResponse out;
  auto read = read_entries(*dir, [&](std::string_view raw_name, unsigned char type) {
    std::string name = lossy_utf8(raw_name);
    // Hidden names are passed over before the count is checked, so they use up none of the limit.
    if (name == ".git" || name == ".DS_Store") return true;
    // Checked when a further entry turns up, so 5000 visible entries are a full listing and the
    // 5001st marks it truncated. The ones kept are the first the folder yields, not the first in
    // sorted order.
    if (out.entries.size() == LIST_DIR_LIMIT) {
      out.truncated = true;
      return false;
    }
    const EntryKind kind = kind_of(type);
    // Stays 0 for anything but a regular file, and also for a file whose status cannot be read.
    std::uint64_t size = 0;
    if (kind == EntryKind::file) {
      struct stat fst {};
      if (fstatat(dirfd(*dir), std::string(raw_name).c_str(), &fst, AT_SYMLINK_NOFOLLOW) == 0)
        size = static_cast<std::uint64_t>(fst.st_size);
    }
    // Built before name is moved into the entry below, which would leave nothing to join.
    std::string entry_path = paths::join(path, name);
    out.entries.push_back(DirEntry{
        .name = std::move(name), .path = std::move(entry_path), .kind = kind, .size = std::to_string(size)});
    return true;
  });
  if (!read) return std::unexpected(fs_error("listing", read.error()));

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.entries.size());
  // Each name is lowered once here, since the comparison runs many times for each entry.
  for (std::size_t i = 0; i < out.entries.size(); ++i) keys.emplace_back(lower_case(out.entries[i].name), i);
  std::vector<std::size_t> order(out.entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions instead of entries, so the indexes into keys stay right. A folder "src" comes
  // before the files "Apple" and "banana", and names differing only in case keep the folder's
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool da = out.entries[a].kind == EntryKind::dir, db = out.entries[b].kind == EntryKind::dir;
    if (da != db) return da;
    return keys[a].first < keys[b].first;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(order.size());
  // Every position occurs once in order, so no entry is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(out.entries[i]));
  out.entries = std::move(sorted);
  return out;
}

std::error_code Workspace::sync_dir(const std::filesystem::path& root, std::string_view folder) {
  // folder has to be relative, as joining an absolute path would discard root.
  const std::filesystem::path dir = folder.empty() ? root : root / std::filesystem::path(folder);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code err;
  // errno is stored before close can change it. A default error_code means success.
  if (fsync(fd) != 0) err = {errno, std::generic_category()};
  ::close(fd);
  return err;
}

}  // namespace tarn_engine::workspace
