#include "tarn-engine/src/storage/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <iterator>
#include <thread>
#include <unordered_map>

#include "tarn-engine/src/runtime/current_job.hpp"

namespace tarn_engine::storage {

error::EngineError SqlError::to_engine_error() const {
  return error::database_error(reported_by_database, text);
}

// ---- Row

int Row::columns() const { return sqlite3_column_count(st_); }
bool Row::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::int64_t Row::i64(int col) const { return sqlite3_column_int64(st_, col); }
double Row::f64(int col) const { return sqlite3_column_double(st_, col); }

std::string Row::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Row::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Row::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

std::vector<std::uint8_t> Row::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

std::string Row::name(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : "";
}

namespace {
// A column into a member that must hold a value: NULL does not fit. (An
// optional member's read, in sqlite.hpp, takes NULL as none.)
template <class T, class V>
bool fill(const Row& r, int col, T& out, V (Row::*get)(int) const) {
  if (r.is_null(col)) return false;
  out = (r.*get)(col);
  return true;
}
}  // namespace

bool Row::read(int col, std::string& out) const { return fill(*this, col, out, &Row::text); }
bool Row::read(int col, std::int64_t& out) const { return fill(*this, col, out, &Row::i64); }
bool Row::read(int col, double& out) const { return fill(*this, col, out, &Row::f64); }
bool Row::read(int col, std::vector<std::uint8_t>& out) const { return fill(*this, col, out, &Row::blob); }
bool Row::read(int col, bool& out) const {
  std::int64_t v = 0;
  if (!read(col, v)) return false;
  out = v != 0;
  return true;
}

// ---- Statement cache

namespace detail {

struct CachedStatement {
  std::string sql;
  sqlite3_stmt* st = nullptr;
  bool in_use = false;
  // Recency order, newest at the cache's head.
  CachedStatement* newer = nullptr;
  CachedStatement* older = nullptr;
};

// Owned by its Connection, on the heap. Touched only by whoever uses the
// connection, which is one thread at a time, so it needs no lock.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& [sql, e] : entries_) sqlite3_finalize(e->st);
  }

  // An idle cached statement of this exact text, now marked in use; null when
  // there is none or it is in use.
  CachedStatement* take(std::string_view sql, bool& busy) {
    busy = false;
    auto it = entries_.find(sql);
    if (it == entries_.end()) return nullptr;
    CachedStatement* e = it->second.get();
    if (e->in_use) {
      busy = true;
      return nullptr;
    }
    e->in_use = true;
    unlink(e);
    push_newest(e);
    ++live_;
    return e;
  }

  CachedStatement* insert(std::string_view sql, sqlite3_stmt* st) {
    auto owned = std::make_unique<CachedStatement>();
    owned->sql.assign(sql);
    owned->st = st;
    owned->in_use = true;
    CachedStatement* e = owned.get();
    entries_.emplace(std::string_view(e->sql), std::move(owned));
    push_newest(e);
    ++live_;
    evict_idle();
    return e;
  }

  // Counts a one-off statement, so a connection closed under it is noticed.
  void count_one_off() { ++live_; }

  // A statement handed out comes back. A cached one is reset, so no read stays
  // open on it and the next user starts from no bindings.
  void give_back(sqlite3_stmt* st, CachedStatement* e) noexcept {
    if (e && !orphaned_) {
      sqlite3_reset(st);  // repeats the last step's error, which its user has had
      sqlite3_clear_bindings(st);
      e->in_use = false;
      evict_idle();
    } else {
      sqlite3_finalize(st);
      if (e) e->st = nullptr;  // its connection is gone; the cache is only waiting for the last user
    }
    if (--live_ == 0 && orphaned_) delete this;
  }

  // Before the connection closes: every statement the cache holds must be
  // finalized first. Returns false when statements are still handed out; the
  // cache then outlives its connection until the last of them is dropped.
  bool close() noexcept {
    for (auto it = entries_.begin(); it != entries_.end();) {
      CachedStatement* e = it->second.get();
      if (e->in_use) {
        ++it;
        continue;
      }
      sqlite3_finalize(e->st);
      unlink(e);
      it = entries_.erase(it);
    }
    if (live_ == 0) return true;
    orphaned_ = true;
    return false;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  void push_newest(CachedStatement* e) {
    e->newer = nullptr;
    e->older = newest_;
    if (newest_) newest_->newer = e;
    newest_ = e;
    if (!oldest_) oldest_ = e;
  }

  void unlink(CachedStatement* e) {
    (e->newer ? e->newer->older : newest_) = e->older;
    (e->older ? e->older->newer : oldest_) = e->newer;
    e->newer = e->older = nullptr;
  }

  // Statements in use stay; the cache may stand above its bound until they come back.
  void evict_idle() {
    for (CachedStatement* e = oldest_; e && entries_.size() > capacity_;) {
      CachedStatement* next = e->newer;
      if (!e->in_use) {
        sqlite3_finalize(e->st);
        unlink(e);
        entries_.erase(std::string_view(e->sql));
      }
      e = next;
    }
  }

  std::size_t capacity_;
  // Keys view into the entries' own texts.
  std::unordered_map<std::string_view, std::unique_ptr<CachedStatement>> entries_;
  CachedStatement* newest_ = nullptr;
  CachedStatement* oldest_ = nullptr;
  std::size_t live_ = 0;  // statements handed out and not yet dropped, cached or one-off
  bool orphaned_ = false;
};

void StatementCacheDeleter::operator()(StatementCache* cache) const noexcept { delete cache; }

}  // namespace detail

// ---- Statement

void Statement::release() noexcept {
  if (!st_) return;
  if (cache_) {
    cache_->give_back(st_, entry_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  cache_ = nullptr;
  entry_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::exchange(o.st_, nullptr);
    db_ = o.db_;
    cache_ = std::exchange(o.cache_, nullptr);
    entry_ = std::exchange(o.entry_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

SqlError Statement::error(int rc) const {
  SqlError e;
  e.code = db_ ? sqlite3_extended_errcode(db_) : rc;
  e.text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return e;
}

SqlResult<void> Statement::expect_columns(std::size_t mapped) const {
  const int given = sqlite3_column_count(st_);
  if (given >= 0 && static_cast<std::size_t>(given) == mapped) return {};
  auto text = fmt::format("the statement gives {} columns where its row maps {}: {}", given, mapped,
                          sqlite3_sql(st_));
  return std::unexpected(SqlError{false, 0, std::move(text)});
}

SqlError Statement::unfit_column(int col) const {
  const Row r = row();
  const std::string what = r.is_null(col) ? std::string("is NULL, which its member cannot hold")
                                          : fmt::format("holds {}, outside its member's range", r.i64(col));
  return SqlError{false, 0, fmt::format("column {} ({}) {}: {}", col, r.name(col), what, sqlite3_sql(st_))};
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) return {};
  }
}

SqlResult<void> Statement::reset() {
  // sqlite3_reset repeats the last step's error; the statement is usable again either way.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return {};
}

#define TARN_BIND(call)                                       \
  do {                                                        \
    int rc_ = (call);                                         \
    if (rc_ != SQLITE_OK) return std::unexpected(error(rc_)); \
    return {};                                                \
  } while (0)

SqlResult<void> Statement::bind(int index, std::nullptr_t) { TARN_BIND(sqlite3_bind_null(st_, index)); }
SqlResult<void> Statement::bind(int index, std::int64_t v) { TARN_BIND(sqlite3_bind_int64(st_, index, v)); }
SqlResult<void> Statement::bind(int index, double v) { TARN_BIND(sqlite3_bind_double(st_, index, v)); }
SqlResult<void> Statement::bind(int index, std::string_view v) {
  TARN_BIND(sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlResult<void> Statement::bind(int index, BorrowedText v) {
  TARN_BIND(sqlite3_bind_text64(st_, index, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8));
}
SqlResult<void> Statement::bind(int index, Blob v) {
  // A null pointer would bind NULL; an empty blob must stay an empty blob.
  static const std::uint8_t empty = 0;
  const void* p = v.bytes.empty() ? &empty : v.bytes.data();
  TARN_BIND(sqlite3_bind_blob64(st_, index, p, v.bytes.size(), SQLITE_TRANSIENT));
}

#undef TARN_BIND

// ---- Connection

Connection::Connection(sqlite3* db) : db_(db), cache_(new detail::StatementCache(STATEMENT_CACHE_CAPACITY)) {}

void Connection::close() noexcept {
  if (cache_) {
    if (cache_->close()) {
      cache_.reset();
    } else {
      // A Statement is still alive: a fault of its caller. In release builds the
      // cache and the connection (close_v2 leaves it a zombie) live on until the
      // last such statement is dropped, which finalizes it.
      assert(!"a Statement outlived its Connection");
      (void)cache_.release();
    }
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    events_pushed_ = std::exchange(o.events_pushed_, false);
  }
  return *this;
}

Connection::~Connection() { close(); }

std::size_t Connection::cached_statements() const { return cache_ ? cache_->size() : 0; }

SqlResult<Connection> Connection::open(const std::filesystem::path& file, OpenMode mode) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e;
    e.code = db ? sqlite3_extended_errcode(db) : rc;
    e.text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

namespace {

// The wait for another writer's lock: SQLite's own steps up to 5 s, given up
// early when the request that awaits the job was cancelled before the job
// kept anything, so the request's change is rolled back instead of
// committing after its answer.
int wait_while_busy(void*, int count) {
  static constexpr int DELAYS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int LIMIT_MS = 5000;
  static constexpr int STEPS = static_cast<int>(std::size(DELAYS_MS));
  if (runtime::job_stop_requested() && !runtime::job_kept_write_yet()) return 0;
  int waited = 0;
  int delay = DELAYS_MS[STEPS - 1];
  if (count < STEPS) {
    delay = DELAYS_MS[count];
    for (int i = 0; i < count; ++i) waited += DELAYS_MS[i];
  } else {
    for (int d : DELAYS_MS) waited += d;
    waited += (count - STEPS) * delay;
  }
  if (waited >= LIMIT_MS) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, LIMIT_MS - waited)));
  return 1;
}

// Every commit of a write transaction: vetoed (rolled back) when the
// awaiting request was cancelled before the job kept anything; otherwise
// the job is marked as having kept a write.
int on_commit(void*) {
  if (runtime::job_stop_requested() && !runtime::job_kept_write_yet()) return 1;
  runtime::job_kept_write();
  return 0;
}

}  // namespace

SqlResult<void> Connection::apply_engine_settings() {
  sqlite3_busy_handler(db_, &wait_while_busy, nullptr);
  sqlite3_commit_hook(db_, &on_commit, nullptr);
  // journal_mode answers with a row; exec_script steps through it. The page
  // cache (32 MiB, filled only as pages are read) holds the b-trees a large
  // write walks at random, such as the symbol index keyed by hash; the
  // default 2 MiB made each insert fetch its pages again.
  return exec_script(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; "
      "PRAGMA cache_size = -32768;");
}

SqlResult<void> Connection::exec_script(std::string_view sql) {
  // Statement by statement with prepare_v2's tail, so the text needs no terminator.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    p = tail;
    if (!raw) continue;  // whitespace or a comment
    Statement st(raw, db_);
    if (auto r = st.run(); !r) return r;
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  bool busy = false;
  if (cache_) {
    if (detail::CachedStatement* e = cache_->take(sql, busy)) return Statement(e->st, db_, cache_.get(), e);
  }
  // A statement kept for reuse is prepared as persistent, which tells SQLite
  // to allocate it for a long life.
  const bool keep = cache_ && !busy;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              keep ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!raw) return std::unexpected(SqlError{false, 0, "empty statement"});
  if (!cache_) return Statement(raw, db_);
  if (!keep) {
    cache_->count_one_off();
    return Statement(raw, db_, cache_.get(), nullptr);
  }
  return Statement(raw, db_, cache_.get(), cache_->insert(sql, raw));
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

SqlError Connection::last_error(int rc) const {
  SqlError e;
  e.code = db_ ? sqlite3_extended_errcode(db_) : rc;
  e.text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return e;
}

SqlError Connection::no_rows_error() {
  return SqlError{false, 0, "no rows returned by a query that expected to return at least one row"};
}

}  // namespace tarn_engine::storage
