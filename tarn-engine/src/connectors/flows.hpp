// The sign-in flows in progress or recently finished, by flow id: a request
// that starts a sign-in answers with a new flow at once, the task that
// finishes the work settles it, and the desktop polls or cancels it. Never
// persisted. One plain mutex, held for one short operation and never across
// a wait. The clock is passed in so the 600 s of keeping a finished flow can
// be shown without waiting for it.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/api/connectors.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::connectors {

using FlowClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds FLOW_KEPT{600};
inline constexpr std::string_view REPLACED_MESSAGE = "replaced by a newer sign-in";
inline constexpr std::string_view CANCELED_MESSAGE = "sign-in was canceled";

struct Flow {
  std::string key;  // connector key, or "host--" and a configured server's name
  tarn_domain::api::ConnectorFlowState state = tarn_domain::api::ConnectorFlowState::pending;
  std::optional<std::string> authorization_url;
  std::optional<std::string> message;
  std::optional<FlowClock::time_point> ended_at;  // set once it leaves pending
  CancellationToken cancel;
};

class FlowMap {
 public:
  // A pending flow for the key, after pruning and cancelling the key's
  // pending ones: its id and the token its task watches.
  std::pair<std::string, CancellationToken> new_flow(std::string key,
                                                     std::optional<std::string> authorization_url,
                                                     FlowClock::time_point now);
  // NOT_FOUND "no such sign-in flow" for an unknown id.
  Result<tarn_domain::api::ConnectorFlowInfo> flow_info(std::string_view id) const;
  // The first settlement of a pending flow wins: success connected, an error
  // with CANCELLED canceled, any other failed (both with its message).
  void end_flow(std::string_view id, const Result<void>& outcome, FlowClock::time_point now);
  // Drops flows that ended FLOW_KEPT or more before `now`.
  void prune_flows(FlowClock::time_point now);
  std::optional<std::string> pending_flow(std::string_view key) const;
  // Every pending flow of the key: canceled, "replaced by a newer sign-in".
  void cancel_flows_of(std::string_view key, FlowClock::time_point now);
  // The flow canceled with "sign-in was canceled" and its token fired while
  // still pending (an ended flow stays as it is); NOT_FOUND for an unknown id.
  Result<void> cancel(std::string_view id, FlowClock::time_point now);
  // Every token cancelled; the states are left to the tasks that settle them.
  void cancel_all();

 private:
  mutable std::mutex mu_;
  std::map<std::string, Flow, std::less<>> flows_;
};

}  // namespace tarn_engine::connectors
