#include "tarn-engine/src/snapshots/walk.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "tarn-engine/src/blobs/batch.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/snapshots/policy.hpp"
#include "tarn-engine/src/text/text.hpp"
#include "tarn-engine/src/workspace/paths.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::snapshots {

namespace {

using error::EngineError;
using tarn_domain::api::EntryKind;
using tarn_domain::api::ExcludedPath;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

EngineError limit(std::string message) {
  return EngineError(ErrorCode::LimitExceeded, RetryClass::NEVER, std::move(message));
}

bool skipped_temporary(std::string_view name) { return name == ".DS_Store" || name.starts_with(".tarn-tmp-"); }

// The one traversal of both readers. `on_excluded` hears what is left out
// (reason text, path); `on_file` gets each admitted file's path and the stamp
// the listing saw, if any.
template <class Excluded, class File>
Result<void> traverse(const workspace::Workspace& ws, Excluded on_excluded, File on_file) {
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listing = TRY(ws.stamped_entries(folder));
    for (auto& [name, kind, stamp] : listing) {
      std::string path = paths::join(folder, name);
      switch (kind) {
        case EntryKind::dir:
          if (is_excluded_dir(name)) on_excluded(EXCLUDED_DIRECTORY, std::move(path));
          else stack.push_back(std::move(path));
          break;
        case EntryKind::symlink:
          on_excluded("symlink", std::move(path));
          break;
        case EntryKind::other:
          on_excluded("not a regular file", std::move(path));
          break;
        case EntryKind::file:
          if (skipped_temporary(name)) break;
          if (secret_reason(name)) {
            on_excluded(SECRET, std::move(path));
            break;
          }
          TRY(on_file(std::move(path), stamp));
          break;
      }
    }
  }
  return ok();
}

}  // namespace

bool stamp_settled(const workspace::FileStamp& stamp, std::chrono::system_clock::time_point read_at) {
  auto at = [](const workspace::FileTime& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanoseconds)));
  };
  if (!stamp.stat.modified) return false;
  const auto newest = std::max(at(*stamp.stat.modified), at(stamp.changed));
  return newest + STAMP_SETTLE_TIME < read_at;
}

std::string_view encoding_of(std::span<const std::uint8_t> bytes) {
  return text::decode(bytes) ? std::string_view("utf-8") : std::string_view("binary");
}

Result<Walk> walk(const workspace::Workspace& ws, const blobs::BlobStore& blobs, BufferMap buffers,
                  const StatCache* known) {
  Walk out;
  if (known) out.cache.entries.reserve(known->entries.size());
  // The new blobs wait for the disk together, once, before the walk returns.
  blobs::BlobBatch batch(blobs);
  std::unordered_set<std::string> taken_buffers;
  auto count = [&](std::uint64_t bytes) -> Result<void> {
    if (out.entries.size() >= MAX_FILES)
      return std::unexpected(limit(fmt::format("more than {} files", MAX_FILES)));
    out.total_bytes += bytes;
    if (out.total_bytes > MAX_TOTAL_BYTES)
      return std::unexpected(limit("workspace is larger than the snapshot limit"));
    return ok();
  };
  auto take = [&](std::string path, std::span<const std::uint8_t> bytes, std::uint32_t mode,
                  std::optional<std::int64_t> revision) -> Result<void> {
    TRY(count(bytes.size()));
    ManifestEntry e;
    e.encoding = encoding_of(bytes);
    e.blob_digest = TRY(batch.put(bytes));
    e.byte_length = bytes.size();
    e.file_mode = mode;
    e.buffer_revision = revision;
    e.source_kind = revision ? "buffer" : "disk";
    e.path = std::move(path);
    out.entries.push_back(std::move(e));
    return ok();
  };
  // A file whose stamp says it holds what an earlier walk stored.
  auto take_known = [&](const std::string& path, const std::string& digest, std::uint64_t size,
                        std::uint32_t mode, std::string_view encoding) -> Result<void> {
    TRY(count(size));
    out.entries.push_back(ManifestEntry{
        .path = path, .blob_digest = digest, .byte_length = size, .file_mode = mode, .encoding = encoding});
    return ok();
  };
  auto excluded = [&](std::string_view reason, std::string path) {
    out.excluded.push_back(ExcludedPath{.path = std::move(path), .reason = std::string(reason)});
  };
  auto file = [&](std::string path, const std::optional<workspace::FileStamp>& listed) -> Result<void> {
    if (auto it = buffers.find(path); it != buffers.end()) {
      auto st = TRY(ws.stat(path));
      taken_buffers.insert(path);
      return take(std::move(path), it->second.first, st ? st->mode : DEFAULT_MODE, it->second.second);
    }
    // What the listing saw answers for a file it found regular; anything
    // else is asked again by path, which reports what became of it.
    if (listed && listed->stat.size <= MAX_FILE_BYTES && known) {
      auto it = known->entries.find(path);
      if (it != known->entries.end() && it->second.stamp == *listed &&
          stamp_settled(it->second.stamp, it->second.read_at)) {
        TRY(take_known(path, it->second.blob_digest, listed->stat.size, listed->stat.mode,
                       it->second.encoding));
        out.cache.entries.emplace(std::move(path), it->second);
        return ok();
      }
    }
    const auto read_at = std::chrono::system_clock::now();
    auto st = TRY(ws.stamp(path));
    if (!st) return ok();
    if (st->stat.size > MAX_FILE_BYTES) {
      excluded("too large", std::move(path));
      return ok();
    }
    auto read = TRY(ws.read_stable(path));
    if (!read) return ok();
    TRY(take(path, read->first, read->second.mode, std::nullopt));
    // Kept only when nothing about the file changed from before the read to
    // after it; a file gone or swapped by now is simply read again next time.
    auto after = ws.stamp(path);
    if (after && *after && **after == *st && read->second == st->stat) {
      const ManifestEntry& e = out.entries.back();
      out.cache.entries.insert_or_assign(std::move(path),
                                         StatCache::Entry{*st, read_at, e.blob_digest, e.encoding});
    }
    return ok();
  };
  TRY(traverse(ws, excluded, file));

  // Unsaved files that are not on disk: no limits and no folder rules apply.
  for (auto& [path, buffer] : buffers) {
    if (taken_buffers.contains(path)) continue;
    if (secret_reason(paths::split(path).second)) continue;
    ManifestEntry e;
    e.blob_digest = TRY(batch.put(buffer.first));
    e.byte_length = buffer.first.size();
    out.total_bytes += buffer.first.size();
    e.file_mode = DEFAULT_MODE;
    e.encoding = "utf-8";
    e.buffer_revision = buffer.second;
    e.source_kind = "buffer";
    e.path = path;
    out.entries.push_back(std::move(e));
  }
  TRY(batch.flush());
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  return out;
}

std::string manifest_digest(const std::vector<ManifestEntry>& entries) {
  std::vector<const ManifestEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const ManifestEntry* a, const ManifestEntry* b) { return a->path < b->path; });
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::string line;
  for (const ManifestEntry* e : order) {
    line.clear();
    line.append(e->path);
    line.push_back('\0');
    line.append(e->blob_digest);
    line.push_back('\0');
    fmt::format_to(std::back_inserter(line), "{}", e->byte_length);
    line.push_back('\0');
    fmt::format_to(std::back_inserter(line), "{:o}", e->file_mode);
    line.push_back('\n');
    blake3_hasher_update(&h, line.data(), line.size());
  }
  std::uint8_t hash[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, hash, sizeof hash);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(BLAKE3_OUT_LEN * 2, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    out[2 * i] = HEX[hash[i] >> 4];
    out[2 * i + 1] = HEX[hash[i] & 15];
  }
  return out;
}

Result<std::vector<sandbox::docker::FileEntry>> read_tree(const workspace::Workspace& ws) {
  std::vector<sandbox::docker::FileEntry> out;
  std::uint64_t total = 0;
  auto too_large = [] { return std::unexpected(limit("the project is larger than the agent can hold")); };
  auto file = [&](std::string path, const std::optional<workspace::FileStamp>&) -> Result<void> {
    auto st = TRY(ws.stat(path));
    if (!st || st->size > MAX_FILE_BYTES) return ok();
    auto read = TRY(ws.read_stable(path));
    if (!read) return ok();
    if (out.size() >= MAX_FILES || total + read->first.size() > MAX_TOTAL_BYTES) return too_large();
    total += read->first.size();
    out.push_back({.path = std::move(path), .contents = std::string(read->first.begin(), read->first.end()),
                   .mode = read->second.mode});
    return ok();
  };
  TRY(traverse(ws, [](std::string_view, std::string) {}, file));
  return out;
}

}  // namespace tarn_engine::snapshots
