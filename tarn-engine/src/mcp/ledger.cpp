#include "tarn-engine/src/mcp/ledger.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/internal.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::mcp {

namespace asio = boost::asio;
using nlohmann::json;
using storage::Connection;
using tarn_domain::api::McpCallInfo;
using tarn_domain::api::McpCallStatus;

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

namespace {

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

Result<void> insert_call_row(Connection& c, const McpCallInfo& info, const std::string& task_id,
                             const std::string& arguments_digest, std::int64_t now) {
  TRY(
      c.execute("INSERT INTO mcp_calls (id, task_id, server, tool, arguments_digest, status, started_at_ms) "
                "VALUES (?, ?, ?, ?, ?, 'RUNNING', ?)",
                info.call_id, task_id, info.server, info.tool, arguments_digest, now));
  return ok();
}

Result<void> finish_call_row(Connection& c, const McpCallInfo& info, std::int64_t now) {
  TRY(
      c.execute("UPDATE mcp_calls SET status = ?, output = ?, output_truncated = ?, note = ?, ended_at_ms = "
                "? WHERE id = ?",
                std::string(status_text(info.status)), info.output, info.output_truncated ? 1 : 0, info.note,
                now, info.call_id));
  return ok();
}

void abandon_call_later(Engine& engine, std::string id) {
  asio::co_spawn(engine.executor(), abandon(engine.weak_from_this(), std::move(id)), asio::detached);
}

bool settle_call(McpCallInfo& info, const client::ClientResult<json>& answer,
                 std::chrono::milliseconds timeout) {
  if (answer) {
    const auto flag = answer->find("isError");
    const bool failed = flag != answer->end() && flag->is_boolean() && flag->get<bool>();
    auto clipped = clip(redact(result_text(*answer)), CALL_OUTPUT_LIMIT);
    info.status = failed ? McpCallStatus::FAILED : McpCallStatus::SUCCEEDED;
    info.output = std::move(clipped.text);
    info.output_truncated = clipped.truncated;
    if (failed) info.note = "the tool reported an error";
    return false;
  }
  if (answer.error().kind == client::Error::Kind::Timeout) {
    info.status = McpCallStatus::UNKNOWN_OUTCOME;
    info.note =
        fmt::format("no answer within {} s; the tool may have acted. Not retried.", seconds_text(timeout));
  } else {
    info.status = McpCallStatus::FAILED;
    info.note = fmt::format("the server broke the protocol: {}", answer.error().text);
  }
  return true;
}

}  // namespace tarn_engine::mcp
