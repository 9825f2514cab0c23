// Request roots: the coroutine chain that serves one client request, as the
// session registers it. A request answers CANCELLED only when nothing it
// changed is kept; so once a write of its own is durable (or a step that
// must finish has run), the rest of its chain runs to its end and the
// request answers with what it did. The pool and the shields read this
// registry to know when a chain is such a root. Engine thread only.
#pragma once
#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <memory>

namespace tarn_engine::runtime {

struct RootEntry {
  boost::asio::cancellation_slot slot;
  // Writes made while this is above zero are bookkeeping that the operation
  // settles itself when cancelled (a ledger row): they decide nothing.
  int not_deciding = 0;
  // Whether a job of the chain has kept a write; for steps a request runs
  // in a chain of their own (util::shielded), whether the request asked
  // them to stop before that, and the stop flag of their job running now.
  bool kept = false;
  bool stop = false;
  std::shared_ptr<std::atomic<bool>> running_stop;
};

// Marks the chain whose state is given as having kept what it must answer
// for, as a kept write would: for an effect no database job shows (files
// being put back), which no cancel may then cut short.
void mark_kept(const boost::asio::cancellation_state& state);

// Asks the steps of `entry` to stop: their lock waits give up and their
// commits are refused, until one of their jobs has kept a write.
void request_stop(RootEntry& entry);

// Held by the session for the life of a request's task, with that task's
// own cancellation state.
class RequestRoot {
 public:
  explicit RequestRoot(const boost::asio::cancellation_state& state);
  RequestRoot(const RequestRoot&) = delete;
  RequestRoot& operator=(const RequestRoot&) = delete;
  ~RequestRoot();
  RootEntry& entry() { return entry_; }

 private:
  RootEntry entry_;
};

// The request root whose chain's cancellation slot is `slot`, or null.
RootEntry* request_root_of(const boost::asio::cancellation_slot& slot);
// Whether a kept write of that chain decides its request now.
bool decides_request(const boost::asio::cancellation_slot& slot);

// While held, the writes of the request root whose state is given decide
// nothing: for bookkeeping before a wait the request must still be able to
// stop (the row is settled by the operation when it is cancelled).
class NotDeciding {
 public:
  explicit NotDeciding(const boost::asio::cancellation_state& state);
  NotDeciding(const NotDeciding&) = delete;
  NotDeciding& operator=(const NotDeciding&) = delete;
  ~NotDeciding();

 private:
  RootEntry* entry_;
};

}  // namespace tarn_engine::runtime
