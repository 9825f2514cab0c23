// Tool calls of configured servers for the agent: the stored approval and
// switches decide, before the person is asked and again after the answer;
// the person is asked unless the tool is allowed (once, for the conversation,
// or always), and a call that is sent has its ledger row first and is
// finished once, never retried. The run's cancellation and the server's
// removal or switch-off end a call that is running.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "domain/json/value.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/ledger.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/mcp_hosts/internal.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/runtime/shield.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::mcp_hosts {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using tarn_domain::api::McpCallInfo;
using tarn_domain::api::McpCallStatus;
using tarn_domain::api::McpRequestDecision;
using tarn_domain::api::McpToolState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::string_view CANCELED_NOTE = "canceled while the tool was running; it may have acted";

EngineError refused(std::string text) {
  return EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION, std::move(text));
}

// Steps 3 to 7: the stored server and tool allow the call.
Result<std::pair<const StoredServer*, const StoredTool*>> callable(const StoredConfig& config,
                                                                   const std::string& server,
                                                                   const std::string& tool) {
  const StoredServer* s = config.find(server);
  if (!s) return std::unexpected(not_found(server));
  if (!s->enabled) return std::unexpected(refused(fmt::format("{} is turned off", server)));
  const StoredTool* t = find_tool(*s, tool);
  if (!t)
    return std::unexpected(
        EngineError::not_found(fmt::format("{}/{} is unknown; read the server's tools", server, tool)));
  if (!t->enabled) return std::unexpected(refused(fmt::format("{}/{} is turned off", server, tool)));
  switch (tool_state(*t)) {
    case McpToolState::new_:
      return std::unexpected(refused(fmt::format("{}/{} is not approved", server, tool)));
    case McpToolState::changed:
      return std::unexpected(
          refused(fmt::format("{}/{} changed since it was approved; approve it again", server, tool)));
    case McpToolState::approved:
      break;
  }
  return std::pair{s, t};
}

using RowJob = std::function<Result<void>(storage::Connection&)>;
using FinishJob = std::function<Result<void>(storage::Connection&, const McpCallInfo&)>;

// Each write below is one Storage::write job, so the call waits for the pool
// once rather than at each step of a transaction.

// Step 13's statements, with the caller's rows (when given) in the same
// transaction.
Result<void> insert_row(storage::Connection& c, const McpCallInfo& info, const std::string& task_id,
                        const std::string& digest, std::int64_t now, RowJob& with_row) {
  TRY(mcp::insert_call_row(c, info, task_id, digest, now));
  if (with_row) TRY(with_row(c));
  return ok();
}

// Step 17's statements, likewise.
Result<void> finish_row(storage::Connection& c, const McpCallInfo& info, std::int64_t now,
                        FinishJob& with_finish) {
  TRY(mcp::finish_call_row(c, info, now));
  if (with_finish) TRY(with_finish(c, info));
  // A crash test's stop: the finish written, not yet committed.
  util::pause_point("mcp_hosts.call.finishing");
  return ok();
}

// Steps 2-8 and 13 at once (see mcp_hosts_call): the row and the caller's
// rows are written when the stored text is still `seen`'s and allows the call
// without a question; false, with nothing written, when the steps must be
// taken one by one.
Result<bool> quick_row(storage::Connection& c,
                       const std::shared_ptr<const std::pair<std::string, StoredConfig>>& seen,
                       const std::string& server, const std::string& tool, bool allowed_here,
                       const McpCallInfo& info, const std::string& task_id, const std::string& digest,
                       std::int64_t now, RowJob& with_row) {
  auto raw =
      TRY(c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?", std::string(HOSTS_KEY)));
  if (!raw || *raw != seen->first) return false;
  const auto [s, t] = TRY(callable(seen->second, server, tool));
  if (!allowed_here && std::find(s->always.begin(), s->always.end(), tool) == s->always.end()) return false;
  TRY(mcp::insert_call_row(c, info, task_id, digest, now));
  if (with_row) TRY(with_row(c));
  return true;
}

// A finish its caller does not wait for: the row is still finished if the
// job is dropped or fails.
asio::awaitable<Result<void>> commit_finish(Engine& engine, std::string id,
                                            asio::awaitable<Result<void>> writing) {
  mcp::AbandonGuard guard{engine, std::move(id)};
  auto written = co_await std::move(writing);
  if (written) guard.finished = true;
  co_return written;
}

Result<void> run_rows(storage::Connection& c, RowJob& rows) {
  TRY(rows(c));
  return ok();
}

}  // namespace

asio::awaitable<Result<McpCallInfo>> McpHosts::mcp_hosts_call(std::string task_id, std::string thread_id,
                                                              std::string server, std::string tool,
                                                              json arguments, CancellationToken cancel,
                                                              std::uint32_t turn, CallRows* rows) {
  // 1.
  if (!arguments.is_object())
    co_return std::unexpected(EngineError::invalid("arguments must be a JSON object"));
  const std::string key = fmt::format("{}|{}", task_id, server);
  const std::string allowance = fmt::format("{}/{}", server, tool);
  // Allowed for the rest of the conversation?
  auto allowed_here = [&] {
    std::lock_guard lock(allowed_mu_);
    auto it = allowed_.find(thread_id);
    return it != allowed_.end() && it->second.contains(allowance);
  };
  McpCallInfo info{.call_id = util::new_id("mcpcall"), .server = server, .tool = tool};
  std::string digest = util::digest_hex(mcp::compact_text(arguments));
  std::chrono::milliseconds timeout{};
  std::shared_ptr<HostSession> session;
  std::optional<mcp::AbandonGuard> guard;

  // The common case, a later call of the task's session whose tool needs no
  // question: the stored text is checked (still the one last parsed) with
  // steps 2-8 and the row of step 13 is written, in one job. Anything else
  // writes nothing there and takes the steps one by one.
  const std::shared_ptr<const std::pair<std::string, StoredConfig>> seen = last_parsed();
  if (seen && !cancel.is_cancelled()) {
    auto held = co_await sessions_lock_.lock();
    if (auto it = sessions_.find(key); it != sessions_.end()) session = it->second;
  }
  if (cancel.is_cancelled()) session.reset();
  if (session) {
    RowJob with_row = rows && !rows->row_stored ? rows->with_row : nullptr;
    guard.emplace(engine_, info.call_id);
    auto writing = engine_.storage().write(&quick_row, seen, server, tool, allowed_here(), info, task_id,
                                           digest, util::now_ms(), std::move(with_row));
    auto written = co_await std::move(writing);
    if (!written || !*written) guard->finished = true;
    if (!CO_TRY(std::move(written))) {
      session.reset();
    } else {
      if (rows) rows->row_stored = true;
      timeout = std::chrono::milliseconds(seen->second.find(server)->tool_timeout_ms);
      *session->turn = turn;
    }
  }

  if (!session) {
    // 2-7. The stored configuration decides.
    auto config_r = co_await load_hosts();
    auto config = CO_TRY(std::move(config_r));
    const auto [s, t] = CO_TRY(callable(config, server, tool));
    timeout = std::chrono::milliseconds(s->tool_timeout_ms);
    const bool read_only = t->read_only;

    // 8. Allowed already?
    const bool allowed =
        std::find(s->always.begin(), s->always.end(), tool) != s->always.end() || allowed_here();
    // 9. Ask the person. The caller's rows come first: the question is
    // published.
    if (!allowed) {
      if (rows && rows->with_row && !rows->row_stored) {
        auto ran = co_await engine_.storage().write(&run_rows, rows->with_row);
        CO_TRY(std::move(ran));
        rows->row_stored = true;
      }
      auto asking = ask_tool_call(server, tool, read_only, arguments, task_id, thread_id, turn, cancel);
      const McpRequestDecision decision = co_await std::move(asking);
      // The tool may have changed, or been switched off, while the person
      // thought: the answer was about the tool as it was then.
      if (decision != McpRequestDecision::deny) {
        auto again_r = co_await load_hosts();
        auto again = CO_TRY(std::move(again_r));
        (void)CO_TRY(callable(again, server, tool));
      }
      switch (decision) {
        case McpRequestDecision::allow_once:
          break;
        case McpRequestDecision::allow_conversation: {
          std::lock_guard lock(allowed_mu_);
          allowed_[thread_id].insert(allowance);
          break;
        }
        case McpRequestDecision::allow_always: {
          auto add = [&](StoredConfig& now) -> Result<bool> {
            StoredServer* still = now.find(server);
            if (!still || std::find(still->always.begin(), still->always.end(), tool) != still->always.end())
              return false;
            still->always.push_back(tool);
            return true;
          };
          auto writing = modify(add);
          auto written = co_await std::move(writing);
          CO_TRY(std::move(written));
          break;
        }
        case McpRequestDecision::deny:
          co_return McpCallInfo{.call_id = std::move(info.call_id),
                                .server = server,
                                .tool = tool,
                                .status = McpCallStatus::FAILED,
                                .output = "",
                                .output_truncated = false,
                                .note = std::string(DECLINED_NOTE)};
      }
    }

    // 10-12. The task's session, told the calling turn.
    auto starting = host_session(server, key, SessionContext{task_id, thread_id, cancel});
    auto session_r = co_await std::move(starting);
    session = CO_TRY(std::move(session_r));
    *session->turn = turn;

    // A run cancelled by now sends nothing and leaves no row.
    if (cancel.is_cancelled()) co_return std::unexpected(EngineError::cancelled());
    // 13. The ledger row, before anything is sent, committed with the
    // caller's rows.
    RowJob with_row = rows && !rows->row_stored ? rows->with_row : nullptr;
    // Armed before the row's job: a frame unwound while the job commits still
    // finishes the row (a row that was never written is left as it is).
    guard.emplace(engine_, info.call_id);
    auto inserting =
        engine_.storage().write(&insert_row, info, task_id, digest, util::now_ms(), std::move(with_row));
    auto inserted = co_await std::move(inserting);
    if (!inserted) guard->finished = true;
    CO_TRY(std::move(inserted));
    if (rows) rows->row_stored = true;
  }

  // 14-16. The one call, and its outcome. The run's cancellation stops the
  // wait (the server is told); a server removed or switched off ends it.
  auto calling =
      session->client->call_tool(tool, std::move(arguments), mcp::client::Clock::now() + timeout, &cancel);
  auto answer = co_await std::move(calling);
  // The call has ended: its outcome and its finish run to their end whatever
  // stops the caller now, so a row the server answered keeps what it said.
  auto record = [&]() -> asio::awaitable<Result<void>> {
    bool broke = false;
    if (!answer && answer.error().kind == mcp::client::Error::Kind::Cancelled) {
      info.status = McpCallStatus::UNKNOWN_OUTCOME;
      info.note = std::string(CANCELED_NOTE);
    } else if (!answer && session->stopped) {
      info.status = McpCallStatus::UNKNOWN_OUTCOME;
      info.note = fmt::format("{} while the tool was running; it may have acted", *session->stopped);
    } else {
      auto settling = mcp::settle_call(info, std::move(answer), timeout);
      broke = co_await std::move(settling);
    }
    if (broke) co_await drop_host_session(key);

    // 17-18. The finish, with the caller's rows that report it.
    FinishJob with_finish = rows ? rows->with_finish : nullptr;
    auto finishing = engine_.storage().write(&finish_row, info, util::now_ms(), std::move(with_finish));
    if (rows && rows->finish_later) {
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      guard->finished = true;  // the commit's own frame guards the row now
      rows->finishing = runtime::Started<Result<void>>::start(
          ex, commit_finish(engine_, info.call_id, std::move(finishing)));
      co_return ok();
    }
    auto finished = co_await std::move(finishing);
    CO_TRY(std::move(finished));
    if (rows) rows->finish_stored = true;
    guard->finished = true;
    co_return ok();
  };
  // Named, as below: GCC 12 destroys a temporary inside co_await twice.
  auto recording = util::run_to_end(record());
  auto recorded = co_await std::move(recording);
  CO_TRY(std::move(recorded));
  co_return info;
}

asio::awaitable<Result<std::vector<json>>> McpHosts::mcp_hosts_tool_definitions(
    std::vector<std::string> names) {
  auto config_r = co_await load_hosts();
  auto config = CO_TRY(std::move(config_r));
  // Up to thousands of schemas read and made portable: on the pool.
  auto definitions = [](const StoredConfig& config, const std::vector<std::string>& names) {
    std::vector<json> out;
    for (const auto& name : names) {
      const StoredServer* s = config.find(name);
      if (!s || !s->enabled) continue;
      for (const auto& t : s->tools) {
        if (!t.enabled || tool_state(t) != McpToolState::approved) continue;
        auto schema = tarn_domain::json::read_value(t.input_schema);
        json parameters = schema ? mcp::portable_schema(std::move(*schema)) : json(nullptr);
        out.push_back({{"type", "function"},
                       {"function",
                        {{"name", mcp::exposed_name(s->name, t.name)},
                         {"description",
                          fmt::format("[External tool from MCP server `{}` running on this computer.] {}",
                                      s->name, t.description.value_or(""))},
                         {"parameters", std::move(parameters)}}}});
      }
    }
    return Result<std::vector<json>>(std::move(out));
  };
  auto building = runtime::run_blocking(definitions, std::move(config), std::move(names));
  co_return co_await std::move(building);
}

}  // namespace tarn_engine::mcp_hosts
