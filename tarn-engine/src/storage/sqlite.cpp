#include "tarn-engine/src/storage/sqlite.hpp"

#include <sqlite3.h>

namespace tarn_engine::storage {

error::EngineError SqlError::to_engine_error() const { return error::database_error(reported_by_database, text); }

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

// ---- Statement

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    st_ = std::exchange(o.st_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

SqlError Statement::error(int rc) const {
  SqlError e;
  e.code = db_ ? sqlite3_extended_errcode(db_) : rc;
  e.text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return e;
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

#define TARN_BIND(call)                              \
  do {                                               \
    int rc_ = (call);                                \
    if (rc_ != SQLITE_OK) return std::unexpected(error(rc_)); \
    return {};                                       \
  } while (0)

SqlResult<void> Statement::bind(int index, std::nullptr_t) { TARN_BIND(sqlite3_bind_null(st_, index)); }
SqlResult<void> Statement::bind(int index, std::int64_t v) { TARN_BIND(sqlite3_bind_int64(st_, index, v)); }
SqlResult<void> Statement::bind(int index, double v) { TARN_BIND(sqlite3_bind_double(st_, index, v)); }
SqlResult<void> Statement::bind(int index, std::string_view v) {
  TARN_BIND(sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlResult<void> Statement::bind(int index, Blob v) {
  // A null pointer would bind NULL; an empty blob must stay an empty blob.
  static const std::uint8_t empty = 0;
  const void* p = v.bytes.empty() ? &empty : v.bytes.data();
  TARN_BIND(sqlite3_bind_blob64(st_, index, p, v.bytes.size(), SQLITE_TRANSIENT));
}

#undef TARN_BIND

// ---- Connection

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

SqlResult<Connection> Connection::open(const std::filesystem::path& file, OpenMode mode) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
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

SqlResult<void> Connection::apply_engine_settings() {
  sqlite3_busy_timeout(db_, 5000);
  // journal_mode answers with a row; exec_script steps through it.
  return exec_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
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
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!raw) return std::unexpected(SqlError{false, 0, "empty statement"});
  return Statement(raw, db_);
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
