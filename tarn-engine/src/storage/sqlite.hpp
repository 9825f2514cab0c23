// A thin RAII layer over the SQLite C API: connections, prepared statements,
// bindings and rows. Every call is synchronous; the engine runs them on the
// blocking pool (see storage.hpp), never on the main thread.
//
//   auto st = TRY(conn.query("SELECT value FROM meta WHERE key = ?", key));
//   while (TRY(st.step())) use(st.row().text(0));
//   TRY(conn.execute("INSERT INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", d, n, t));
//   auto turns = TRY(conn.rows<Turn>("SELECT task_id, created_at_ms FROM agent_runs"));  // columns.hpp
//
// Failures are SqlError values; one converts implicitly into the engine's
// EngineError by the database rule ("database error: ..."), so TRY works in
// functions that return Result<T>.
//
// Each connection keeps its prepared statements, keyed by their exact SQL
// text, and hands them out again: parsing and planning cost more than running
// the small statements the engine repeats. A Statement goes back to the cache
// when it is dropped, reset and with its bindings cleared, so a later user sees
// neither old bindings nor an open read. Statements must not outlive their
// Connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/storage/columns.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarn_engine::storage {

struct SqlError {
  // False for the layer's own failures (pool time-out, closed pool, a missing
  // row, a value of the wrong type): those are never BUSY.
  bool reported_by_database = true;
  int code = 0;  // SQLite's extended result code; 0 for the layer's own failures
  std::string text;

  error::EngineError to_engine_error() const;
  operator error::EngineError() const { return to_engine_error(); }  // NOLINT: implicit by design
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// Bytes bound as a BLOB (a string binds as TEXT).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// Text bound without a copy: the caller keeps it alive and unchanged until the
// statement is stepped to its end or dropped. For bulk inserts, where copying
// every value shows.
struct BorrowedText {
  std::string_view text;
};

class Statement;

namespace detail {
class StatementCache;
struct CachedStatement;
// Out of line, so this header needs no definition of the cache.
struct StatementCacheDeleter {
  void operator()(StatementCache* cache) const noexcept;
};
}  // namespace detail

// A view of the current row of a stepped statement; valid until the next step.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int columns() const;
  bool is_null(int col) const;
  std::int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_i64(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  std::string name(int col) const;

  template <class T>
  T get(int col) const {
    if constexpr (std::is_same_v<T, std::string>)
      return text(col);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
      return opt_text(col);
    else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
      return opt_i64(col);
    else if constexpr (std::is_same_v<T, bool>)
      return i64(col) != 0;
    else if constexpr (std::is_integral_v<T>)
      return static_cast<T>(i64(col));
    else if constexpr (std::is_floating_point_v<T>)
      return static_cast<T>(f64(col));
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
      return blob(col);
    else
      static_assert(sizeof(T) == 0, "unsupported column type");
  }

  // Column `col` into a member of a mapped row (columns.hpp), by the member's
  // type; false when the value does not fit it: NULL into a member that is not
  // optional, an integer outside the member's range.
  bool read(int col, std::string& out) const;
  bool read(int col, std::int64_t& out) const;
  bool read(int col, bool& out) const;
  bool read(int col, double& out) const;
  bool read(int col, std::vector<std::uint8_t>& out) const;
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, std::int64_t>) bool read(int col, T& out) const {
    std::int64_t v = 0;
    if (!read(col, v) || !std::in_range<T>(v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  template <class T>
  bool read(int col, std::optional<T>& out) const {
    if (is_null(col)) {
      out.reset();
      return true;
    }
    return read(col, out.emplace());
  }

 private:
  sqlite3_stmt* st_;
};

namespace detail {
// Reads the current row into `out`; the first column that did not fit, or -1.
template <class R, auto... M>
int read_columns(const Row& row, R& out, Columns<R, M...>) {
  int col = 0;
  const bool fit = ((row.read(col, out.*M) ? (++col, true) : false) && ...);
  return fit ? -1 : col;
}
}  // namespace detail

class Statement {
 public:
  Statement() = default;
  // Takes sole ownership of `st`: it is finalized when this is dropped.
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  Statement(Statement&& o) noexcept
      : st_(std::exchange(o.st_, nullptr)),
        db_(o.db_),
        cache_(std::exchange(o.cache_, nullptr)),
        entry_(std::exchange(o.entry_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // True when a row is ready (read it with row()), false when done.
  SqlResult<bool> step();
  // Steps to the end, ignoring rows.
  SqlResult<void> run();
  // Ends the current run and clears the bindings.
  SqlResult<void> reset();
  Row row() const { return Row(st_); }

  SqlResult<void> bind(int index, std::nullptr_t);
  SqlResult<void> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  SqlResult<void> bind(int index, std::int64_t v);
  SqlResult<void> bind(int index, double v);
  SqlResult<void> bind(int index, std::string_view v);
  SqlResult<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  SqlResult<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  SqlResult<void> bind(int index, Blob v);
  SqlResult<void> bind(int index, BorrowedText v);
  SqlResult<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v)); }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, std::int64_t>) SqlResult<void> bind(int index, T v) {
    return bind(index, static_cast<std::int64_t>(v));
  }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }

  template <class... A>
  SqlResult<void> bind_all(A&&... args) {
    int index = 0;
    SqlResult<void> r;
    ((r ? (void)(r = bind(++index, std::forward<A>(args))) : (void)0), ...);
    return r;
  }

  sqlite3_stmt* raw() const { return st_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* st, sqlite3* db, detail::StatementCache* cache, detail::CachedStatement* entry)
      : st_(st), db_(db), cache_(cache), entry_(entry) {}
  void release() noexcept;
  SqlError error(int rc) const;
  // Refuses a statement whose column count is not the mapped row's.
  SqlResult<void> expect_columns(std::size_t mapped) const;
  // The current row as T (columns.hpp); the count was checked before the first step.
  template <class T>
  SqlResult<row_of<T>> read_row() const {
    row_of<T> out{};
    if (const int col = detail::read_columns(row(), out, columns_of<T>{}); col >= 0)
      return std::unexpected(unfit_column(col));
    return out;
  }
  SqlError unfit_column(int col) const;
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  // The cache of the connection that prepared it, or null for a statement
  // owned outright. entry_ is its place in that cache; null for a one-off
  // statement, which is finalized when dropped.
  detail::StatementCache* cache_ = nullptr;
  detail::CachedStatement* entry_ = nullptr;
};

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

class Connection {
 public:
  // Prepared statements kept per connection; the least recently used idle one
  // is finalized past this many.
  static constexpr std::size_t STATEMENT_CACHE_CAPACITY = 64;

  Connection() = default;
  // The cache lives on the heap, so statements handed out stay valid across a move.
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        cache_(std::move(o.cache_)),
        events_pushed_(std::exchange(o.events_pushed_, false)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static SqlResult<Connection> open(const std::filesystem::path& file, OpenMode mode);

  // The engine's settings for every connection of its pool: write-ahead log,
  // full synchronous writes, enforced foreign keys, 5 s busy wait.
  SqlResult<void> apply_engine_settings();

  // A batch of statements separated by semicolons (migrations, pragmas);
  // never cached.
  SqlResult<void> exec_script(std::string_view sql);
  // The first statement of `sql`, from this connection's cache when an idle
  // one of the same text is there. While a Statement of that text is still
  // alive (a nested loop over the same query), a fresh one is prepared for
  // this use only.
  SqlResult<Statement> prepare(std::string_view sql);

  // Prepares and binds; the caller steps.
  template <class... A>
  SqlResult<Statement> query(std::string_view sql, A&&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    if (auto b = st->bind_all(std::forward<A>(args)...); !b) return std::unexpected(std::move(b).error());
    return st;
  }

  // Runs one statement to its end; returns the number of rows it changed.
  template <class... A>
  SqlResult<std::int64_t> execute(std::string_view sql, A&&... args) {
    auto st = query(sql, std::forward<A>(args)...);
    if (!st) return std::unexpected(std::move(st).error());
    if (auto r = st->run(); !r) return std::unexpected(std::move(r).error());
    return changes();
  }

  // First column of the first row, or none without a row.
  template <class T, class... A>
  SqlResult<std::optional<T>> query_optional(std::string_view sql, A&&... args) {
    auto st = query(sql, std::forward<A>(args)...);
    if (!st) return std::unexpected(std::move(st).error());
    auto has = st->step();
    if (!has) return std::unexpected(std::move(has).error());
    if (!*has) return std::optional<T>();
    return std::optional<T>(st->row().template get<T>(0));
  }

  // First column of the first row; a missing row is an error of the layer.
  template <class T, class... A>
  SqlResult<T> query_one(std::string_view sql, A&&... args) {
    auto v = query_optional<T>(sql, std::forward<A>(args)...);
    if (!v) return std::unexpected(std::move(v).error());
    if (!*v) return std::unexpected(no_rows_error());
    return std::move(**v);
  }

  // First column of every row.
  template <class T, class... A>
  SqlResult<std::vector<T>> query_column(std::string_view sql, A&&... args) {
    auto st = query(sql, std::forward<A>(args)...);
    if (!st) return std::unexpected(std::move(st).error());
    std::vector<T> out;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has).error());
      if (!*has) break;
      out.push_back(st->row().template get<T>(0));
    }
    return out;
  }

  // Every row, each read into its struct by the struct's declared columns
  // (columns.hpp); T is a type given TARN_ROW or a TARN_COLUMNS type. A column
  // count other than the mapped one is refused, rows or none.
  template <class T, class... A>
  SqlResult<std::vector<row_of<T>>> rows(std::string_view sql, A&&... args) {
    auto st = query_mapped<T>(sql, std::forward<A>(args)...);
    if (!st) return std::unexpected(std::move(st).error());
    std::vector<row_of<T>> out;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has).error());
      if (!*has) break;
      auto one = st->template read_row<T>();
      if (!one) return std::unexpected(std::move(one).error());
      out.push_back(std::move(*one));
    }
    return out;
  }

  // The first row as rows() reads it, or none without a row.
  template <class T, class... A>
  SqlResult<std::optional<row_of<T>>> row(std::string_view sql, A&&... args) {
    auto st = query_mapped<T>(sql, std::forward<A>(args)...);
    if (!st) return std::unexpected(std::move(st).error());
    auto has = st->step();
    if (!has) return std::unexpected(std::move(has).error());
    if (!*has) return std::optional<row_of<T>>();
    auto one = st->template read_row<T>();
    if (!one) return std::unexpected(std::move(one).error());
    return std::optional<row_of<T>>(std::move(*one));
  }

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // False while a transaction is open on this connection.
  bool autocommit() const;
  SqlError last_error(int rc) const;
  static SqlError no_rows_error();
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Statements held by the cache, idle or handed out.
  std::size_t cached_statements() const;

  // Set by an event append on this connection; the storage layer takes it when
  // the appending transaction ends, to wake the event readers after a commit
  // (and not after a rollback).
  void note_events_pushed() { events_pushed_ = true; }
  bool take_events_pushed() { return std::exchange(events_pushed_, false); }

 private:
  explicit Connection(sqlite3* db);
  void close() noexcept;
  template <class T, class... A>
  SqlResult<Statement> query_mapped(std::string_view sql, A&&... args) {
    auto st = query(sql, std::forward<A>(args)...);
    if (!st) return st;
    if (auto fits = st->expect_columns(columns_of<T>::size); !fits)
      return std::unexpected(std::move(fits).error());
    return st;
  }
  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::StatementCache, detail::StatementCacheDeleter> cache_;
  bool events_pushed_ = false;
};

}  // namespace tarn_engine::storage
