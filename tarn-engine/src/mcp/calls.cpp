// Tool calls: approval read, live listing and check, then the ledger row
// before the one "tools/call", finished once with its outcome. A call is
// never sent again: no answer is an unknown outcome.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/internal.hpp"
#include "tarn-engine/src/mcp/ledger.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/mcp/session.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/shield.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::mcp {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using storage::Connection;
using tarn_domain::api::McpCallInfo;
using tarn_domain::api::McpCallRequest;
using tarn_domain::api::McpCallStatus;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

struct Approval {
  std::string schema_digest;
  std::optional<std::string> approved_digest;
};
TARN_ROW(Approval, schema_digest, approved_digest);

}  // namespace

asio::awaitable<Result<McpCallInfo>> Mcp::mcp_call(McpCallRequest request) {
  const std::string& task_id = request.task_id;
  const std::string& server = request.server;
  const std::string& tool = request.tool;
  json& arguments = request.arguments;
  // 1.
  if (!arguments.is_object())
    co_return std::unexpected(EngineError::invalid("arguments must be a JSON object"));

  // 2. The stored approval.
  auto approval_read = [](Connection& c, const std::string& server, const std::string& tool) {
    return c.row<Approval>(
        "SELECT schema_digest, approved_digest FROM mcp_tools WHERE server = ? AND name = ?", server, tool);
  };
  auto approval_r = co_await engine_.storage().read(approval_read, server, tool);
  auto approval = CO_TRY(std::move(approval_r));
  auto refused = [&](std::string_view why) {
    return std::unexpected(EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION,
                                       fmt::format("{}/{} {}", server, tool, why)));
  };
  constexpr std::string_view CHANGED = "changed since it was approved; approve it again";
  if (!approval || !approval->approved_digest) co_return refused("is not approved");
  if (*approval->approved_digest != approval->schema_digest) co_return refused(CHANGED);
  const std::string approved = std::move(*approval->approved_digest);

  // What is written before the call (the listing, the ledger row) does not
  // settle the request: a cancel still stops the call, and the row is
  // settled as abandoned.
  const auto own_state = co_await asio::this_coro::cancellation_state;
  const runtime::Bookkeeping bookkeeping(own_state);

  // 3. The session.
  const std::string key = session_key(task_id, server);
  auto session_r = co_await mcp_session(task_id, server);
  auto session = CO_TRY(std::move(session_r));

  // 4-5. The live listing, recorded.
  auto listed = co_await session->client->list_tools(client::Clock::now() + LISTING_TIME_LIMIT);
  if (!listed) {
    co_await mcp_drop_session(key);
    co_return std::unexpected(
        unavailable(fmt::format("{}: listing tools failed: {}", server, listed.error().text)));
  }
  const auto live = live_digest(*listed, tool);
  auto recorded = co_await mcp_record_tools(server, std::move(*listed));
  CO_TRY(std::move(recorded));

  // 6. The live check.
  if (!live || *live != approved) co_return refused(CHANGED);

  // 7. The ledger row, before anything is sent.
  McpCallInfo info{.call_id = util::new_id("mcpcall"), .server = server, .tool = tool};
  std::string digest = util::digest_hex(compact_text(arguments));
  auto inserting = engine_.storage().read(&insert_call_row, info, task_id, std::move(digest), util::now_ms());
  auto inserted = co_await std::move(inserting);
  CO_TRY(std::move(inserted));
  // A row nothing finishes (the caller cancelled, the task torn down) is
  // finished as abandoned once this frame unwinds.
  AbandonGuard guard{engine_, info.call_id};

  // 8-9. The one call.
  const auto timeout = call_timeout();
  auto answer =
      co_await session->client->call_tool(tool, std::move(arguments), client::Clock::now() + timeout);

  // The call has ended: its outcome and its finish run to their end whatever
  // stops the caller now, so a row the server answered keeps what it said,
  // and the request answers with it.
  auto record = [&]() -> asio::awaitable<Result<bool>> {
    // 10-11. The outcome.
    auto settling = settle_call(info, std::move(answer), timeout);
    const bool broken = co_await std::move(settling);

    // 12-13.
    auto finished = co_await engine_.storage().read(&finish_call_row, info, util::now_ms());
    CO_TRY(std::move(finished));
    guard.finished = true;
    co_return broken;
  };
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto recording = util::run_to_end(record());
  auto outcome = co_await std::move(recording);
  // A broken session is dropped outside the finish: its removal may wait
  // behind another server's start, which a cancel may cut short; the
  // removal then goes on by itself, and the answer is the call's.
  if (CO_TRY(std::move(outcome))) {
    try {
      co_await mcp_drop_session(key);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      drop_later(engine_, key);
    }
  }
  co_return info;
}

asio::awaitable<Result<void>> Mcp::recover_calls() {
  auto settle = [](Connection& c, std::int64_t now) -> Result<void> {
    TRY(c.execute(
        "UPDATE mcp_calls SET status = 'UNKNOWN_OUTCOME', output = '', output_truncated = 0, note = ?, "
        "ended_at_ms = ? WHERE status = 'RUNNING'",
        std::string(ABANDONED_NOTE), now));
    return ok();
  };
  co_return co_await engine_.storage().read(settle, util::now_ms());
}

}  // namespace tarn_engine::mcp
