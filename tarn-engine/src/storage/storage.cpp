#include "tarn-engine/src/storage/storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <system_error>

#include "tarn-engine/src/storage/migrations.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::storage {

namespace asio = boost::asio;
using error::EngineError;

namespace detail {

void roll_back_later(std::shared_ptr<TxState> state) {
  asio::post(runtime::blocking_pool(), [state = std::move(state)] {
    std::lock_guard lock(state->mu);
    if (state->ended) return;
    state->ended = true;
    (void)state->conn->take_events_pushed();  // rolled back with the rows
    if (state->open) {
      state->open = false;
      // A connection that cannot roll back is closed rather than reused.
      if (!state->conn->exec_script("ROLLBACK") || !state->conn->autocommit()) {
        state->conn.discard();
        return;
      }
    }
    state->conn.reset();
  });
}

Result<void> commit_now(TxState& state) {
  std::lock_guard lock(state.mu);
  if (state.ended) return std::unexpected(error::database_error(false, "transaction already ended"));
  if (auto r = state.conn->exec_script("COMMIT"); !r) {
    // A commit refused outright (its request was cancelled) has rolled back:
    // the connection goes back as it is.
    if (state.conn->autocommit()) {
      (void)state.conn->take_events_pushed();
      state.open = false;
      state.ended = true;
      state.conn.reset();
    }
    return std::unexpected(EngineError(r.error()));
  }
  const bool pushed = state.conn->take_events_pushed();
  state.open = false;
  state.ended = true;
  state.conn.reset();
  if (pushed && state.events_committed) state.events_committed();
  return {};
}

asio::awaitable<Result<void>> run_with_connection(std::shared_ptr<Pool> pool, ConnectionJob job,
                                                  EventsCommitted events_committed) {
  auto placed = co_await pool->wait_for_place();
  if (!placed) co_return std::unexpected(EngineError(std::move(placed).error()));
  // The connection is readied in the job itself: one trip to the blocking
  // pool, not one for the connection and another for the work. A caller that
  // stops waiting before the job begins has none of its work run, as when
  // it stopped while its connection was being readied.
  auto left = std::make_shared<std::atomic<bool>>(false);
  struct Leaving {
    std::shared_ptr<std::atomic<bool>> left;
    bool answered = false;
    ~Leaving() {
      if (!answered) *left = true;
    }
  } leaving{left};
  // The place is the job's: a job dropped before it began gives it back.
  struct HeldPlace {
    std::shared_ptr<Pool> pool;
    explicit HeldPlace(std::shared_ptr<Pool> p) : pool(std::move(p)) {}
    HeldPlace(HeldPlace&&) noexcept = default;
    HeldPlace& operator=(HeldPlace&&) = delete;
    ~HeldPlace() {
      if (pool) pool->give_back_place();
    }
  };
  auto run = [](HeldPlace& place, ConnectionJob& job, const EventsCommitted& events_committed,
                const std::shared_ptr<std::atomic<bool>>& left) -> SqlResult<void> {
    const std::shared_ptr<Pool> pool = std::move(place.pool);
    auto conn = pool->connect_held();
    if (!conn) return std::unexpected(std::move(conn).error());
    if (*left) return {};
    job(**conn);
    if (!(*conn)->autocommit()) {
      (void)(*conn)->take_events_pushed();
      if (!(*conn)->exec_script("ROLLBACK")) conn->discard();
    } else if ((*conn)->take_events_pushed() && events_committed) {
      events_committed();
    }
    // Given back before the caller resumes, so a close that follows sees the
    // checkpoint this return may start.
    conn->reset();
    return {};
  };
  auto ran = co_await runtime::run_blocking_whole(run, HeldPlace(std::move(pool)), std::move(job),
                                                  std::move(events_committed), left);
  leaving.answered = true;
  if (!ran) co_return std::unexpected(EngineError(std::move(ran).error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_in_transaction(std::shared_ptr<TxState> state, ConnectionJob job) {
  auto run = [](const std::shared_ptr<TxState>& state, ConnectionJob& job) -> Result<void> {
    if (!state) return std::unexpected(error::database_error(false, "transaction already ended"));
    std::lock_guard lock(state->mu);
    if (state->ended) return std::unexpected(error::database_error(false, "transaction already ended"));
    job(*state->conn);
    return {};
  };
  co_return co_await runtime::run_blocking_whole(run, std::move(state), std::move(job));
}

}  // namespace detail

asio::awaitable<Result<void>> Transaction::commit() {
  auto state = state_;
  if (!state) co_return std::unexpected(error::database_error(false, "transaction already ended"));
  auto job = [](const std::shared_ptr<detail::TxState>& state) { return detail::commit_now(*state); };
  auto r = co_await runtime::run_blocking_whole(job, state);
  // After a failed commit the transaction is still open; dropping it rolls back.
  if (r) state_.reset();
  co_return r;
}

asio::awaitable<Result<Transaction>> begin_transaction(std::shared_ptr<Pool> pool, std::string begin_sql,
                                                       EventsCommitted events_committed) {
  auto lease = co_await pool->acquire();
  if (!lease) co_return std::unexpected(EngineError(std::move(lease).error()));
  auto state = std::make_shared<detail::TxState>();
  state->conn = std::move(*lease);
  state->events_committed = std::move(events_committed);
  // If the caller is cancelled meanwhile, the Transaction in the discarded
  // result rolls back when it is destroyed.
  auto job = [](const std::shared_ptr<detail::TxState>& state,
                const std::string& sql) -> Result<Transaction> {
    {
      std::lock_guard lock(state->mu);
      if (auto r = state->conn->exec_script(sql); !r) {
        state->ended = true;
        state->conn.reset();
        return std::unexpected(EngineError(r.error()));
      }
      state->open = true;
    }
    return Transaction(state);
  };
  co_return co_await runtime::run_blocking_whole(job, state, std::move(begin_sql));
}

// ---- Storage

namespace {

struct LockFile {
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

Storage::Storage(std::filesystem::path data_dir, std::shared_ptr<Pool> pool, blobs::BlobStore blobs,
                 int lock_fd)
    : data_dir_(std::move(data_dir)), pool_(std::move(pool)), blobs_(std::move(blobs)), lock_fd_(lock_fd) {}

Storage::~Storage() {
  // The connections close before the lock goes: a process that takes the lock
  // next must not find one of ours still writing the database.
  if (pool_) pool_->close();
  pool_.reset();
  if (lock_fd_ >= 0) {
    (void)::flock(lock_fd_, LOCK_UN);  // closing releases it in any case
    ::close(lock_fd_);
  }
}

asio::awaitable<Result<std::shared_ptr<Storage>>> Storage::open(std::filesystem::path data_dir) {
  if (!data_dir.is_absolute())
    co_return std::unexpected(EngineError::storage("data directory must be an absolute path"));

  // File-system steps are quick but may block on a slow disk: run them off the main thread.
  auto lock_job = [](auto& data_dir) -> Result<int> {
    const std::error_code ec = util::create_directories_synced(data_dir);
    if (ec)
      return std::unexpected(EngineError::storage(
          fmt::format("cannot create data directory: {}", error::os_error_text(ec.value()))));
    LockFile lf;
    lf.fd = ::open((data_dir / "tarn.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lf.fd < 0)
      return std::unexpected(
          EngineError::storage(fmt::format("cannot open lock file: {}", error::os_error_text(errno))));
    int rc;
    do {
      rc = ::flock(lf.fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK)
        return std::unexpected(
            EngineError::storage("another TARN core is already using this data directory"));
      return std::unexpected(
          EngineError::storage(fmt::format("cannot lock data directory: {}", error::os_error_text(errno))));
    }
    return lf.release();
  };
  auto lock = co_await runtime::run_blocking(lock_job, data_dir);
  if (!lock) co_return std::unexpected(std::move(lock).error());
  LockFile lock_file;
  lock_file.fd = *lock;

  PoolOptions options;
  options.file = data_dir / "tarn.db";
  auto pool = Pool::create(options);
  struct PoolCloser {
    std::shared_ptr<Pool>& pool;
    bool armed = true;
    ~PoolCloser() {
      if (armed && pool) pool->close();
    }
  } closer{pool};

  {
    // One connection taken and given back at once: a database that cannot be opened fails here.
    auto conn = co_await pool->acquire();
    if (!conn)
      co_return std::unexpected(
          EngineError::storage(fmt::format("cannot open database: {}", conn.error().text)));
  }

  auto migrated = co_await migrate(pool, data_dir);
  CO_TRY(std::move(migrated));

  auto store_job = [](const std::filesystem::path& root) { return blobs::BlobStore::open(root); };
  auto store = co_await runtime::run_blocking(store_job, data_dir / "blobs");
  if (!store) co_return std::unexpected(std::move(store).error());

  closer.armed = false;
  co_return std::make_shared<Storage>(std::move(data_dir), std::move(pool), std::move(*store),
                                      lock_file.release());
}

asio::awaitable<Result<WriteTx>> Storage::write_tx() const {
  return begin_transaction(pool_, "BEGIN IMMEDIATE", events_committed_);
}

asio::awaitable<Result<Transaction>> Storage::transaction() const {
  return begin_transaction(pool_, "BEGIN", events_committed_);
}

asio::awaitable<Result<std::optional<std::string>>> Storage::meta(std::string key) const {
  auto select = [](Connection& c, const std::string& key) {
    return c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?", key);
  };
  return with_connection(pool_, select, std::move(key));
}

asio::awaitable<Result<void>> Storage::set_meta(std::string key, std::string value) const {
  auto upsert = [](Connection& c, const std::string& key, const std::string& value) -> Result<void> {
    TRY(c.execute(
        "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value));
    return ok();
  };
  co_return co_await with_connection(pool_, upsert, std::move(key), std::move(value));
}

asio::awaitable<Result<std::string>> Storage::set_meta_if_missing(std::string key, std::string value) const {
  auto insert = [](Connection& c, auto& key, auto& value) {
    return c.execute("INSERT OR IGNORE INTO meta (key, value) VALUES (?, ?)", key, value);
  };
  auto inserted = co_await with_connection(pool_, insert, key, std::move(value));
  CO_TRY(std::move(inserted));
  auto stored_r = co_await meta(key);
  auto stored = CO_TRY(std::move(stored_r));
  // Only a delete between the two statements gets here.
  if (!stored)
    co_return std::unexpected(error::database_error(
        false, fmt::format("meta row {} was removed before it could be read back", key)));
  co_return std::move(*stored);
}

}  // namespace tarn_engine::storage
