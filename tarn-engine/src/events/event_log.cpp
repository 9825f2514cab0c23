// The engine's side of the event log (emit, notify_events) and the reading
// side (list_events).
#include "tarn-engine/src/events/event_log.hpp"

#include <utility>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"

namespace tarn_engine {

namespace asio = boost::asio;
using tarn_domain::api::Event;
using tarn_domain::api::EventsListRequest;
using tarn_domain::api::EventsListResponse;

asio::awaitable<Result<std::int64_t>> Engine::emit(Event event) {
  // Standalone statements on a pooled connection: each takes the write lock.
  // The job that appended wakes the readers, whether or not this caller
  // still waits for it.
  auto append = [](storage::Connection& c, const Event& event) { return events::push(c, event); };
  auto seq = co_await storage_->read(append, std::move(event));
  co_return seq;
}

void Engine::notify_events() { event_notifier_->notify(); }

asio::awaitable<Result<EventsListResponse>> events::EventLog::list_events(EventsListRequest request,
                                                                          CancellationToken token) {
  auto listing = list_waiting(engine_.storage(), engine_.event_epoch(), engine_.event_notifier(),
                              std::move(request), std::move(token));
  co_return co_await std::move(listing);
}

}  // namespace tarn_engine
