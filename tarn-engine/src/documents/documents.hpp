// Editor documents: a `documents` row (the base blob, the file's last known
// digest, revisions), the log of unsaved edits in `document_edits`, and an
// in-memory Buffer in the one engine-wide cache. The cache lock is held across
// awaits by every document operation, so they run one at a time; it is always
// taken before a write transaction begins, never while one is open.
//
// Revisions: a new document starts at 1/1; each accepted edit request adds 1
// and logs its edits under the new revision; a save makes the saved revision
// the current one and empties the log; a discard, and an apply that rewrote the
// file, set both to the old revision + 1. Dirty means revision > saved.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/documents.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::documents {

using tarn_domain::api::LineEnding;
using tarn_domain::api::TextEdit;

inline constexpr std::size_t MAX_EDITS = 1000;

struct Buffer {
  std::string id;
  std::string workspace_id;
  std::string path;
  std::optional<std::string> content;      // without byte-order mark; absent when not editable
  std::optional<std::string> unsupported;  // why not editable; present exactly when content is absent
  std::optional<std::string> disk_digest;
  std::int64_t revision = 1;
  std::int64_t saved_revision = 1;
  bool has_bom = false;
  LineEnding line_ending = LineEnding::none;

  bool dirty() const { return saved_revision < revision; }
  tarn_domain::api::DocumentState state(bool disk_changed) const;
};

using BufferCache = std::map<std::string, Buffer, std::less<>>;

// A non-negative signed 64-bit decimal (optional sign): "7", "+7", "-0".
// INVALID_REQUEST "{field} is not a revision" otherwise.
Result<std::int64_t> parse_revision(std::string_view text, std::string_view field);

// The edit log's form of a request's edits: compact, keys in declared order.
std::string edits_json(std::span<const TextEdit> edits);

class Documents {
 public:
  explicit Documents(Engine& engine) : engine_(engine) {}

  boost::asio::awaitable<Result<tarn_domain::api::DocumentState>> open_document(
      tarn_domain::api::DocumentOpenRequest request);
  boost::asio::awaitable<Result<void>> close_document(tarn_domain::api::DocumentCloseRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::DocumentEditResponse>> edit_document(
      tarn_domain::api::DocumentEditRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::DocumentState>> save_document(
      tarn_domain::api::DocumentSaveRequest request);

  // Copies of the buffers of the workspace's dirty documents (cached ones as
  // they are, others rebuilt from storage and not cached).
  boost::asio::awaitable<Result<std::vector<Buffer>>> dirty_buffers(std::string workspace_id);
  // After an apply's commit: its next use rebuilds each from the rewritten row.
  boost::asio::awaitable<void> drop_buffers(std::vector<std::string> document_ids);

  // Rebuilt from the row, the base blob and the edit log; none without a row.
  // The caller holds the cache lock; the result is not cached.
  boost::asio::awaitable<Result<std::optional<Buffer>>> load_buffer(std::string document_id);
  // The cached buffer, loaded and cached first when needed; NOT_FOUND
  // "unknown document" without a row. The caller holds the cache lock.
  boost::asio::awaitable<Result<Buffer*>> buffer_for_update(std::string document_id);

  boost::asio::awaitable<util::AsyncMutex::Guard> lock_cache() { return cache_lock_.lock(); }
  BufferCache& cache() { return cache_; }  // only under the cache lock

 private:
  Engine& engine_;
  util::AsyncMutex cache_lock_;
  BufferCache cache_;
};

}  // namespace tarn_engine::documents
