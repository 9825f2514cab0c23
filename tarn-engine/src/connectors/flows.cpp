/*
 * Keeps the table of sign-in flows behind one mutex and moves a flow from pending to one final
 * state. Starting a flow prunes old entries, cancels the key's pending ones and then inserts the
 * new one; the task doing the sign-in settles it through end_flow, and a poller reads it through
 * flow_info. Settling, replacing and cancelling each check for pending under the lock, so the
 * first to arrive decides the state and later ones change nothing.
 */
#include "tarn-engine/src/connectors/flows.hpp"

#include <vector>

#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::connectors {

using error::EngineError;
using tarn_domain::api::ConnectorFlowInfo;
using tarn_domain::api::ConnectorFlowState;
using tarn_domain::protocol::ErrorCode;

namespace {

// Tokens are cancelled once the lock is released: a cancellation wakes its
// waiters at once, and one of them may come back to the map.
void cancel_each(const std::vector<CancellationToken>& tokens) {
  for (const auto& t : tokens) t.cancel();
}

}  // namespace

std::pair<std::string, CancellationToken> FlowMap::new_flow(std::string key,
                                                            std::optional<std::string> authorization_url,
                                                            FlowClock::time_point now) {
  // Both calls lock mu_ themselves and std::mutex is not recursive, so they have to finish before
  // the lock below is taken.
  prune_flows(now);
  cancel_flows_of(key, now);
  std::string id = util::new_id("flow");
  CancellationToken token;
  std::lock_guard lock(mu_);
  flows_.insert_or_assign(
      id, Flow{.key = std::move(key), .authorization_url = std::move(authorization_url), .cancel = token});
  return {std::move(id), std::move(token)};
}

Result<ConnectorFlowInfo> FlowMap::flow_info(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto it = flows_.find(id);
  if (it == flows_.end()) return std::unexpected(EngineError::not_found("no such sign-in flow"));
  const Flow& f = it->second;
  // The URL is handed out only while the flow is pending, so a poller is not sent to a page whose
  // sign-in has already ended.
  return ConnectorFlowInfo{
      .flow_id = it->first,
      .key = f.key,
      .state = f.state,
      .authorization_url = f.state == ConnectorFlowState::pending ? f.authorization_url : std::nullopt,
      .message = f.message};
}

void FlowMap::end_flow(std::string_view id, const Result<void>& outcome, FlowClock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = flows_.find(id);
  // A late result is dropped: when cancel() has settled the flow and its task then reports a
  // cancellation, the message stays "sign-in was canceled".
  if (it == flows_.end() || it->second.state != ConnectorFlowState::pending) return;
  Flow& f = it->second;
  if (outcome) {
    f.state = ConnectorFlowState::connected;
  } else {
    f.state = outcome.error().code == ErrorCode::Cancelled ? ConnectorFlowState::canceled
                                                           : ConnectorFlowState::failed;
    f.message = outcome.error().message;
  }
  f.ended_at = now;
}

void FlowMap::prune_flows(FlowClock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(flows_, [now](const auto& entry) {
    const auto& ended = entry.second.ended_at;
    // A flow without an end time is kept however old it is. One that ended at second 100 is still
    // there at 699 and goes at 700.
    return ended && now - *ended >= FLOW_KEPT;
  });
}

std::optional<std::string> FlowMap::pending_flow(std::string_view key) const {
  std::lock_guard lock(mu_);
  // The map is ordered by id, so with several pending flows of one key the smallest id is
  // returned.
  for (const auto& [id, f] : flows_)
    if (f.key == key && f.state == ConnectorFlowState::pending) return id;
  return std::nullopt;
}

void FlowMap::cancel_flows_of(std::string_view key, FlowClock::time_point now) {
  std::vector<CancellationToken> tokens;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, f] : flows_) {
      if (f.key != key || f.state != ConnectorFlowState::pending) continue;
      f.state = ConnectorFlowState::canceled;
      f.message = std::string(REPLACED_MESSAGE);
      f.ended_at = now;
      tokens.push_back(f.cancel);
    }
  }
  cancel_each(tokens);
}

Result<void> FlowMap::cancel(std::string_view id, FlowClock::time_point now) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(mu_);
    const auto it = flows_.find(id);
    if (it == flows_.end()) return std::unexpected(EngineError::not_found("no such sign-in flow"));
    Flow& f = it->second;
    if (f.state == ConnectorFlowState::pending) {
      f.state = ConnectorFlowState::canceled;
      f.message = std::string(CANCELED_MESSAGE);
      f.ended_at = now;
      token = f.cancel;
    }
  }
  if (token) token->cancel();
  return ok();
}

void FlowMap::cancel_all() {
  std::vector<CancellationToken> tokens;
  {
    std::lock_guard lock(mu_);
    // Tokens of flows that have already ended are collected too; the state is not looked at.
    for (const auto& [id, f] : flows_) tokens.push_back(f.cancel);
  }
  cancel_each(tokens);
}

}  // namespace tarn_engine::connectors
