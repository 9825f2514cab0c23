// The pure parts of keeping the sandbox's copy of a project in line with the
// project folder: the listing command run in the sandbox and its parser, the
// two planners, the tar packer and unpacker, shell quoting and the digest.
// Files are compared by SHA-256; only those that differ travel, one archive
// each way.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/sha256.hpp"

namespace tarn_engine::sandbox::daytona {

using docker::FileEntry;

// Project-relative path to its SHA-256 in lower-case hex, in byte order.
using FileMap = std::map<std::string, std::string>;

// Left out of the listing with all they hold, at any depth.
inline constexpr std::string_view PRUNED[] = {
    ".git",        "node_modules", "target",        ".next",       ".turbo",      ".vite",
    ".venv",       "venv",         "__pycache__",   ".cache",      ".gradle",     ".tarn-attachments",
    "coverage",    ".nyc_output",  ".pytest_cache", ".mypy_cache", ".ruff_cache", ".parcel-cache",
    ".svelte-kit", ".npm-cache",   ".npm",          ".pnpm-store", ".yarn"};
// Top-level build output that only the sandbox has is never deleted there.
inline constexpr std::string_view KEPT_TOP[] = {"out", "build", "dist"};

// A file the archive may hold, and all archives together.
inline constexpr std::uint64_t MAX_FILE_BYTES = 10ull << 20;
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 256ull << 20;

// The text as one POSIX shell word: in single quotes, each "'" as '\''.
std::string quote(std::string_view text);
using util::sha256_hex;

// In the root: every regular file outside the pruned names (".git" in any
// ASCII case), as "{digest}  ./{path}" lines (sha256sum, or shasum -a 256
// without it), then the end line: LISTING_END, find's exit code and the
// hashing's, separated by spaces.
std::string listing_command(std::string_view root);
inline constexpr std::string_view LISTING_END = "tarn-listing-end";
// Why the output of listing_command does not prove itself whole (no end line
// last, or a step that failed), or none.
std::optional<std::string> listing_gap(std::string_view text);
// Whether a project path is one nothing from a sandbox may write or delete:
// in git's folder (any case) or named like a secret.
bool kept_out(std::string_view path);
// The lines "{64 hex}  ./{path}" of a listing; others, those whose path is no
// valid project path and those kept_out names are skipped (a name with a
// backslash or a line break comes escaped, so it is never taken).
FileMap parse_listing(std::string_view text);

struct UpPlan {
  std::vector<std::string> upload, remove;
};
// Upload what the sandbox lacks or holds otherwise; delete what only the
// sandbox has, but for top-level "out", "build" and "dist".
UpPlan plan_up(const FileMap& local, const FileMap& remote);

struct DownPlan {
  std::vector<std::string> changed, deleted;
};
// What the command made or changed, and what it deleted, since the baseline.
DownPlan plan_down(const FileMap& baseline, const FileMap& remote);

// A GNU tar archive of the files (mode & 0777, nothing else set), or
// "Daytona: packing files: {cause}".
std::expected<std::string, std::string> tar_of(const std::vector<FileEntry>& files);
// The same archive appended to `out`, each file's contents released once
// written, so that the files and the archive are not held whole together.
std::expected<void, std::string> tar_into(std::string& out, std::vector<FileEntry>& files);

struct Unpacked {
  std::vector<FileEntry> files;
  // Regular files over MAX_FILE_BYTES, left out unread.
  std::vector<std::string> too_large;
};
// The regular files of an archive with valid project paths ("./" dropped);
// links, devices, folders, "..", absolute paths are skipped. Fails with
// "Daytona: reading files: {cause}", or "Daytona: copying back: ..." past
// MAX_ARCHIVE_BYTES.
struct UntarLimits {
  std::uint64_t file = MAX_FILE_BYTES;
  std::uint64_t total = MAX_ARCHIVE_BYTES;
};
std::expected<Unpacked, std::string> untar(std::string_view archive, UntarLimits limits = {});

}  // namespace tarn_engine::sandbox::daytona
