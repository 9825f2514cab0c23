// The connection pool over tarn.db: at most 4 connections, none kept open by
// force, callers served in arrival order and failed after 30 s without a free
// connection, connections closed after 10 minutes idle or 30 minutes of life,
// each one tested before it is handed out. Waiting happens on the caller's
// executor; opening, testing and closing run on the blocking pool. An idle
// connection that saw the last commit is handed out first: any other has to
// read again every page it touches, since SQLite drops a connection's cache
// when another one has written.
//
// With the engine settings the pool also takes over SQLite's checkpoint after
// a commit (which otherwise copies the log into the database inside the
// committer's wait): a commit that leaves the write-ahead log at
// CHECKPOINT_FRAMES or more hands its connection, once it comes back, to a
// passive checkpoint on the blocking pool. One checkpoint runs at a time and
// holds its connection's place. A log that reaches HARD_CHECKPOINT_FRAMES,
// because writers outran the checkpoints, is checkpointed by the commit that
// got it there, as SQLite would, so the log cannot grow without bound.
#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "tarn-engine/src/storage/sqlite.hpp"

namespace tarn_engine::storage {

struct PoolOptions {
  std::filesystem::path file;
  OpenMode mode = OpenMode::ReadWriteCreate;
  bool engine_settings = true;  // WAL, FULL sync, foreign keys, 5 s busy wait
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
};

class Pool;

namespace detail {
struct PoolEntry {
  Connection conn;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_used;
  Pool* pool = nullptr;         // set while SQLite's commit hook points here
  bool checkpoint_due = false;  // a commit left the log past CHECKPOINT_FRAMES
  // The pool's commit count as of this connection's last use: while no other
  // connection commits, its page cache stays current.
  std::uint64_t commits_seen = 0;
};
}  // namespace detail

// One connection taken from the pool; it goes back when this is destroyed
// (from any thread). discard() closes it instead, for a connection left in a
// state that must not be reused.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<detail::PoolEntry> entry);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return entry_->conn; }
  Connection* operator->() const { return &entry_->conn; }
  explicit operator bool() const { return entry_ != nullptr; }
  void discard();
  void reset();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<detail::PoolEntry> entry_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // SQLite's own threshold for its checkpoint after a commit.
  static constexpr int CHECKPOINT_FRAMES = 1000;
  static constexpr int HARD_CHECKPOINT_FRAMES = 4 * CHECKPOINT_FRAMES;

  static std::shared_ptr<Pool> create(PoolOptions options);
  ~Pool();

  // Waits in line for a connection. Fails with the layer's "pool timed out"
  // error after the acquire time-out, or when the pool is closed. A cancelled
  // caller leaves the line at once (operation_aborted, as for any Asio wait).
  boost::asio::awaitable<SqlResult<PooledConnection>> acquire();
  // The two halves of acquire, for a caller that readies the connection in
  // the same blocking-pool job as its work, so that the job costs one trip
  // to the pool rather than two: the wait in line for a place (held on
  // success), then, on the blocking pool, the connection for that place (an
  // idle one that passes its test, or a new one); a failure gives the place
  // back.
  boost::asio::awaitable<SqlResult<void>> wait_for_place();
  SqlResult<PooledConnection> connect_held();
  // Gives back a place held from wait_for_place that will take no
  // connection (its job was dropped before it began).
  void give_back_place() { release_place(); }

  // Closes idle connections and refuses new acquires; connections in use close
  // when they come back. Waits for a checkpoint in progress, so the database
  // is not written behind a caller that then lets another process in.
  void close();

  const PoolOptions& options() const { return options_; }
  std::size_t size() const;  // connections open, in use or idle
  std::size_t idle() const;

 private:
  friend class PooledConnection;
  struct Waiter;
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  // Hands a free place to the oldest waiter, or keeps it.
  void release_place();
  void give_back(std::unique_ptr<detail::PoolEntry> entry, bool reuse);
  std::unique_ptr<detail::PoolEntry> take_idle();
  SqlResult<PooledConnection> prepare_connection(std::unique_ptr<detail::PoolEntry> idle);
  static int after_commit(void* entry, sqlite3* db, const char* schema, int frames);
  // Hands the entry to a background checkpoint; false (the entry untouched)
  // when the pool is closed or one is running already.
  bool start_checkpoint(std::unique_ptr<detail::PoolEntry>& entry);
  void run_checkpoints(std::unique_ptr<detail::PoolEntry> entry);

  PoolOptions options_;
  mutable std::mutex mu_;
  std::size_t places_in_use_ = 0;  // connections handed out or being opened
  std::size_t open_ = 0;           // connections that exist
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::unique_ptr<detail::PoolEntry>> idle_;
  bool checkpointing_ = false;             // a checkpoint holds the log's checkpoint lock, or is about to
  bool checkpoint_again_ = false;          // a commit passed the threshold while one ran
  std::size_t checkpoint_jobs_ = 0;        // background checkpoints not yet finished
  std::atomic<std::uint64_t> commits_{0};  // commits on this pool's connections
  std::condition_variable checkpoint_done_;
};

}  // namespace tarn_engine::storage
