// One tool call carried out as the turn loop does it, for tests that call the
// execution frame directly: the result event the frame holds for the loop is
// published once the call returns (the loop publishes it with the call's
// tool item, which these tests do not store).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"

namespace tarn_test {

inline boost::asio::awaitable<tarn_engine::Result<tarn_engine::agent::ToolOutcome>> execute_call(
    tarn_engine::Engine& engine, const tarn_engine::agent::RunCtx& ctx, tarn_engine::agent::Work& work,
    tarn_domain::api::AgentToolCallItem call) {
  auto done = co_await tarn_engine::agent::execute(engine, ctx, work, call);
  if (done && work.tool_result) {
    auto shown = co_await engine.emit(*std::exchange(work.tool_result, std::nullopt));
    if (!shown) co_return std::unexpected(std::move(shown.error()));
  }
  co_return done;
}

}  // namespace tarn_test
