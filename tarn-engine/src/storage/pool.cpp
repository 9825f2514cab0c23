#include "tarn-engine/src/storage/pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::storage {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Pool::Waiter {
  explicit Waiter(asio::any_io_executor ex) : executor(ex), timer(ex) {}
  enum class State { Waiting, Granted, Gone };
  asio::any_io_executor executor;
  asio::steady_timer timer;      // touched only on `executor`
  State state = State::Waiting;  // guarded by the pool's mutex
};

// ---- PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<detail::PoolEntry> entry)
    : pool_(std::move(pool)), entry_(std::move(entry)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = std::move(o.pool_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { reset(); }

void PooledConnection::reset() {
  if (pool_) {
    auto pool = std::move(pool_);
    pool->give_back(std::move(entry_), true);
  }
}

void PooledConnection::discard() {
  if (pool_) {
    auto pool = std::move(pool_);
    pool->give_back(std::move(entry_), false);
  }
}

// ---- Pool

std::shared_ptr<Pool> Pool::create(PoolOptions options) {
  return std::shared_ptr<Pool>(new Pool(std::move(options)));
}

Pool::~Pool() {
  // The last handle is gone, so nothing is in use; idle connections close here.
  idle_.clear();
}

std::size_t Pool::size() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Pool::close() {
  std::vector<std::unique_ptr<detail::PoolEntry>> closing;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= closing.size();
    waiters.swap(waiters_);
    for (auto& w : waiters) {
      if (w->state == Waiter::State::Waiting) w->state = Waiter::State::Gone;
    }
  }
  for (auto& w : waiters) asio::post(w->executor, [w] { w->timer.cancel(); });
  std::unique_lock lock(mu_);
  checkpoint_done_.wait(lock, [this] { return checkpoint_jobs_ == 0; });
}

void Pool::release_place() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->state == Waiter::State::Waiting) {
        w->state = Waiter::State::Granted;  // the place passes straight to it
        next = std::move(w);
        break;
      }
    }
    if (!next) --places_in_use_;
  }
  if (next) asio::post(next->executor, [next] { next->timer.cancel(); });
}

int Pool::after_commit(void* p, sqlite3* db, const char* schema, int frames) {
  // Runs inside the commit's step, on the committing thread, where SQLite's own
  // checkpoint would run. Its result is ignored as SQLite ignores it there: a
  // log left unchecked is taken up by the next checkpoint.
  auto* entry = static_cast<detail::PoolEntry*>(p);
  // Its own commit leaves this connection's cache current.
  entry->commits_seen = entry->pool->commits_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (frames < HARD_CHECKPOINT_FRAMES) {
    if (frames >= CHECKPOINT_FRAMES) entry->checkpoint_due = true;
    return SQLITE_OK;
  }
  Pool& pool = *entry->pool;
  {
    std::unique_lock lock(pool.mu_);
    pool.checkpoint_done_.wait(lock, [&pool] { return !pool.checkpointing_; });
    pool.checkpointing_ = true;
  }
  (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  {
    std::lock_guard lock(pool.mu_);
    pool.checkpointing_ = false;
  }
  pool.checkpoint_done_.notify_all();
  entry->checkpoint_due = false;
  return SQLITE_OK;
}

bool Pool::start_checkpoint(std::unique_ptr<detail::PoolEntry>& entry) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (checkpointing_) {
      checkpoint_again_ = true;
      return false;
    }
    checkpointing_ = true;
    checkpoint_again_ = false;
    ++checkpoint_jobs_;
  }
  asio::post(runtime::blocking_pool(), [self = shared_from_this(), entry = std::move(entry)]() mutable {
    self->run_checkpoints(std::move(entry));
  });
  return true;
}

void Pool::run_checkpoints(std::unique_ptr<detail::PoolEntry> entry) {
  // Passive: it copies what no reader still needs and never waits for a lock,
  // so writers go on meanwhile. Commits that passed the threshold while it
  // ran are taken up by another round on the same connection.
  for (;;) {
    (void)sqlite3_wal_checkpoint_v2(entry->conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    std::lock_guard lock(mu_);
    if (checkpoint_again_ && !closed_) {
      checkpoint_again_ = false;
      continue;
    }
    checkpointing_ = false;
    break;
  }
  checkpoint_done_.notify_all();
  give_back(std::move(entry), true);
  {
    std::lock_guard lock(mu_);
    --checkpoint_jobs_;
  }
  checkpoint_done_.notify_all();
}

void Pool::give_back(std::unique_ptr<detail::PoolEntry> entry, bool reuse) {
  // A connection whose commit left the log long checkpoints before it is
  // reused; its place stays taken meanwhile.
  if (entry && std::exchange(entry->checkpoint_due, false) && reuse && entry->conn &&
      entry->conn.autocommit() && start_checkpoint(entry))
    return;
  std::unique_ptr<detail::PoolEntry> closing;
  std::vector<std::unique_ptr<detail::PoolEntry>> expired;
  if (entry) {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    // Idle connections past their limits close whenever the pool is used.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used >= options_.idle_timeout || now - (*it)->created >= options_.max_lifetime) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    bool keep = reuse && !closed_ && entry->conn && entry->conn.autocommit() &&
                now - entry->created < options_.max_lifetime;
    if (keep) {
      entry->last_used = now;
      idle_.push_back(std::move(entry));
    } else {
      --open_;
      closing = std::move(entry);
    }
  }
  closing.reset();  // closes connections outside the lock
  expired.clear();
  release_place();
}

std::unique_ptr<detail::PoolEntry> Pool::take_idle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  // One whose cache is current first; else the most recently used, so
  // surplus connections age out and close.
  const std::uint64_t now = commits_.load(std::memory_order_relaxed);
  auto current =
      std::find_if(idle_.rbegin(), idle_.rend(), [now](const auto& e) { return e->commits_seen == now; });
  auto at = current != idle_.rend() ? std::prev(current.base()) : std::prev(idle_.end());
  auto e = std::move(*at);
  idle_.erase(at);
  return e;
}

SqlResult<PooledConnection> Pool::prepare_connection(std::unique_ptr<detail::PoolEntry> entry) {
  // Runs on the blocking pool with a place already held; gives the place back on failure.
  auto self = shared_from_this();
  auto now = Clock::now();
  while (entry) {
    bool expired =
        now - entry->last_used >= options_.idle_timeout || now - entry->created >= options_.max_lifetime;
    bool healthy = !expired;
    if (healthy && options_.test_before_acquire) {
      auto test = entry->conn.query_optional<std::int64_t>("SELECT 1");
      healthy = test.has_value() && entry->conn.autocommit();
    }
    if (healthy) {
      // Its next transaction reads what is committed by now.
      entry->commits_seen = commits_.load(std::memory_order_relaxed);
      return PooledConnection(self, std::move(entry));
    }
    entry.reset();
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    entry = take_idle();
  }
  auto conn = Connection::open(options_.file, options_.mode);
  if (conn && options_.engine_settings) {
    if (auto r = conn->apply_engine_settings(); !r) conn = std::unexpected(std::move(r).error());
  }
  if (!conn) {
    release_place();
    return std::unexpected(std::move(conn).error());
  }
  auto fresh = std::make_unique<detail::PoolEntry>();
  fresh->conn = std::move(*conn);
  fresh->created = fresh->last_used = Clock::now();
  fresh->commits_seen = commits_.load(std::memory_order_relaxed);
  if (options_.engine_settings) {
    // Replaces SQLite's checkpoint after a commit (see the header).
    fresh->pool = this;
    sqlite3_wal_hook(fresh->conn.raw(), &Pool::after_commit, fresh.get());
  }
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  return PooledConnection(self, std::move(fresh));
}

asio::awaitable<SqlResult<void>> Pool::wait_for_place() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (closed_)
      co_return std::unexpected(SqlError{false, 0, "attempted to acquire a connection on a closed pool"});
    if (waiters_.empty() && places_in_use_ < options_.max_connections) {
      ++places_in_use_;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      waiters_.push_back(waiter);
    }
  }
  if (waiter) {
    waiter->timer.expires_after(options_.acquire_timeout);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool granted;
    {
      std::lock_guard lock(mu_);
      granted = waiter->state == Waiter::State::Granted;
      waiter->state = Waiter::State::Gone;  // a late grant skips it
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      if (granted) release_place();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!granted) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (closed)
        co_return std::unexpected(SqlError{false, 0, "attempted to acquire a connection on a closed pool"});
      co_return std::unexpected(SqlError{false, 0, "pool timed out while waiting for an open connection"});
    }
  }
  co_return SqlResult<void>{};
}

SqlResult<PooledConnection> Pool::connect_held() { return prepare_connection(take_idle()); }

asio::awaitable<SqlResult<PooledConnection>> Pool::acquire() {
  auto placed = co_await wait_for_place();
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto self = shared_from_this();
  // If the caller is cancelled here, the job still finishes and its connection
  // (a PooledConnection) goes back to the pool when the discarded result is destroyed.
  auto job = [](const std::shared_ptr<Pool>& self) { return self->connect_held(); };
  co_return co_await runtime::run_blocking(job, std::move(self));
}

}  // namespace tarn_engine::storage
