// The sign-in flow map: one pending flow per key, the first settlement wins,
// finished flows are kept 600 s, and shutdown cancels every token while the
// tasks settle their flows.
#include "tarn-engine/src/connectors/flows.hpp"

#include <gtest/gtest.h>

namespace flows_test {
namespace {

using namespace std::chrono_literals;
using tarn_domain::api::ConnectorFlowState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::Result;
using tarn_engine::connectors::FlowClock;
using tarn_engine::connectors::FlowMap;
using tarn_engine::error::EngineError;

// A fixed start time. The map takes the current time as an argument, so these tests step through
// hours without sleeping.
const FlowClock::time_point T0{};

// Makes a failed outcome for end_flow; an empty Result<void>, written {} in the calls, is success.
Result<void> failed(ErrorCode code, std::string message) {
  return std::unexpected(EngineError(code, RetryClass::NEVER, std::move(message)));
}

TEST(ConnectorFlows, ANewFlowReplacesThePendingOneOfItsKey) {
  FlowMap flows;
  auto [first, first_token] = flows.new_flow("notion", "https://auth.example.com/a", T0);
  EXPECT_TRUE(first.starts_with("flow_"));
  // "flow_" is 5 characters, which leaves 16 for the part that tells flows apart.
  EXPECT_EQ(first.size(), 21u);
  auto [other, other_token] = flows.new_flow("linear", std::nullopt, T0);
  EXPECT_EQ(flows.pending_flow("notion"), first);

  auto [second, second_token] = flows.new_flow("notion", std::nullopt, T0 + 1s);
  EXPECT_NE(second, first);
  // The old flow is settled by new_flow itself, without waiting for its task. Its token is
  // cancelled so that the task stops, while the flow of another key is untouched.
  EXPECT_TRUE(first_token.is_cancelled());
  EXPECT_FALSE(second_token.is_cancelled());
  EXPECT_FALSE(other_token.is_cancelled());
  auto replaced = flows.flow_info(first);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->state, ConnectorFlowState::canceled);
  EXPECT_EQ(replaced->message, "replaced by a newer sign-in");
  EXPECT_EQ(replaced->authorization_url, std::nullopt);
  EXPECT_EQ(flows.pending_flow("notion"), second);

  // The replaced flow's task finishing later changes nothing.
  flows.end_flow(first, {}, T0 + 2s);
  EXPECT_EQ(flows.flow_info(first)->state, ConnectorFlowState::canceled);
  EXPECT_EQ(flows.pending_flow("linear"), other);
}

TEST(ConnectorFlows, TheFirstSettlementWins) {
  struct Case {
    Result<void> outcome;
    ConnectorFlowState state;
    std::optional<std::string> message;
  };
  // The error code picks the state: Cancelled gives canceled, the other codes here give failed,
  // and the message is carried over unchanged.
  const Case cases[] = {
      {{}, ConnectorFlowState::connected, std::nullopt},
      {failed(ErrorCode::Cancelled, "sign-in was canceled"), ConnectorFlowState::canceled,
       "sign-in was canceled"},
      {failed(ErrorCode::Timeout, "sign-in timed out"), ConnectorFlowState::failed, "sign-in timed out"},
      {failed(ErrorCode::ProviderFailed, "no"), ConnectorFlowState::failed, "no"},
  };
  for (const auto& c : cases) {
    FlowMap flows;
    auto [id, token] = flows.new_flow("notion", "https://auth.example.com/a", T0);
    EXPECT_EQ(flows.flow_info(id)->authorization_url, "https://auth.example.com/a");
    flows.end_flow(id, c.outcome, T0 + 1s);
    // The second outcome has a message of its own, so it would show in the checks below even where
    // the state is failed both times.
    flows.end_flow(id, failed(ErrorCode::ProviderFailed, "later"), T0 + 2s);
    const auto info = flows.flow_info(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, c.state);
    EXPECT_EQ(info->message, c.message);
    // The address is shown only while the flow is pending.
    EXPECT_EQ(info->authorization_url, std::nullopt);
    EXPECT_EQ(flows.pending_flow("notion"), std::nullopt);
  }
  FlowMap flows;
  // The id has the right prefix and length, so it is refused because it is not in the map and not
  // because of its form.
  flows.end_flow("flow_0000000000000000", {}, T0);  // unknown: nothing
  const auto missing = flows.flow_info("flow_0000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "no such sign-in flow");
}

TEST(ConnectorFlows, FinishedFlowsAreKeptSixHundredSeconds) {
  FlowMap flows;
  auto [ended, t1] = flows.new_flow("notion", std::nullopt, T0);
  auto [pending, t2] = flows.new_flow("linear", std::nullopt, T0);
  flows.end_flow(ended, failed(ErrorCode::ProviderFailed, "no"), T0 + 10s);
  // Age counts from the end of the flow, not its start. It ended at 10 s, so at 609 s it is 599 s
  // old and stays; at 610 s it reaches 600 s and goes.
  flows.prune_flows(T0 + 609s);
  EXPECT_TRUE(flows.flow_info(ended));
  flows.prune_flows(T0 + 610s);
  EXPECT_FALSE(flows.flow_info(ended));
  // A pending flow is never pruned.
  flows.prune_flows(T0 + 100'000s);
  EXPECT_EQ(flows.pending_flow("linear"), pending);
  // Making a flow prunes too.
  auto [old, t3] = flows.new_flow("box", std::nullopt, T0 + 100'000s);
  flows.end_flow(old, {}, T0 + 100'000s);
  // Exactly 600 s after the "box" flow ended. No prune_flows call follows, so only new_flow can
  // have removed it.
  flows.new_flow("zoom", std::nullopt, T0 + 100'600s);
  EXPECT_FALSE(flows.flow_info(old));
}

TEST(ConnectorFlows, CancellingAllLeavesTheStatesToTheTasks) {
  FlowMap flows;
  auto [a, ta] = flows.new_flow("notion", std::nullopt, T0);
  auto [b, tb] = flows.new_flow("linear", std::nullopt, T0);
  flows.end_flow(b, {}, T0);
  // Every token is cancelled, even that of the finished flow b, but no state changes. Flow a stays
  // pending until its task reports through end_flow, which is why the map must still accept that
  // call after cancel_all.
  flows.cancel_all();
  EXPECT_TRUE(ta.is_cancelled());
  EXPECT_TRUE(tb.is_cancelled());
  EXPECT_EQ(flows.flow_info(a)->state, ConnectorFlowState::pending);
  EXPECT_EQ(flows.flow_info(b)->state, ConnectorFlowState::connected);
  flows.end_flow(a, failed(ErrorCode::Cancelled, "sign-in was canceled"), T0 + 1s);
  EXPECT_EQ(flows.flow_info(a)->state, ConnectorFlowState::canceled);

  // Cancelling a key's flows leaves its finished ones as they are.
  auto [c, tc] = flows.new_flow("box", std::nullopt, T0);
  flows.end_flow(c, failed(ErrorCode::ProviderFailed, "no"), T0);
  // Only pending flows may be settled here; otherwise the failure and its message "no" would be
  // overwritten by a cancellation.
  flows.cancel_flows_of("box", T0);
  EXPECT_EQ(flows.flow_info(c)->state, ConnectorFlowState::failed);
  EXPECT_EQ(flows.flow_info(c)->message, "no");
}

}  // namespace
}  // namespace flows_test
