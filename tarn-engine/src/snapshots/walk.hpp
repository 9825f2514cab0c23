// Turning a project folder into data: `walk` stores every admitted file of a
// workspace in the blob store and returns the snapshot manifest; `read_tree`
// reads the admitted files into memory for an agent; `manifest_digest` is a
// manifest's content address. Both readers apply the file policy and the same
// limits, go through the workspace's confined access, and block: run them on
// the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/api/snapshots.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/result.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::blobs {
class BlobBatch;
class BlobStore;
}  // namespace tarn_engine::blobs

namespace tarn_engine::snapshots {

inline constexpr std::uint64_t MAX_FILE_BYTES = 10 * 1024 * 1024;
inline constexpr std::size_t MAX_FILES = 20'000;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 512ull * 1024 * 1024;

inline constexpr std::uint32_t DEFAULT_MODE = 0644;

// One file of a snapshot; the fields carry the names of the snapshot_files columns.
struct ManifestEntry {
  std::string path;
  std::string blob_digest;
  std::uint64_t byte_length = 0;
  std::uint32_t file_mode = DEFAULT_MODE;
  std::string_view encoding = "utf-8";  // or "binary"
  std::optional<std::int64_t> buffer_revision;
  std::string_view source_kind = "disk";  // "buffer"; "candidate" for a candidate's changed paths

  bool operator==(const ManifestEntry&) const = default;
};

// A stamp is trusted only when its times are this much older than the read
// that recorded it: a file written again within its time stamps' granularity
// (whole seconds, two on some file systems, plus the kernel's coarse clock)
// can keep its stamp with new contents.
inline constexpr std::chrono::seconds STAMP_SETTLE_TIME{3};

// Whether `stamp`, seen by a read that began at `read_at`, was already that
// old then, so that any later write would have given the file other times.
bool stamp_settled(const workspace::FileStamp& stamp, std::chrono::system_clock::time_point read_at);

// The digests that walks read from disk, folder by folder, each with the
// stamp the file had across its read and the wall-clock time before it. A
// later walk takes a file's digest from here, without reading it, when the
// file's stamp is the same and was already settled at that read. A folder
// whose files all kept their entries shares its record with the next walk.
struct StatCache {
  struct Entry {
    workspace::FileStamp stamp;
    std::chrono::system_clock::time_point read_at;
    std::string blob_digest;
    std::string_view encoding;
  };
  // One folder's files by name, in listing order.
  using Folder = std::vector<std::pair<std::string, Entry>>;
  std::unordered_map<std::string, std::shared_ptr<const Folder>> folders;

  std::size_t size() const;
  // The entry of a workspace path, or none.
  const Entry* find(std::string_view path) const;
  // The same, for a change of this cache only (a record shared with another
  // cache is copied first).
  Entry* edit(std::string_view path);
};

struct Walk {
  std::vector<ManifestEntry> entries;                    // sorted by path bytes
  std::vector<tarn_domain::api::ExcludedPath> excluded;  // in the order met
  std::uint64_t total_bytes = 0;
  // This walk's disk files, for the next walk: only once its blobs are
  // registered, since the blob store may drop a blob no row names.
  StatCache cache;
  // By entry: its digest came from the earlier walk's cache, so its blobs row exists.
  std::vector<bool> registered;
};

// Unsaved editor contents by path: the file bytes and the document revision.
using BufferMap = std::unordered_map<std::string, std::pair<std::vector<std::uint8_t>, std::int64_t>>;

// `known`: the cache of an earlier walk of the same folder whose blobs are
// registered, or none to read every file.
Result<Walk> walk(const workspace::Workspace& ws, const blobs::BlobStore& blobs, BufferMap buffers,
                  const StatCache* known = nullptr);

// The same with the new blobs left in `batch` unflushed, so that the caller
// can wait for the disk beside other work. Nothing may name them in a
// committed row before `batch.flush()` succeeded.
Result<Walk> walk_into(const workspace::Workspace& ws, blobs::BlobBatch& batch, BufferMap buffers,
                       const StatCache* known = nullptr);

// BLAKE3 over "path\0digest\0length\0octal-mode\n" per entry in path order.
std::string manifest_digest(const std::vector<ManifestEntry>& entries);

// "utf-8" when the bytes decode as editable text, else "binary".
std::string_view encoding_of(std::span<const std::uint8_t> bytes);

// Folder by folder, root first, then depth first with the last-listed
// subfolder first; in name order within a folder. Not sorted.
Result<std::vector<sandbox::docker::FileEntry>> read_tree(const workspace::Workspace& ws);

}  // namespace tarn_engine::snapshots
