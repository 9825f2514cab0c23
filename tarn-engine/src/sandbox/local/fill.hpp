// Filling a new task copy straight from the blob store: each file is written
// from its blob's own file (a small one read once into a buffer of the
// thread's, checked against its digest and written out; a large one checked
// while read, then cloned or copied inside the kernel), its folders made
// once, the files spread over threads of the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"

namespace tarn_engine::blobs {
class BlobStore;
}

namespace tarn_engine::local_sandbox {

struct CopySource {
  std::string path;  // relative to the copy, "/" separated
  std::string blob_digest;
  std::uint32_t mode = 0644;  // only the permission bits are kept
};

// A blob that could not be read as stored (the blob store's own error), or a
// failure to write the copy (a text, as write_copy gives it).
using FillError = std::variant<error::EngineError, std::string>;

// Writes `files` into `root`, made when missing, as write_copy would with
// no deletions: folders 0777 before the umask, each file's mode & 0777, no
// link followed out of the root. Meant for a folder nothing else writes. On a
// failure the first in `files` order is returned, a blob's before a write's,
// and what was written stays. Blocking: it runs on up to `threads` threads,
// the caller's and others of the blocking pool. With `known`, a successful
// fill of a folder that held nothing leaves there what read_copy of it gives
// while nothing else writes it, so that the copy's first read need not read
// every file back; nothing where the files hold more than KEPT_BYTES (so
// also where that read would fail for its limit) or on a failure.
std::expected<void, FillError> fill_copy(const std::filesystem::path& root, const blobs::BlobStore& blobs,
                                         const std::vector<CopySource>& files, unsigned threads = 8,
                                         std::optional<std::vector<FileEntry>>* known = nullptr);

}  // namespace tarn_engine::local_sandbox
