// BlobBatch: many blobs stored with their waits for the disk taken together
// instead of two per blob in turn. Each new blob's bytes go at once to a
// temporary file in its shard folder (a name readers pass over, see
// BlobStore::TEMP_PREFIX); `flush` has every file's data synced (many at once,
// on the blocking pool), then moves each under its digest and syncs each
// folder it named into once, so a stored blob is always whole, as with
// BlobStore::put. Before the flush no new blob is found under its digest;
// what is not flushed is removed with the batch. `put` may be called from
// several threads at once; `flush` from one, after every put has returned.
#pragma once
#include <bitset>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::blobs {

class BlobStore;

class BlobBatch {
 public:
  explicit BlobBatch(const BlobStore& store) : store_(store) {}
  BlobBatch(const BlobBatch&) = delete;
  BlobBatch& operator=(const BlobBatch&) = delete;
  ~BlobBatch();

  // The bytes' digest; a blob already stored, or already in the batch, is not written again.
  Result<std::string> put(std::span<const std::uint8_t> bytes);
  Result<std::string> put(std::string_view bytes) {
    return put(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Every blob of the batch in place and on disk. Blocking.
  Result<void> flush();

 private:
  const BlobStore& store_;
  std::mutex mu_;
  // digest -> its temporary file
  std::unordered_map<std::string, std::filesystem::path> pending_;
  // A shard folder made by this batch, whose name the flush syncs into the root.
  bool new_shard_ = false;
  // Shard folders known to be there, by their two hex digits.
  std::bitset<256> shards_seen_;
};

}  // namespace tarn_engine::blobs
