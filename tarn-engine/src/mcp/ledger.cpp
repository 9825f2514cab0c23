/*
 * Keeps the database row of a tool call and works out how the call ended. insert_call_row opens
 * the row, settle_call fills the caller's McpCallInfo from the server's answer without touching
 * the database, and finish_call_row writes that info out. When the caller's frame unwinds first,
 * abandon_call_later closes the row from a detached coroutine, and only if it is still running.
 */
#include "tarn-engine/src/mcp/ledger.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "domain/json/weight.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/internal.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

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
  // The RUNNING condition lets a finish that got there first stand: the update then matches no
  // row, and that still counts as success.
  TRY(c.execute(
      "UPDATE mcp_calls SET status = 'UNKNOWN_OUTCOME', output = '', output_truncated = 0, note = ?, "
      "ended_at_ms = ? WHERE id = ? AND status = 'RUNNING'",
      std::string(ABANDONED_NOTE), now, id));
  return ok();
}

asio::awaitable<void> abandon(std::weak_ptr<Engine> weak, std::string id) {
  // The engine may be gone by the time this runs, and then the row is left as it is. Once locked,
  // the engine is held until the write is done.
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
  // The row is matched by id alone, so unlike abandon_row this writes over whatever status it has.
  TRY(
      c.execute("UPDATE mcp_calls SET status = ?, output = ?, output_truncated = ?, note = ?, ended_at_ms = "
                "? WHERE id = ?",
                std::string(status_text(info.status)), info.output, info.output_truncated ? 1 : 0, info.note,
                now, info.call_id));
  return ok();
}

void abandon_call_later(Engine& engine, std::string id) {
  // AbandonGuard's destructor calls this and cannot wait, so the work is spawned; the weak pointer
  // keeps queued work from holding the engine.
  asio::co_spawn(engine.executor(), abandon(engine.weak_from_this(), std::move(id)), asio::detached);
}

namespace {

// Above this much text a result is read on the pool: its redaction scans it
// whole, and its copies, and freeing it, grow with it.
constexpr std::size_t POOL_RESULT_ABOVE = 64 * 1024;

struct SettledOutput {
  bool failed = false;
  Clipped clipped;
};

// What the row keeps of a result; the result is given up here.
SettledOutput settled_output(json& answer) {
  // A crash test's stop: the server has answered, its row is still running.
  util::pause_point("mcp.call.result_reading");
  const json result = std::move(answer);
  const auto flag = result.find("isError");
  // The type is tested before get<bool>, which throws on anything else; a missing or non-boolean
  // flag counts as success. Redaction comes before the cut, since a secret split by the cut might
  // no longer be recognised.
  return {flag != result.end() && flag->is_boolean() && flag->get<bool>(),
          clip(redact(result_text(result)), CALL_OUTPUT_LIMIT)};
}

}  // namespace

asio::awaitable<bool> settle_call(McpCallInfo& info, client::ClientResult<json> answer,
                                  std::chrono::milliseconds timeout) {
  if (answer) {
    SettledOutput settled;
    if (tarn_domain::json::heavier_than(*answer, POOL_RESULT_ABOVE)) {
      auto settling = runtime::run_blocking(&settled_output, std::move(*answer));
      settled = co_await std::move(settling);
    } else {
      settled = settled_output(*answer);
    }
    info.status = settled.failed ? McpCallStatus::FAILED : McpCallStatus::SUCCEEDED;
    info.output = std::move(settled.clipped.text);
    info.output_truncated = settled.clipped.truncated;
    if (settled.failed) info.note = "the tool reported an error";
    // A failure the tool itself reports leaves the session usable.
    co_return false;
  }
  // Only a time-out leaves the outcome open: 600000 ms is noted as "no answer within 600 s". Every
  // other kind, Rpc and Closed included, becomes FAILED with its text in the note.
  if (answer.error().kind == client::Error::Kind::Timeout) {
    info.status = McpCallStatus::UNKNOWN_OUTCOME;
    info.note =
        fmt::format("no answer within {} s; the tool may have acted. Not retried.", seconds_text(timeout));
  } else {
    info.status = McpCallStatus::FAILED;
    info.note = fmt::format("the server broke the protocol: {}", answer.error().text);
  }
  co_return true;
}

}  // namespace tarn_engine::mcp
