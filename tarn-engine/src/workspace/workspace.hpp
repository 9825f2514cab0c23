// Workspace: the engine's handle on one open project folder. Every file
// operation takes a workspace-relative path and resolves it from a handle on
// the root, so it cannot reach a file outside it: links inside the path are
// followed only while they stay inside, the last component is never followed
// by reads and writes, and writes replace files atomically (temporary file,
// full sync, rename, folder sync). All calls block: run them on the blocking pool.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/util/result.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"

namespace tarn_engine::workspace {

using tarn_domain::api::EntryKind;

// Names of a listing beyond this many are left out and the listing is truncated.
inline constexpr std::size_t LIST_DIR_LIMIT = 5000;

struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// One regular file's status; `mode` is masked with 0o7777.
struct FileStat {
  std::optional<FileTime> modified;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  bool operator==(const FileStat&) const = default;
};

// A regular file's status with what tells one version of it from another:
// the file itself (device and inode) and the time of its last change of any
// kind, which no one can set back.
struct FileStamp {
  FileStat stat;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileTime changed;
  bool operator==(const FileStamp&) const = default;
};

// An escape becomes PATH_REJECTED "{context}: path leaves the workspace";
// anything else io_error with the context.
error::EngineError fs_error(std::string_view context, const FsError& err);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

class Workspace {
 public:
  // Opens the root folder by its full path (links in it followed). Failure:
  // io_error "opening workspace".
  static Result<std::shared_ptr<Workspace>> open(std::string id, std::string name,
                                                 std::filesystem::path root);

  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& root() const { return root_; }
  tarn_domain::api::WorkspaceInfo info() const;

  // None when nothing is there; a link or a non-file is refused.
  Result<std::optional<FileStat>> stat(std::string_view path) const;
  // The same, with the file's identity and change time.
  Result<std::optional<FileStamp>> stamp(std::string_view path) const;
  // At most `limit` + 1 bytes are read: more than `limit` means the file is longer.
  Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view path,
                                                        std::size_t limit = SIZE_MAX - 1) const;
  // A read accepted only when size, mode and time held across it (3 attempts);
  // a file longer than `limit` is not read on: its first `limit` + 1 bytes
  // come back at once.
  Result<std::optional<std::pair<std::vector<std::uint8_t>, FileStat>>> read_stable(
      std::string_view path, std::size_t limit = SIZE_MAX - 1) const;
  // Mode: the given one, else the replaced file's, else 0o644.
  Result<void> write_atomic(std::string_view path, std::span<const std::uint8_t> contents,
                            std::optional<std::uint32_t> mode = std::nullopt) const;
  Result<void> write_atomic(std::string_view path, std::string_view contents,
                            std::optional<std::uint32_t> mode = std::nullopt) const;
  // write_atomic for what a run writes: whatever stands at `path` that is not
  // a folder (a link, a FIFO) is replaced, never opened or followed, and the
  // file gets `mode`. When something a command put there keeps it out (a
  // folder at the path, something else than a folder on its way), nothing is
  // written and that is answered; a link on the way out fails it.
  Result<std::optional<std::string>> replace(std::string_view path, std::string_view contents,
                                             std::uint32_t mode) const;
  // The first folder on the way to `path` (not `path` itself) that is
  // something else, as "{} is not a directory"; none when every level there
  // is a folder or missing.
  Result<std::optional<std::string>> not_a_folder_on_the_way(std::string_view path) const;
  // A missing path is fine; a link is removed itself; a folder is refused.
  Result<void> remove(std::string_view path) const;
  // A regular file read whole when it holds at most `limit` bytes, else read
  // in chunks and only hashed; `denied` when it may not be read.
  struct Sized {
    std::vector<std::uint8_t> bytes;    // empty when over the limit
    std::optional<std::string> digest;  // set when over the limit
    std::uint64_t length = 0;
    bool denied = false;
  };
  Result<std::optional<Sized>> read_sized(std::string_view path, std::size_t limit) const;
  // The kind of whatever is at the path, a final link not followed; none when nothing is there.
  Result<std::optional<EntryKind>> kind(std::string_view path) const;
  // The 64-character BLAKE3 hex digest of the contents.
  Result<std::optional<std::string>> digest(std::string_view path) const;
  // Every entry of a folder (empty path: the root), sorted by bytes of the name.
  Result<std::vector<std::pair<std::string, EntryKind>>> entries(std::string_view path) const;
  // The same entries, each regular file with its stamp taken through the open
  // folder; none for a file that is gone or no longer regular by then.
  struct StampedEntry {
    std::string name;
    EntryKind kind;
    std::optional<FileStamp> stamp;
  };
  Result<std::vector<StampedEntry>> stamped_entries(std::string_view path) const;
  // The file browser's listing: no ".git" or ".DS_Store", folders first, at
  // most LIST_DIR_LIMIT entries.
  Result<tarn_domain::api::ListDirResponse> list_dir(std::string_view path) const;

  // Removes the engine's own temporaries (regular files named ".tarn-tmp-w_"
  // and 16 hexadecimal digits) that a process stopped between writing one and
  // renaming it left behind. Only those last changed before `before` go, so a
  // write under way since then keeps its file. Excluded folders are not
  // entered, no link is followed, and what cannot be read is passed over.
  // Returns how many went.
  std::uint64_t remove_stale_temporaries(FileTime before) const;

  // Flushes root/folder by its full path; the raw error, if any.
  static std::error_code sync_dir(const std::filesystem::path& root, std::string_view folder);

 private:
  // write_atomic's steps; with `replace`, replace's.
  Result<std::optional<std::string>> put(std::string_view path, std::span<const std::uint8_t> contents,
                                         std::optional<std::uint32_t> mode, bool replace) const;
  Workspace(std::string id, std::string name, std::filesystem::path root, beneath::Fd dir)
      : id_(std::move(id)), name_(std::move(name)), root_(std::move(root)), dir_(std::move(dir)) {}

  std::string id_;
  std::string name_;
  std::filesystem::path root_;
  beneath::Fd dir_;
};

}  // namespace tarn_engine::workspace
