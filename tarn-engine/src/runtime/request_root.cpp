/*
 * Keeps a per-thread list of registered request scopes and finds a coroutine chain's own by
 * comparing cancellation slots, so callers need not pass a scope down. The marking functions
 * change the scope found, while the stop checks read only the chain's cancellation state and so
 * also work without a scope.
 */
#include "tarn-engine/src/runtime/request_root.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

namespace tarn_engine::runtime {

namespace {
// Per thread: each io_context thread (one in the program, more in tests)
// has its own requests.
thread_local std::vector<RequestScope*> request_scopes;
}  // namespace

RequestRoot::RequestRoot(const boost::asio::cancellation_state& state) : scope_{state.slot()} {
  request_scopes.push_back(&scope_);
}

// The list holds this member's address, so destruction must happen on the constructing thread,
// whose list erase searches.
RequestRoot::~RequestRoot() { std::erase(request_scopes, &scope_); }

RequestScope* request_scope_of(const boost::asio::cancellation_slot& slot) {
  // Unconnected slots compare equal, so without this check one could match a scope registered with
  // an empty slot.
  if (!slot.is_connected()) return nullptr;
  for (RequestScope* s : request_scopes)
    if (s->slot == slot) return s;
  return nullptr;
}

RequestScope* counting_scope_of(const boost::asio::cancellation_slot& slot) {
  RequestScope* s = request_scope_of(slot);
  return s && s->bookkeeping == 0 ? s : nullptr;
}

boost::asio::awaitable<void> kept() {
  const auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (RequestScope* s = counting_scope_of(cs.slot())) {
    s->kept = true;
    // From here the request's local steps run to their end; its outside
    // waits still stop (stop_point).
    co_await boost::asio::this_coro::throw_if_cancelled(false);
  }
}

boost::asio::awaitable<void> stop_point() {
  const auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<bool> stop_asked() {
  const auto cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

// A count lets holders nest: with two alive, releasing one leaves 1, and writes still do not
// count. The scope must outlive this object.
Bookkeeping::Bookkeeping(const boost::asio::cancellation_state& state)
    : scope_(request_scope_of(state.slot())) {
  if (scope_) ++scope_->bookkeeping;
}

Bookkeeping::~Bookkeeping() {
  if (scope_) --scope_->bookkeeping;
}

}  // namespace tarn_engine::runtime
