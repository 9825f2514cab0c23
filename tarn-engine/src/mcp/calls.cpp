// Tool calls: approval read, live listing and check, then the ledger row
// before the one "tools/call", finished once with its outcome. A call is
// never sent again: no answer is an unknown outcome.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/internal.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/mcp/session.hpp"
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

std::string_view status_text(McpCallStatus s) {
  switch (s) {
    case McpCallStatus::SUCCEEDED:
      return "SUCCEEDED";
    case McpCallStatus::FAILED:
      return "FAILED";
    case McpCallStatus::UNKNOWN_OUTCOME:
      return "UNKNOWN_OUTCOME";
  }
  return "FAILED";
}

Result<void> finish_row(Connection& c, const McpCallInfo& info, std::int64_t now) {
  TRY(
      c.execute("UPDATE mcp_calls SET status = ?, output = ?, output_truncated = ?, note = ?, ended_at_ms = "
                "? WHERE id = ?",
                std::string(status_text(info.status)), info.output, info.output_truncated ? 1 : 0, info.note,
                now, info.call_id));
  return ok();
}

// An abandoned call's row, finished once it is known nothing else will.
Result<void> abandon_row(Connection& c, const std::string& id, std::int64_t now) {
  TRY(c.execute(
      "UPDATE mcp_calls SET status = 'UNKNOWN_OUTCOME', output = '', output_truncated = 0, note = ?, "
      "ended_at_ms = ? WHERE id = ? AND status = 'RUNNING'",
      std::string(ABANDONED_NOTE), now, id));
  return ok();
}

asio::awaitable<void> abandon(std::weak_ptr<Engine> weak, std::string id) {
  auto engine = weak.lock();
  if (!engine) co_return;
  (void)co_await engine->storage().read(&abandon_row, std::move(id), util::now_ms());
}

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
  auto insert = [](Connection& c, const McpCallInfo& info, const std::string& task_id, std::string digest,
                   std::int64_t now) -> Result<void> {
    TRY(c.execute(
        "INSERT INTO mcp_calls (id, task_id, server, tool, arguments_digest, status, started_at_ms) "
        "VALUES (?, ?, ?, ?, ?, 'RUNNING', ?)",
        info.call_id, task_id, info.server, info.tool, digest, now));
    return ok();
  };
  std::string digest = util::digest_hex(compact_text(arguments));
  auto inserting = engine_.storage().read(insert, info, task_id, std::move(digest), util::now_ms());
  auto inserted = co_await std::move(inserting);
  CO_TRY(std::move(inserted));
  // A row nothing finishes (the caller cancelled, the task torn down) is
  // finished as abandoned once this frame unwinds.
  struct Abandon {
    Engine& engine;
    std::string id;
    bool finished = false;
    ~Abandon() {
      if (!finished) asio::co_spawn(engine.executor(), abandon(engine.weak_from_this(), id), asio::detached);
    }
  } guard{engine_, info.call_id};

  // 8-9. The one call.
  const auto timeout = call_timeout();
  auto answer =
      co_await session->client->call_tool(tool, std::move(arguments), client::Clock::now() + timeout);

  // 10-11. The outcome.
  if (answer) {
    const auto flag = answer->find("isError");
    const bool failed = flag != answer->end() && flag->is_boolean() && flag->get<bool>();
    auto clipped = clip(redact(result_text(*answer)), OUTPUT_LIMIT);
    info.status = failed ? McpCallStatus::FAILED : McpCallStatus::SUCCEEDED;
    info.output = std::move(clipped.text);
    info.output_truncated = clipped.truncated;
    if (failed) info.note = "the tool reported an error";
  } else {
    co_await mcp_drop_session(key);
    if (answer.error().kind == client::Error::Kind::Timeout) {
      info.status = McpCallStatus::UNKNOWN_OUTCOME;
      info.note =
          fmt::format("no answer within {} s; the tool may have acted. Not retried.", seconds_text(timeout));
    } else {
      info.status = McpCallStatus::FAILED;
      info.note = fmt::format("the server broke the protocol: {}", answer.error().text);
    }
  }

  // 12-13.
  auto finished = co_await engine_.storage().read(&finish_row, info, util::now_ms());
  CO_TRY(std::move(finished));
  guard.finished = true;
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
