// Calls of connector tools for the agent: connection and approval checked
// again, the ledger row written RUNNING before anything is sent, then the
// broker or the connector's own MCP endpoint, and every ending stored as one
// status with a note. A call that may have acted is never repeated.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "tarn-engine/src/connectors/oauth/oauth.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/connectors/transport/runner.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/internal.hpp"
#include "tarn-engine/src/mcp/ledger.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::connectors {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using error::EngineError;
using nlohmann::json;
using storage::Connection;
using tarn_domain::api::McpCallStatus;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using transport::CallOutcome;
using transport::RemoteError;

namespace {

constexpr std::string_view CANCELED_NOTE = "canceled while the tool was running; it may have acted";
constexpr std::string_view STOPPED_NOTE =
    "the app stopped while the tool ran; it may have acted. Not retried.";
constexpr std::string_view CHANGED_NOTE =
    "not called: the tool changed since it was approved; approve it again";
constexpr std::string_view SIGN_IN_NOTE = "the MCP server asks for sign-in (connect the plugin again)";
constexpr std::string_view TOOL_ERROR_NOTE = "the tool reported an error";

// A tool as last recorded. approved_digest is empty until the tool is approved, and a call needs
// it to equal schema_digest.
struct ToolRow {
  std::string name;
  std::string schema_digest;
  std::optional<std::string> approved_digest;
};
using ToolColumns = TARN_COLUMNS(ToolRow, name, schema_digest, approved_digest);

// For refusals made before a ledger row exists: they reach the caller as an error, not as a
// CallResult, and wait for the user to act.
EngineError refused(std::string text) {
  return EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION, std::move(text));
}

CallResult ended(McpCallStatus status, std::string note) {
  return CallResult{.status = status, .note = std::move(note)};
}
// A tool that reports an error still answered, so its text stays in output and the note only says
// that it failed.
CallResult answered(std::string text, bool is_error) {
  CallResult r{.status = is_error ? McpCallStatus::FAILED : McpCallStatus::SUCCEEDED,
               .output = std::move(text)};
  if (is_error) r.note = std::string(TOOL_ERROR_NOTE);
  return r;
}
// Silence does not show whether the tool ran, hence UNKNOWN_OUTCOME and not FAILED.
CallResult no_answer(std::chrono::milliseconds timeout) {
  return ended(McpCallStatus::UNKNOWN_OUTCOME,
               fmt::format("no answer within {} s; the tool may have acted. Not retried.",
                           mcp::seconds_text(timeout)));
}
// Use this only where no "tools/call" can have gone out, since FAILED with this note tells the
// reader that the tool did not act.
CallResult not_called(std::string_view why) {
  return ended(McpCallStatus::FAILED, fmt::format("not called: {}", why));
}

// The test on RUNNING makes this a no-op for a row that already has its ending, so a late settle
// cannot overwrite a stored answer.
Result<void> settle_row(Connection& c, const std::string& id, const std::string& note, std::int64_t now) {
  TRY(c.execute(
      "UPDATE connector_calls SET status = 'UNKNOWN_OUTCOME', output = '', output_truncated = 0, note = ?, "
      "ended_at_ms = ? WHERE id = ? AND status = 'RUNNING'",
      note, now, id));
  return ok();
}

// A row whose frame unwound before its own finish (the run went away mid-call):
// the tool may have acted.
struct RowGuard {
  Engine& engine;
  std::string id;
  // Set only once the final status is stored. An early return through CO_TRY leaves it false, so
  // storage errors after the insert are settled here as well.
  bool finished = false;
  // A destructor cannot wait for a coroutine, so the update is spawned detached and may run after
  // the guard is gone.
  ~RowGuard() {
    if (finished) return;
    // The lambda captures nothing and takes its values as parameters, which are moved into the
    // coroutine frame; captures would die with the lambda object before the detached work runs.
    // The weak pointer keeps pending work from holding the engine alive. If the engine has gone by
    // then, the row stays RUNNING until recover_calls settles it.
    auto settle = [](std::weak_ptr<Engine> weak, std::string id) -> asio::awaitable<void> {
      auto engine = weak.lock();
      if (!engine) co_return;
      (void)co_await engine->storage().read(&settle_row, std::move(id), std::string(CANCELED_NOTE),
                                            util::now_ms());
    };
    asio::co_spawn(engine.executor(), settle(engine.weak_from_this(), std::move(id)), asio::detached);
  }
};

// A new access token from the stored refresh token; none on any failure.
asio::awaitable<std::optional<std::string>> refreshed_token(oauth::KeychainCredentialStore store,
                                                            std::string endpoint) {
  auto reach = oauth::guarded_reach();
  // The endpoint is tested before the credentials are read, so an endpoint that is turned down
  // never gets near a token.
  if (!reach->public_endpoint(endpoint)) co_return std::nullopt;
  auto held = co_await store.read();
  if (!held || !*held || !(*held)->token_response) co_return std::nullopt;
  auto made = co_await oauth::manager_for(std::move(store), std::move(endpoint), std::move(reach));
  if (!made) co_return std::nullopt;
  oauth::Manager& m = **made;
  auto found = co_await m.discover();
  if (!found) co_return std::nullopt;
  auto current = co_await m.initialize();
  if (!current || !*current) co_return std::nullopt;
  // The guard is held until the coroutine ends, and the credentials are read again under it.
  // Another refresh may have replaced them since the first read, and refreshing from that older
  // copy could present a refresh token that has already been used.
  auto guard = co_await m.store().refresh_guard();
  auto again = co_await m.store().read();
  if (!again || !*again || !(*again)->token_response) co_return std::nullopt;
  auto fresh = co_await m.refresh(std::move(**again));
  if (!fresh || !fresh->token_response) co_return std::nullopt;
  // The response is plain JSON, so a missing access_token or one that is not a string counts as no
  // token.
  const auto token = fresh->token_response->find("access_token");
  if (token == fresh->token_response->end() || !token->is_string()) co_return std::nullopt;
  co_return token->get<std::string>();
}

}  // namespace

// A new id is offered on each call but is set only while none is stored, so broker calls go on
// under one user id.
asio::awaitable<Result<std::string>> Connectors::broker_user() {
  co_return co_await engine_.storage().set_meta_if_missing("composio_user_id", util::new_id("tarn"));
}

// Runs one tool call from checks to stored ending. An error before the insert leaves no row; an
// error after it leaves the row to RowGuard. Endings of the call itself, such as a timeout or a
// tool error, are not errors here: they come back as a CallResult with a status and a note.
asio::awaitable<Result<CallResult>> Connectors::connector_call(std::string task_id, std::string key,
                                                               std::string exposed, json arguments,
                                                               CancellationToken cancel) {
  // 1-3. Refusals record nothing.
  if (!arguments.is_object())
    co_return std::unexpected(EngineError::invalid("arguments must be a JSON object"));
  auto row_r = co_await connector_row(key);
  auto row = CO_TRY(std::move(row_r));
  if (!row || row->state != "connected")
    co_return std::unexpected(refused(fmt::format("plugin {} is not connected", key)));
  auto tool_read = [](Connection& c, const std::string& key, const std::string& exposed) {
    return c.row<ToolColumns>(
        "SELECT name, schema_digest, approved_digest FROM connector_tools WHERE connector = ? AND exposed = "
        "?",
        key, exposed);
  };
  auto tool_r = co_await engine_.storage().read(tool_read, key, exposed);
  auto tool = CO_TRY(std::move(tool_r));
  if (!tool || !tool->approved_digest)
    co_return std::unexpected(refused(fmt::format("{}/{} is not approved", key, exposed)));
  // Approval belongs to one digest of the tool. If A was approved and the recorded digest is now
  // B, the call is refused until the user approves again. call_remote repeats the comparison
  // against what the server offers at that moment.
  if (*tool->approved_digest != tool->schema_digest)
    co_return std::unexpected(
        refused(fmt::format("{}/{} changed since it was approved; approve it again", key, exposed)));

  // 4-5. The ledger row, before anything is sent.
  const std::string id = util::new_id("plugcall");
  // The arguments are stored only as a digest, so their content does not enter this table.
  auto insert = [](Connection& c, const std::string& id, const std::string& task_id, const std::string& key,
                   const std::string& tool, const std::string& digest, std::int64_t now) -> Result<void> {
    TRY(c.execute(
        "INSERT INTO connector_calls (id, task_id, connector, tool, arguments_digest, status, started_at_ms) "
        "VALUES (?, ?, ?, ?, ?, 'RUNNING', ?)",
        id, task_id, key, tool, digest, now));
    return ok();
  };
  auto inserted = co_await engine_.storage().read(
      insert, id, task_id, key, tool->name, util::digest_hex(mcp::compact_text(arguments)), util::now_ms());
  CO_TRY(std::move(inserted));
  // Created only after the insert succeeded, so there is a row to settle. From here on each way
  // out of this coroutine passes the guard.
  RowGuard guard{engine_, id};
  const auto timeout = engine_.mcp().call_timeout();

  // 6-7. The route.
  auto routing = row->via_broker ? call_broker(*row, tool->name, std::move(arguments), cancel, timeout)
                                 : call_remote(*row, tool->name, *tool->approved_digest, std::move(arguments),
                                               cancel, timeout);
  auto routed = co_await std::move(routing);
  // An error from the route returns here with the guard unfinished, so the row ends as
  // UNKNOWN_OUTCOME.
  CallResult result = CO_TRY(std::move(routed));

  // 8-10.
  auto clipped = clip(mcp::redact(result.output), CALL_OUTPUT_LIMIT);
  result.output = std::move(clipped.text);
  result.output_truncated = clipped.truncated;
  result.name = row->name;
  auto finish = [](Connection& c, const std::string& id, const CallResult& r,
                   std::int64_t now) -> Result<void> {
    TRY(c.execute(
        "UPDATE connector_calls SET status = ?, output = ?, output_truncated = ?, note = ?, ended_at_ms = ? "
        "WHERE id = ?",
        std::string(mcp::status_text(r.status)), r.output, std::int64_t{r.output_truncated}, r.note, now,
        id));
    return ok();
  };
  // The caller sees the result only after it is stored. If this update fails, the caller gets the
  // storage error and the guard settles the row.
  auto finished = co_await engine_.storage().read(finish, id, result, util::now_ms());
  CO_TRY(std::move(finished));
  guard.finished = true;
  co_return result;
}

// Races the whole broker exchange against cancellation and one timer. The first to finish decides
// the status, and the operator cancels the other two.
asio::awaitable<Result<CallResult>> Connectors::call_broker(const ConnectorRow& row, std::string slug,
                                                            json arguments, CancellationToken cancel,
                                                            std::chrono::milliseconds timeout) {
  using Exchanged = Result<composio::Executed>;
  // The object is passed as a parameter and not captured, so the coroutine does not depend on the
  // lifetime of the lambda.
  auto exchange = [](Connectors& self, std::string account, std::string slug,
                     json arguments) -> asio::awaitable<Exchanged> {
    auto making = self.broker().broker_client();
    auto client_r = co_await std::move(making);
    auto client = CO_TRY(std::move(client_r));
    auto naming = self.broker_user();
    auto user_r = co_await std::move(naming);
    auto user = CO_TRY(std::move(user_r));
    auto executing =
        client.execute(std::move(slug), std::move(account), std::move(user), std::move(arguments));
    auto executed = co_await std::move(executing);
    if (!executed) co_return std::unexpected(broker_error(static_cast<unsigned>(executed.error())));
    co_return std::move(*executed);
  };
  if (cancel.is_cancelled()) co_return ended(McpCallStatus::UNKNOWN_OUTCOME, std::string(CANCELED_NOTE));
  // The time limit covers getting the client and the user id too, not only the execute request.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto exchanging = exchange(*this, row.broker_account.value_or(""), std::move(slug), std::move(arguments));
  // The index of the result tells who finished: 0 the exchange, 1 the cancellation, 2 the timer.
  // An exchange that returns an error has finished as well and wins the race like an answer.
  auto raced =
      co_await (std::move(exchanging) || cancel.cancelled() || timer.async_wait(asio::use_awaitable));
  // Cancellation wins every tie: the tool may have acted either way.
  if (cancel.is_cancelled() || raced.index() == 1)
    co_return ended(McpCallStatus::UNKNOWN_OUTCOME, std::string(CANCELED_NOTE));
  if (raced.index() == 2) co_return no_answer(timeout);
  auto& exchanged = std::get<0>(raced);
  if (!exchanged) co_return ended(McpCallStatus::FAILED, exchanged.error().message);
  co_return answered(std::move(exchanged->text), exchanged->error);
}

// Calls the tool at the connector's own endpoint in up to two attempts, then turns the outcome
// into a status. Problems with the bearer before the first attempt end as "not called".
asio::awaitable<Result<CallResult>> Connectors::call_remote(const ConnectorRow& row, std::string name,
                                                            std::string approved, json arguments,
                                                            CancellationToken cancel,
                                                            std::chrono::milliseconds timeout) {
  const std::string endpoint = row.url.value_or("");
  // 8. The bearer of a signed-in connector.
  std::optional<std::string> bearer;
  if (row.signed_in) {
    auto store = engine_.connector_store(row.key);
    if (!store) co_return not_called(store.error().message);
    auto asking = oauth::access_token(std::move(*store), endpoint, oauth::guarded_reach());
    auto token = co_await std::move(asking);
    if (!token || !*token) {
      // A successful lookup without a token has no error to read, so it is treated as
      // ReauthorizationRequired; token.error() is valid only when the lookup failed.
      const auto kind = token ? oauth::AuthErr::ReauthorizationRequired : token.error();
      // Other failures may pass, so they leave the connector's state alone. Only the need for a
      // new sign-in changes it to needs_sign_in, after which connector_call refuses further calls
      // because the state is not "connected".
      if (kind != oauth::AuthErr::ReauthorizationRequired) co_return not_called(oauth::message(kind));
      auto marking = set_connector_state(row.key, "needs_sign_in");
      auto marked = co_await std::move(marking);
      // If the new state could not be stored, the note carries that storage error instead of the
      // sign-in message.
      co_return not_called(marked ? oauth::message(kind) : std::string_view(marked.error().message));
    }
    bearer = std::move(**token);
  }

  // 9. Only the tool as it was approved is called. The check runs right
  // before "tools/call" goes out, so it also tells whether it went.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  // The digest is computed from the tool as the server describes it now. A description that gives
  // no record, or another digest, is turned down and leaves the flag unset.
  transport::Accept accept = [key = row.key, approved, sent](const json& tool) {
    auto record = remote_record(key, tool);
    const bool same = record && record->schema_digest == approved;
    if (same) sent->store(true);
    return same;
  };
  // name, arguments and accept are passed without moving because this may run a second time. The
  // references are valid as both attempts are awaited in this frame.
  auto call = [&](std::optional<std::string> with) {
    return transport::call_tool(endpoint, std::move(with), name, arguments, accept, cancel, timeout);
  };
  auto first = call(bearer);
  auto outcome = co_await std::move(first);

  // 10. One refresh when the server asks a signed-in connector to sign in.
  if (!outcome && outcome.error() == RemoteError::AuthorizationRequired && row.signed_in) {
    auto store = engine_.connector_store(row.key);
    // Unlike the same failure before the first attempt, this one is returned as an error, so
    // RowGuard writes the ending.
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto refreshing = refreshed_token(std::move(*store), endpoint);
    auto fresh = co_await std::move(refreshing);
    // Without a fresh token the first outcome stands and the switch below asks for sign-in. A
    // second AuthorizationRequired ends there too, so there is no third attempt.
    if (fresh) {
      auto again = call(std::move(fresh));
      outcome = co_await std::move(again);
    }
  }

  // 11-12.
  if (outcome) {
    auto keeping = keep_plugin_notes(row.key, endpoint);
    co_await std::move(keeping);
    if (auto* done = std::get_if<CallOutcome::Done>(&outcome->value))
      co_return answered(std::move(done->text), done->is_error);
    // The server no longer offers the tool as approved. The tools it offers now are recorded in
    // one transaction, leaving out those that give no record, and the call ends as FAILED because
    // nothing was sent.
    auto& offered = std::get<CallOutcome::Refused>(outcome->value).tools;
    std::vector<ToolRecord> records;
    for (const auto& t : offered)
      if (auto r = remote_record(row.key, t)) records.push_back(std::move(*r));
    auto tx_r = co_await engine_.storage().write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto recorded = co_await record_tools(tx, row.key, std::move(records));
    CO_TRY(std::move(recorded));
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    co_return ended(McpCallStatus::FAILED, std::string(CHANGED_NOTE));
  }
  switch (outcome.error()) {
    case RemoteError::AuthorizationRequired: {
      // If the state cannot be stored, CO_TRY returns that error in place of the sign-in note.
      auto marking = set_connector_state(row.key, "needs_sign_in");
      auto marked = co_await std::move(marking);
      CO_TRY(std::move(marked));
      co_return ended(McpCallStatus::FAILED, std::string(SIGN_IN_NOTE));
    }
    // A timeout ends as UNKNOWN_OUTCOME whether or not the flag was set.
    case RemoteError::Timeout:
      co_return no_answer(timeout);
    case RemoteError::Canceled:
      // Once "tools/call" went out the tool may have acted.
      if (sent->load()) co_return ended(McpCallStatus::UNKNOWN_OUTCOME, std::string(CANCELED_NOTE));
      // Canceled before "tools/call" went out: the tool cannot have acted, so this is a plain
      // FAILED.
      [[fallthrough]];
    default:
      co_return ended(McpCallStatus::FAILED, remote_error(outcome.error()).message);
  }
}

// Settles rows left RUNNING by an earlier run of the app. It has no filter by id, so it must run
// before new calls start: it would also mark the row of a live call as stopped.
asio::awaitable<Result<void>> Connectors::recover_calls() {
  auto settle = [](Connection& c, std::int64_t now) -> Result<void> {
    TRY(c.execute(
        "UPDATE connector_calls SET status = 'UNKNOWN_OUTCOME', output = '', output_truncated = 0, note = ?, "
        "ended_at_ms = ? WHERE status = 'RUNNING'",
        std::string(STOPPED_NOTE), now));
    return ok();
  };
  co_return co_await engine_.storage().read(settle, util::now_ms());
}

}  // namespace tarn_engine::connectors
