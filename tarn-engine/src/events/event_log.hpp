// The event log's reading side, "events.list", waiting on the engine's event
// notifier. Appending is Engine::emit, or events::push inside a transaction.
// Reached as engine.event_log().
#pragma once
#include <boost/asio/awaitable.hpp>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct EventsListRequest;
struct EventsListResponse;
}  // namespace tarn_domain::api

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::events {

class EventLog {
 public:
  explicit EventLog(Engine& engine) : engine_(engine) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  boost::asio::awaitable<Result<tarn_domain::api::EventsListResponse>> list_events(
      tarn_domain::api::EventsListRequest request, CancellationToken token);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::events
