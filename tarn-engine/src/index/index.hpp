// The syntax index: for every open workspace one indexer task, fed by a
// watcher on its root and by the engine's own writers (index_touch), keeps one
// row per indexed source file (`index_files`), one per symbol (`symbols`) and
// the published generation (`index_state`). Batches gather changes for 60 ms,
// parse changed files on the blocking pool (4 at a time, 2 s each) and write
// in short transactions; each commit publishes a generation and appends
// `index_updated`. One writer per workspace: a stopped indexer begins no
// further write transaction, and its successor starts once it has ended.
//
// `Index` is the subsystem's object, owned by the Engine; it holds the map of
// running indexers under the "index lock" (held only for look-ups and
// inserts) and the watch setting.
#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/index/cst.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct IndexStatus;
struct IndexStatusRequest;
struct IndexSearchRequest;
struct IndexOutlineRequest;
struct IndexSymbolsResponse;
struct SymbolInfo;
}  // namespace tarn_domain::api

namespace tarn_engine {
class Engine;
namespace storage {
class Connection;
class Pool;
class Row;
}  // namespace storage
namespace workspace {
class Workspace;
}
namespace platform {
class FileWatcher;
}
}  // namespace tarn_engine

namespace tarn_engine::index {

inline constexpr std::size_t CHANNEL_CAPACITY = 1024;
inline constexpr std::chrono::milliseconds GATHER_WAIT{60};
inline constexpr std::size_t WALK_LIMIT = 20'000;
inline constexpr std::size_t PARSE_JOBS = 4;
inline constexpr std::chrono::seconds PARSE_BUDGET{2};
inline constexpr std::chrono::milliseconds TX_SLICE{250};
inline constexpr std::chrono::milliseconds TX_PAUSE{150};

// The file policy's test: why a workspace-relative path is left out, or none.
// Ask about a folder with its path followed by "/x".
using ExclusionReason = std::optional<std::string_view> (*)(std::string_view path);

// The editor's open buffers, as the index reads them: the bytes of an open
// document with unsaved edits (its text encoded with its byte-order mark),
// or none; or all of one workspace's at once, by path.
class OpenBuffers {
 public:
  virtual ~OpenBuffers() = default;
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> unsaved(std::string workspace_id,
                                                                                   std::string path) = 0;
  virtual boost::asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>> unsaved_in(
      std::string workspace_id) = 0;
};

// What current_content found.
struct Content {
  std::vector<std::uint8_t> bytes;  // empty for a file too large to hold
  std::string source;               // "buffer" or "disk"
  // digest_hex of the whole content, taken on the blocking pool beside the read.
  std::string digest;
  // A file over 1 MiB: read in chunks and hashed, never held whole.
  bool too_large = false;
  std::uint64_t length = 0;
};

struct Channel;  // the bounded command channel (capacity 1,024)

// The handle of one workspace's indexer, shared by the map and by callers.
// Dropping the last reference stops the task and the watching.
class IndexHandle {
 public:
  ~IndexHandle();

  const std::string& watcher() const { return watcher_; }
  bool pending() const { return pending_->load(); }
  std::uint32_t skipped() const;

  // Hands changed paths to the indexer without waiting; when the channel is
  // full the next batch becomes a full scan instead.
  void touch(std::vector<std::string> paths) const;
  // The generation once everything queued before the call is applied;
  // "indexer stopped" when the task ended first.
  boost::asio::awaitable<Result<std::int64_t>> flush() const;
  void stop() const { cancel_.cancel(); }

  struct Shared;  // state shared with the task and the watcher

 private:
  friend std::shared_ptr<IndexHandle> start(struct StartArgs args);
  IndexHandle() = default;

  std::string watcher_;
  std::shared_ptr<Channel> tx_;
  std::shared_ptr<std::atomic<bool>> rescan_;
  std::shared_ptr<std::atomic<bool>> pending_;
  std::shared_ptr<std::pair<std::mutex, std::uint32_t>> skipped_;  // the "skipped lock"
  CancellationToken cancel_;
  CancellationToken ended_;  // cancelled when the task has ended
  std::unique_ptr<platform::FileWatcher> fs_watcher_;

  friend class Index;
};

struct StartArgs {
  boost::asio::any_io_executor executor;  // the engine's runtime
  std::string workspace_id;
  std::shared_ptr<workspace::Workspace> workspace;
  std::shared_ptr<storage::Pool> pool;
  std::shared_ptr<OpenBuffers> documents;  // may be null: disk only
  std::weak_ptr<Engine> engine;            // wakes "events.list" readers
  bool watch = false;
  ExclusionReason exclusion_reason = nullptr;
  // The previous indexer of this workspace; the new task starts once it ended.
  std::optional<CancellationToken> predecessor_ended;
};

std::shared_ptr<IndexHandle> start(StartArgs args);

// The index subsystem of one engine.
class Index {
 public:
  explicit Index(Engine& engine);
  ~Index();

  // The workspace's indexer, started (and registered) when none runs.
  boost::asio::awaitable<Result<std::shared_ptr<IndexHandle>>> indexer(std::string workspace_id);
  // Changed paths for a running indexer; dropped when none runs. Never fails.
  void index_touch(const std::string& workspace_id, std::vector<std::string> paths);
  boost::asio::awaitable<Result<std::int64_t>> index_flush(std::string workspace_id);
  // Takes the workspace's indexer out of the map and stops it.
  void stop(const std::string& workspace_id);

  boost::asio::awaitable<Result<tarn_domain::api::IndexStatus>> index_status(
      tarn_domain::api::IndexStatusRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::IndexSymbolsResponse>> index_search(
      tarn_domain::api::IndexSearchRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::IndexSymbolsResponse>> index_outline(
      tarn_domain::api::IndexOutlineRequest request);

  // Fixed when the engine is built: whether indexers watch their roots.
  void set_watch(bool watch);
  // Handed over when the engine opens: the editor's buffers and the file
  // policy (snapshots::exclusion_reason).
  void use_buffers(std::shared_ptr<OpenBuffers> buffers);
  void use_file_policy(ExclusionReason reason);
  // The editor's buffers as handed over (null before).
  OpenBuffers* buffers() const { return buffers_.get(); }

 private:
  Engine& engine_;
  std::mutex mu_;  // the "index lock"
  std::map<std::string, std::shared_ptr<IndexHandle>, std::less<>> handles_;
  // Tasks of stopped indexers until they end: a successor waits for them.
  std::map<std::string, CancellationToken, std::less<>> stopping_;
  std::mutex watch_mu_;
  bool watch_ = false;
  std::shared_ptr<OpenBuffers> buffers_;
  ExclusionReason exclusion_reason_ = nullptr;  // none: nothing is left out
};

// Source files under a workspace folder ("" for the root), sorted by bytes,
// and how many the limit left out. Blocking.
std::pair<std::vector<std::string>, std::size_t> walk(const workspace::Workspace& ws, std::string_view folder,
                                                      std::size_t limit, ExclusionReason excluded);

// An open buffer with unsaved edits first, else the file on disk; none when
// nothing readable is there.
boost::asio::awaitable<Result<std::optional<Content>>> current_content(
    OpenBuffers* documents, std::shared_ptr<workspace::Workspace> ws, std::string workspace_id,
    std::string path);

// The published generation, 0 without a row; on the caller's connection.
Result<std::int64_t> current_generation_tx(storage::Connection& c, std::string_view workspace_id);
Result<void> delete_file(storage::Connection& c, std::string_view workspace_id, std::string_view path);

// "sym_" and 20 hex characters of BLAKE3 over the five parts joined by NUL.
std::string symbol_id(std::string_view workspace_id, std::string_view path, std::string_view kind,
                      std::string_view qualified_name, std::uint32_t ordinal);

// The query made literal inside a LIKE pattern with the escape character "\".
std::string escape_like(std::string_view text);

// A symbol record from a `symbols` row of "SELECT *".
tarn_domain::api::SymbolInfo symbol_from_row(const storage::Row& row);

}  // namespace tarn_engine::index
