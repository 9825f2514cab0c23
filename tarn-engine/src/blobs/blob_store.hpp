// BlobStore: file contents addressed by their BLAKE3 digest under one root
// folder: <root>/<first two hex chars>/<64-char digest>, with writes staged in
// <root>/tmp. Writes are crash-safe (temporary file, data sync, rename, folder
// sync); whole reads and verify check the digest. It knows nothing of the
// database: callers register blobs in the `blobs` table themselves.
// Reads take the store's files as others may have shaped them: a link, a
// FIFO, a device or a folder in a blob's place is damage (corruption naming
// the blob), never followed or waited on, and no read goes past the size the
// blob had (or was recorded with).
// All calls are synchronous file work: run them on the blocking pool.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::blobs {

class BlobStore {
 public:
  BlobStore() = default;
  // Creates <root>/tmp (with parents). Failure: io_error "blob store".
  static Result<BlobStore> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // No check of the digest: callers check it or made it.
  std::filesystem::path path_of(std::string_view digest) const;

  // Stores the bytes (nothing is written when the blob exists) and returns their digest.
  Result<std::string> put(std::span<const std::uint8_t> bytes) const;
  Result<std::string> put(std::string_view bytes) const;
  // All bytes, checked against the digest. A file that grows while it is
  // read is damaged.
  Result<std::vector<std::uint8_t>> get(std::string_view digest) const;
  // The same for a blob recorded with `size` bytes: a file holding more is
  // damaged, and no more than that is read.
  Result<std::vector<std::uint8_t>> get(std::string_view digest, std::uint64_t size) const;
  // The blob's file opened for reading (close-on-exec, non-blocking, a
  // regular file), for callers that stream it elsewhere and check the
  // digest themselves; a missing file is corruption, as for get.
  Result<int> open_file(std::string_view digest) const;
  // The error get gives for bytes that do not hash to their digest.
  static error::EngineError mismatch_error(std::string_view digest);
  // Up to `length` bytes from `offset`, not checked against the digest.
  Result<std::vector<std::uint8_t>> read_range(std::string_view digest, std::uint64_t offset,
                                               std::uint64_t length) const;
  // The blob's size after a full streaming re-hash (damaged when it grows
  // while it is read).
  Result<std::uint64_t> verify(std::string_view digest) const;
  // Removes files older than `min_age`: in shard folders those not in `keep`,
  // in tmp all of them. Returns how many were removed.
  Result<std::uint64_t> gc(const std::set<std::string, std::less<>>& keep,
                           std::chrono::nanoseconds min_age) const;

  // A batch's temporary files sit in the shard folders under names starting
  // with this, which no digest does: readers go by digest and pass over
  // them, and gc removes them with the age rule of <root>/tmp.
  static constexpr std::string_view TEMP_PREFIX = ".tmp-";

  // 64 characters from 0-9 and a-f.
  static bool valid_digest(std::string_view digest);

 private:
  explicit BlobStore(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace tarn_engine::blobs
