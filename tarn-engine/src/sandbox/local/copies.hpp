// A task's private copy of its files for the local sandbox runtime, and the
// workspace specs that name where a task's files live ("macos:" a copy
// folder, "bind:" a host folder, else a Docker volume).
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::local_sandbox {

using sandbox::docker::FileEntry;

// The sum of file sizes read_copy takes, as for a Docker capture.
inline constexpr std::uint64_t COPY_READ_LIMIT = 1'073'741'824;

// The folder of a "macos:" spec.
std::optional<std::filesystem::path> macos_copy_path(std::string_view spec);
// The host folder a command of this workspace runs in: a "bind:" or "macos:" folder.
std::optional<std::filesystem::path> macos_workdir(std::string_view spec);

// A task's package cache (npm, pip, cargo), kept across its commands in the
// scratch base's "caches" folder and removed with its copy; none for an id
// that could not name a folder of its own.
std::optional<std::filesystem::path> task_cache_path(const std::filesystem::path& scratch_base,
                                                     std::string_view task_id);
// The task whose copy folder ("tarn-ws-{task}-e{epoch}") this is.
std::optional<std::string> copy_task(const std::filesystem::path& folder);

// Deletions first, in order, then writes, in order; the first failure stops it
// and what was done stays. Nothing outside `root` is written or removed, links
// included. A file is written new and renamed over whatever stands at its path
// (a link, a FIFO: replaced, never opened); a write that a folder at its path
// or something else than a folder on its way keeps out is answered unwritten,
// and the others go on; a link on the way out of `root` fails it. Blocking.
// Failures are texts.
std::expected<std::vector<sandbox::Unwritten>, std::string> write_copy(
    const std::filesystem::path& root, const std::vector<FileEntry>& writes,
    const std::vector<std::string>& deletions);

// Why a file cannot be written at `rel` in the copy as a file of its own:
// something a command left stands on the way, which write_copy would write
// through or fail on. "{} is a symlink" for a link on the way, "{}: path
// leaves the workspace" when that link leads out of `root`, "{} is not a
// directory" for anything else on the way, "{} is a directory" or "{} is not
// a regular file" for what stands at `rel` itself.
// None when the path is free or a regular file, or cannot be looked at (the
// write then tells). Walked from the held root, no link followed. Blocking.
std::optional<std::string> write_refusal(const std::filesystem::path& root, std::string_view rel);

// What one read of a copy keeps for the next read of the same copy: small
// files' contents with the stamp (device, inode, size, mode, both times) they
// had across that read. The next read trusts one only when its stamp is
// unchanged and was already settled at that read (snapshots::stamp_settled),
// so that a file written again within its times' granularity is read again.
struct CopyStamps {
  struct File {
    workspace::FileStamp stamp;
    // When the read that saw this stamp began.
    std::chrono::system_clock::time_point read_at;
    std::string contents;
  };
  // By path below the root, as the folders name it.
  std::unordered_map<std::string, File> files;
  std::uint64_t bytes = 0;
};

// Files this large or larger are not kept for the next read: reading them
// again costs about what copying them out of memory would.
inline constexpr std::uint64_t KEPT_FILE_BYTES = 64 * 1024;
// What a copy's kept contents may hold in all.
inline constexpr std::uint64_t KEPT_BYTES = 128ull * 1024 * 1024;

// The stamp a read keeps of a file.
workspace::FileStamp copy_stamp(const struct stat& st);

// Every regular file under `root` (links, sockets, devices skipped, excluded
// folders not entered), sorted by path, with its full mode word; refused once
// the sizes pass `limit`, checked before a file is read. No link is followed,
// whatever the copy's processes do meanwhile. The folders are read by several
// threads of the blocking pool at once. With `stamps`, a file whose stamp is
// the one kept there is taken from it unread, and `stamps` is replaced by
// what this read keeps (nothing when it fails). Blocking.
std::expected<std::vector<FileEntry>, std::string> read_copy(const std::filesystem::path& root,
                                                             std::uint64_t limit = COPY_READ_LIMIT,
                                                             CopyStamps* stamps = nullptr);

}  // namespace tarn_engine::local_sandbox
