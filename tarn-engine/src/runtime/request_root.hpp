// Request scopes: the coroutine chain that serves one client request, as the
// session registers it, with the one record its answer follows.
//
// The rule a client relies on: CANCELLED means nothing the request did is
// kept; an answer after a cancel is what was kept; a cancel always stops the
// waiting. So the stop and the answer are decided apart:
// - Until something is kept, a cancel unwinds the request where it waits, as
//   any Asio wait, and its database jobs give up their lock waits and
//   commits.
// - Once something is kept (a commit, a file renamed into place, a ref
//   changed, a backup written), the rest of its local steps run to their end
//   (co_await no longer throws for the cancel, and its pool jobs are neither
//   dropped nor stopped), while every outside wait still stops: one pending
//   when the cancel comes gets it from Asio, one begun later meets a
//   stop_point. The operation then answers with what it kept.
// Engine thread only.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace tarn_engine::runtime {

struct RequestScope {
  boost::asio::cancellation_slot slot;
  // Something the request did is durable: its answer must say what.
  bool kept = false;
  // While above zero its writes count for nothing: bookkeeping that the
  // operation settles itself when stopped (a ledger row, a command's row).
  int bookkeeping = 0;
};

// Held by the session for the life of a request's task, with that task's
// own cancellation state.
class RequestRoot {
 public:
  explicit RequestRoot(const boost::asio::cancellation_state& state);
  RequestRoot(const RequestRoot&) = delete;
  RequestRoot& operator=(const RequestRoot&) = delete;
  ~RequestRoot();
  RequestScope& scope() { return scope_; }

 private:
  RequestScope scope_;
};

// The request scope whose chain's cancellation slot is `slot`, or null (a
// run, a worker, a branch of a parallel group).
RequestScope* request_scope_of(const boost::asio::cancellation_slot& slot);
// The scope of `slot` when what its chain keeps now counts for its answer.
RequestScope* counting_scope_of(const boost::asio::cancellation_slot& slot);

// Marks the calling chain's request as having kept an effect that no
// database job shows (a ref that git changed, steps that must not be split
// once begun): from here it answers with what it did.
boost::asio::awaitable<void> kept();

// Where an outside wait (a child process, a Docker or HTTP call, a server)
// begins: throws operation_aborted when a cancel has reached the chain. A
// chain that has kept something no longer throws at each co_await, so a wait
// begun after its cancel would otherwise run to its own time limit.
boost::asio::awaitable<void> stop_point();

// Whether a cancel has reached the calling chain.
boost::asio::awaitable<bool> stop_asked();

// Awaits an outside wait that a cancel may stop: nothing when it ended by
// throwing after a cancel reached the chain (however the wait reports it:
// operation_aborted, or several at once from a parallel group), so that the
// caller can say what it kept. Other exceptions go on.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> wait) {
  std::exception_ptr thrown;
  try {
    co_return co_await std::move(wait);
  } catch (...) {
    thrown = std::current_exception();
  }
  auto asking = stop_asked();
  if (co_await std::move(asking)) co_return std::nullopt;
  std::rethrow_exception(thrown);
}

// Awaited (`co_await runtime::operation_returned();`) where an operation has
// returned: what is left is making its answer, local work that the cancel
// no longer cuts. A token, not a coroutine, so that awaiting it in a
// cancelled chain does not throw.
inline auto operation_returned() { return boost::asio::this_coro::throw_if_cancelled(false); }

// While held, the writes of the request whose state is given count for
// nothing: bookkeeping before a wait the request must still be able to stop.
class Bookkeeping {
 public:
  explicit Bookkeeping(const boost::asio::cancellation_state& state);
  Bookkeeping(const Bookkeeping&) = delete;
  Bookkeeping& operator=(const Bookkeeping&) = delete;
  ~Bookkeeping();

 private:
  RequestScope* scope_;
};

}  // namespace tarn_engine::runtime
