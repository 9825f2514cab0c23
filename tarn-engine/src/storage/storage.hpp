// Storage: the engine's database handle (data directory, pool over tarn.db,
// blob store, the locked tarn.lock). Built once by engine open; shared by all.
//
// How to use it from a coroutine on the main thread (SQL never runs there: each
// job below runs on the blocking pool with a Connection of its own). A job is
// a captureless lambda or a function; its inputs are passed after it and the
// job keeps its own copies (moved in when given as rvalues), so a request
// cancelled while its job runs leaves the job nothing of its frame to touch.
// A job that must report more than its result returns it.
// Two GCC 12 faults shape the calls: a co_await inside CO_TRY's statement
// expression crashes the compiler, and a lambda (or aggregate) temporary inside
// a co_await expression is destroyed twice. So name the job, await, then
// CO_TRY the result:
//
//   // Reads: one pooled connection, outside any transaction.
//   auto select = [](Connection& c, const std::string& state) {
//     return c.query_column<std::string>("SELECT id FROM tasks WHERE state = ?", state);
//   };
//   auto rows_r = co_await storage.read(select, state);
//   auto rows = CO_TRY(std::move(rows_r));
//
//   // Atomic writes: "BEGIN IMMEDIATE" at once, so one writer at a time.
//   auto tx_r = co_await storage.write_tx();
//   auto tx = CO_TRY(std::move(tx_r));
//   auto update = [](Connection& c, const std::string& id) -> Result<void> {
//     TRY(c.execute("UPDATE tasks SET state = ? WHERE id = ?", "RUNNING", id));
//     return ok();
//   };
//   auto done = co_await tx.run(update, std::move(id));
//   CO_TRY(std::move(done));
//   auto committed = co_await tx.commit();
//   CO_TRY(std::move(committed));
//   // Leaving without commit (an error return, or the request being cancelled)
//   // rolls everything back before the connection is reused. Work that must
//   // follow a commit whatever the request does (in-memory registration,
//   // handing a run to its task) goes with the commit into util::must_finish.
//
//   auto epoch_r = co_await storage.set_meta_if_missing("event_epoch", util::new_id("ep"));
//   std::optional<std::string> v = ...co_await storage.meta("mcp.hosts.v1")...;
//
// A job may return SqlResult<T> or Result<T>; both come back as Result<T>,
// database failures converted by the one database rule. Never hold a write
// transaction across a network call, a child process or a model call.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/pool.hpp"
#include "tarn-engine/src/storage/sqlite.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {

// Wakes the event readers. Called on a blocking-pool thread the moment a
// commit that appended events has succeeded, by the job that committed: the
// wake-up then cannot be lost when the caller stops waiting for that job.
using EventsCommitted = std::function<void()>;

namespace detail {
template <class R>
struct ResultOf;
template <class T>
struct ResultOf<SqlResult<T>> {
  using type = T;
};
template <class T>
struct ResultOf<Result<T>> {
  using type = T;
};
template <class R>
using result_value_t = typename ResultOf<std::remove_cvref_t<R>>::type;

template <class T, class E>
Result<T> to_result(std::expected<T, E>&& r) {
  if (r) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  }
  return std::unexpected(error::EngineError(std::move(r).error()));
}

struct TxState {
  std::mutex mu;
  PooledConnection conn;
  bool open = false;   // BEGIN ran and neither COMMIT nor ROLLBACK has
  bool ended = false;  // the connection went back; no statement may run
  EventsCommitted events_committed;
};

// Ends a transaction that was not committed: ROLLBACK, then the connection goes
// back. Runs on the blocking pool after any statement still running on it.
void roll_back_later(std::shared_ptr<TxState> state);
Result<void> commit_now(TxState& state);

// The non-template cores of with_connection and Transaction::run: a job that
// takes the connection and keeps its own result. One copy of the pool and
// Asio machinery serves every call site.
using ConnectionJob = std::move_only_function<void(Connection&)>;
boost::asio::awaitable<Result<void>> run_with_connection(std::shared_ptr<Pool> pool, ConnectionJob job,
                                                         EventsCommitted events_committed);
boost::asio::awaitable<Result<void>> run_in_transaction(std::shared_ptr<TxState> state, ConnectionJob job);

template <class F, class... Args>
using job_value_t = result_value_t<std::invoke_result_t<F&, Connection&, std::decay_t<Args>&...>>;

// The job for one statement closure: fn's result, converted, lands in a slot
// the caller reads once resumed; the job owns fn's inputs.
template <class T, class F, class... Args>
ConnectionJob connection_job(std::shared_ptr<std::optional<Result<T>>> slot, F fn, Args&&... args) {
  runtime::detail::check_job<F, Args...>();
  return [fn = std::move(fn), slot = std::move(slot), ... args = std::forward<Args>(args)](
             Connection& conn) mutable { slot->emplace(to_result(fn(conn, args...))); };
}

template <class T>
boost::asio::awaitable<Result<T>> take_result(boost::asio::awaitable<Result<void>> ran,
                                              std::shared_ptr<std::optional<Result<T>>> slot) {
  auto r = co_await std::move(ran);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::move(**slot);
}

template <class F, class... Args>
auto with_connection_waking(std::shared_ptr<Pool> pool, EventsCommitted events_committed, F fn,
                            Args&&... args) -> boost::asio::awaitable<Result<job_value_t<F, Args...>>> {
  using T = job_value_t<F, Args...>;
  auto slot = std::make_shared<std::optional<Result<T>>>();
  auto job = connection_job<T>(slot, std::move(fn), std::forward<Args>(args)...);
  return take_result<T>(run_with_connection(std::move(pool), std::move(job), std::move(events_committed)),
                        std::move(slot));
}
// The job of Storage::write: fn between BEGIN IMMEDIATE and COMMIT. A failure
// leaves the transaction open, and the connection rolls it back before it
// goes back to the pool.
template <class F, class... A>
auto in_write_tx(Connection& c, F& fn, A&... args) -> std::invoke_result_t<F&, Connection&, A&...> {
  if (auto begun = c.exec_script("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(error::EngineError(std::move(begun).error()));
  auto out = fn(c, args...);
  if (!out) return out;
  if (auto committed = c.exec_script("COMMIT"); !committed)
    return std::unexpected(error::EngineError(std::move(committed).error()));
  return out;
}
}  // namespace detail

// A transaction on one pooled connection, already begun. Statements run in
// order through run(); commit() makes them durable at once; destroying it
// without a successful commit rolls it back.
class Transaction {
 public:
  Transaction() = default;
  explicit Transaction(std::shared_ptr<detail::TxState> state) : state_(std::move(state)) {}
  Transaction(Transaction&& o) noexcept = default;
  Transaction& operator=(Transaction&& o) noexcept {
    if (this != &o) {
      end();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Transaction() { end(); }

  // Runs fn(connection, args...) in this transaction on the blocking pool;
  // fn is a captureless lambda or a function taking `Connection&, Args&...`,
  // and the job keeps its own copies of args.
  template <class F, class... Args>
  auto run(F fn, Args&&... args) -> boost::asio::awaitable<Result<detail::job_value_t<F, Args...>>> {
    using T = detail::job_value_t<F, Args...>;
    auto slot = std::make_shared<std::optional<Result<T>>>();
    auto job = detail::connection_job<T>(slot, std::move(fn), std::forward<Args>(args)...);
    return detail::take_result<T>(detail::run_in_transaction(state_, std::move(job)), std::move(slot));
  }

  boost::asio::awaitable<Result<void>> commit();

 private:
  void end() {
    if (state_) detail::roll_back_later(std::move(state_));
  }
  std::shared_ptr<detail::TxState> state_;
};

using WriteTx = Transaction;

// Takes a pooled connection and begins a transaction with `begin_sql`
// ("BEGIN IMMEDIATE" for writes, "BEGIN" for multi-query reads and migrations).
boost::asio::awaitable<Result<Transaction>> begin_transaction(std::shared_ptr<Pool> pool,
                                                              std::string begin_sql,
                                                              EventsCommitted events_committed = {});

// Runs fn(connection, args...) on one pooled connection on the blocking pool;
// fn and args as for Transaction::run. A transaction that fn leaves open is
// rolled back before the connection goes back.
template <class F, class... Args>
auto with_connection(std::shared_ptr<Pool> pool, F fn, Args&&... args) {
  return detail::with_connection_waking(std::move(pool), {}, std::move(fn), std::forward<Args>(args)...);
}

class Storage {
 public:
  // The storage steps of engine open: create the directory, lock tarn.lock,
  // open the pool, migrate (pre-upgrade copy first), open the blob store.
  // Failures carry the exact texts of engine open.
  static boost::asio::awaitable<Result<std::shared_ptr<Storage>>> open(std::filesystem::path data_dir);

  Storage(std::filesystem::path data_dir, std::shared_ptr<Pool> pool, blobs::BlobStore blobs, int lock_fd);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  // Closes the pool's connections, then releases the lock.
  ~Storage();

  // Set once by engine open, before any work that appends events.
  void on_events_committed(EventsCommitted wake) { events_committed_ = std::move(wake); }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }
  const blobs::BlobStore& blobs() const { return blobs_; }

  boost::asio::awaitable<Result<WriteTx>> write_tx() const;
  // A transaction begun with a plain BEGIN: it takes the write lock only at its first write.
  boost::asio::awaitable<Result<Transaction>> transaction() const;

  // Also for standalone writes (an event appended outside a transaction).
  // fn and args as for Transaction::run. Events that fn appends as
  // standalone statements are committed already: the job wakes the readers.
  template <class F, class... Args>
  auto read(F fn, Args&&... args) const {
    return detail::with_connection_waking(pool_, events_committed_, std::move(fn),
                                          std::forward<Args>(args)...);
  }

  // One write transaction in one pool job: fn(connection, args...) between
  // BEGIN IMMEDIATE and COMMIT, fn and args as for read, fn returning a
  // Result. For a caller that has all it writes at hand: a WriteTx waits for
  // the pool at each of its steps. A failure of fn rolls everything back.
  template <class F, class... Args>
  auto write(F fn, Args&&... args) const {
    return read(&detail::in_write_tx<F, std::decay_t<Args>...>, std::move(fn), std::forward<Args>(args)...);
  }

  boost::asio::awaitable<Result<std::optional<std::string>>> meta(std::string key) const;
  // One upsert of the row, outside any write transaction and without an event.
  boost::asio::awaitable<Result<void>> set_meta(std::string key, std::string value) const;
  // The value stored after the call: `value` when the key was new, else the stored one.
  boost::asio::awaitable<Result<std::string>> set_meta_if_missing(std::string key, std::string value) const;

  // Opens the receipt of one model call (outcome STARTED) and, for a task with
  // a spend budget, reserves `maximum_micros` against it, in one write
  // transaction: a refused call leaves neither receipt nor reservation.
  // Defined in provider/model_calls.cpp, with the statements it runs.
  boost::asio::awaitable<Result<void>> start_model_call(std::string task_id, std::string call_id,
                                                        std::uint32_t turn, std::string model_requested,
                                                        std::optional<std::int64_t> maximum_micros) const;

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<Pool> pool_;
  blobs::BlobStore blobs_;
  int lock_fd_ = -1;
  EventsCommitted events_committed_;
};

}  // namespace tarn_engine::storage
