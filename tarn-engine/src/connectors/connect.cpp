// Connecting a connector: the route is chosen from its catalog entry or its
// row (its own endpoint, signed in through the browser or not, or the
// broker), and the request answers with a sign-in flow at once. Listing and
// recording mostly happen in a task spawned on the engine's executor that
// holds the engine and settles the flow; the flow's token stops it.

#include "tarn-engine/src/connectors/composio/connect.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "tarn-engine/src/connectors/composio/broker.hpp"
#include "tarn-engine/src/connectors/oauth/oauth.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/connectors/transport/runner.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::connectors {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::ConnectorFlowInfo;
using tarn_domain::api::ConnectorFlowRef;
using tarn_domain::api::ConnectorRef;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

inline constexpr std::size_t FLOW_ID_LIMIT = 64;

// A positive number of milliseconds from a test knob.
std::optional<std::chrono::milliseconds> knob_ms(std::string_view name) {
  const auto v = util::test_knob(name);
  if (!v) return std::nullopt;
  // Text that does not start with a number parses as 0 and so counts as unset; "250ms" parses as
  // 250.
  const long ms = std::strtol(v->c_str(), nullptr, 10);
  if (ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The browser wait and the head read, shortened only by the tests.
oauth::Waits sign_in_waits() {
  oauth::Waits w;
  if (auto ms = knob_ms("TARN_TEST_SIGNIN_WAIT_MS")) w.whole = *ms;
  if (auto ms = knob_ms("TARN_TEST_SIGNIN_HEAD_MS")) w.head = *ms;
  return w;
}

// Reads the same whole-wait knob as sign_in_waits, so one setting shortens both the browser route
// and the broker route. Without a positive knob the struct's defaults stand.
composio::WaitLimits broker_waits() {
  composio::WaitLimits w;
  if (auto ms = knob_ms("TARN_TEST_SIGNIN_WAIT_MS")) w.deadline = *ms;
  if (auto ms = knob_ms("TARN_TEST_BROKER_TICK_MS")) w.tick = *ms;
  return w;
}

// A route to a connector's own endpoint. `custom` marks one taken from the stored row instead of
// the catalog; scopes are filled from the catalog alone.
struct Remote {
  std::string key;
  std::string name;
  std::string url;
  bool custom = false;
  std::optional<std::string> scopes;
};

// A route through the broker: `key` names the connector in the engine, `slug` names the toolkit at
// the broker.
struct Via {
  std::string key;
  std::string name;
  std::string slug;
};

// Tools for which remote_record answers none are dropped, so the result can be shorter than the
// listing.
std::vector<ToolRecord> records_of(std::string_view key, const transport::Tools& tools) {
  std::vector<ToolRecord> out;
  out.reserve(tools.size());
  for (const auto& t : tools)
    if (auto r = remote_record(key, t)) out.push_back(std::move(*r));
  return out;
}

// Lists with `bearer`, keeps the server's instructions and records the row.
asio::awaitable<Result<void>> list_and_record(Engine& engine, Remote route, std::optional<std::string> bearer,
                                              bool signed_in, CancellationToken cancel) {
  // Listing comes first, so an endpoint that cannot be listed leaves neither notes nor a row from
  // this call.
  auto listing = transport::list_tools(route.url, std::move(bearer), std::move(cancel));
  auto tools = co_await std::move(listing);
  if (!tools) co_return std::unexpected(remote_error(tools.error()));
  auto keeping = engine.connectors().keep_plugin_notes(route.key, route.url);
  co_await std::move(keeping);
  auto records = records_of(route.key, *tools);
  auto recording = engine.connectors().connector_connected({.key = route.key,
                                                            .name = route.name,
                                                            .url = route.url,
                                                            .custom = route.custom,
                                                            .signed_in = signed_in},
                                                           std::move(records));
  co_return co_await std::move(recording);
}

// The route without sign-in: no bearer is sent and the row is recorded as not signed in. Success
// and failure both reach the flow through end_flow.
asio::awaitable<void> listing_task(std::shared_ptr<Engine> engine, Remote route, std::string flow,
                                   CancellationToken cancel) {
  auto listing = list_and_record(*engine, std::move(route), std::nullopt, false, std::move(cancel));
  auto outcome = co_await std::move(listing);
  engine->connectors().end_flow(flow, outcome);
}

// After the browser: the code exchanged, the token read back, then listed.
asio::awaitable<Result<void>> finish_sign_in(Engine& engine, Remote route,
                                             oauth::PendingAuthorization pending,
                                             oauth::KeychainCredentialStore store, CancellationToken cancel) {
  // The token is copied here because the listing at the end still needs it, so one cancel covers
  // both the browser wait and the listing.
  auto completing = oauth::complete(std::move(pending), cancel, sign_in_waits());
  auto completed = co_await std::move(completing);
  if (!completed) co_return std::unexpected(auth_error(completed.error()));
  auto reading = oauth::access_token(std::move(store), route.url, oauth::guarded_reach());
  auto token = co_await std::move(reading);
  // Two layers are tested: the outer one is a failed read, the inner one a read that found no
  // usable token, which asks the person to sign in again.
  if (!token) co_return std::unexpected(auth_error(token.error()));
  if (!*token)
    co_return std::unexpected(EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION,
                                          "this connection needs you to sign in again"));
  // Tokens are stored, the connector not yet recorded.
  util::pause_point("connectors.signed_in");
  auto listing = list_and_record(engine, std::move(route), std::move(**token), true, std::move(cancel));
  co_return co_await std::move(listing);
}

// Detached counterpart of finish_sign_in: it holds the engine while that works on a plain
// reference, then hands the outcome to the flow.
asio::awaitable<void> sign_in_task(std::shared_ptr<Engine> engine, Remote route,
                                   oauth::PendingAuthorization pending, oauth::KeychainCredentialStore store,
                                   std::string flow, CancellationToken cancel) {
  auto finishing =
      finish_sign_in(*engine, std::move(route), std::move(pending), std::move(store), std::move(cancel));
  auto outcome = co_await std::move(finishing);
  engine->connectors().end_flow(flow, outcome);
}

}  // namespace

// The first matching route wins: a catalog entry that prefers the broker, the entry's own
// endpoint, a custom row, a row with a broker toolkit, and last the broker's toolkit list. A
// broker route is handed over whole; an own endpoint is listed at once, listed in a task, or sent
// through the browser.
asio::awaitable<Result<ConnectorFlowInfo>> Connectors::connectors_connect(ConnectorRef request) {
  std::string key = std::move(request.key);
  // Checked before the key is used for any lookup or stored anywhere.
  if (!valid_key(key)) co_return std::unexpected(EngineError::invalid("invalid plugin key"));
  const catalog::MarketplaceEntry* entry = catalog::entry(key);
  auto reading = connector_row(key);
  auto row_r = co_await std::move(reading);
  const std::optional<ConnectorRow> row = CO_TRY(std::move(row_r));

  std::optional<Remote> remote;
  std::optional<Via> via;
  if (entry && catalog::prefers_broker(*entry)) {
    // The toolkit is read without a test, so this relies on prefers_broker being true only for
    // entries that have one.
    via = Via{key, std::string(entry->name), std::string(*entry->toolkit)};
  } else if (entry) {
    if (!entry->url) co_return std::unexpected(EngineError::not_found("this plugin has no MCP endpoint"));
    remote = Remote{.key = key,
                    .name = std::string(entry->name),
                    .url = std::string(*entry->url),
                    .scopes = entry->scopes ? std::optional<std::string>(*entry->scopes) : std::nullopt};
  } else if (row && row->custom) {
    if (!row->url) co_return std::unexpected(EngineError::not_found("this plugin has no MCP endpoint"));
    remote = Remote{.key = key, .name = row->name, .url = *row->url, .custom = true};
  } else if (row && row->broker_toolkit) {
    // The cached toolkit supplies the current name and slug; without it the values in the row are
    // enough to go on.
    auto cached = broker_.catalog_toolkit_by_slug(*row->broker_toolkit);
    via = cached ? Via{key, cached->name, cached->slug} : Via{key, row->name, *row->broker_toolkit};
  } else {
    // Nothing local knows the key, so the toolkits are searched for one whose derived key equals
    // it. A failed fetch returns its own error, not "no plugin named".
    auto fetching = broker_.toolkits();
    auto fetched = co_await std::move(fetching);
    const composio::Toolkits toolkits = CO_TRY(std::move(fetched));
    for (const auto& t : *toolkits)
      if (toolkit_key(t.slug) == key) {
        via = Via{key, t.name, t.slug};
        break;
      }
    if (!via) co_return std::unexpected(EngineError::not_found(fmt::format("no plugin named {}", key)));
  }

  // A shared handle, because the spawned tasks outlive this request and must keep the engine
  // alive.
  auto engine = engine_.shared_from_this();
  if (via) {
    auto connecting = composio::connect_broker_to(engine, broker_, std::move(via->key), std::move(via->name),
                                                  std::move(via->slug), broker_waits());
    co_return co_await std::move(connecting);
  }

  // A custom endpoint that needs no sign-in is connected inside the request.
  if (remote->custom) {
    // Tried without a bearer to learn whether sign-in is needed. No flow exists yet, so the token
    // is a fresh one that no flow can cancel.
    auto listing = transport::list_tools(remote->url, std::nullopt, CancellationToken());
    auto tools = co_await std::move(listing);
    if (tools) {
      auto keeping = keep_plugin_notes(remote->key, remote->url);
      co_await std::move(keeping);
      // Opened after the listing succeeded, so a failed attempt leaves no flow behind. It is ended
      // before flow_info reads it, and the answer already carries the outcome.
      auto [flow, token] = new_flow(remote->key, std::nullopt);
      auto records = records_of(remote->key, *tools);
      auto recording = connector_connected(
          {.key = remote->key, .name = remote->name, .url = remote->url, .custom = true}, std::move(records));
      auto recorded = co_await std::move(recording);
      end_flow(flow, recorded);
      co_return flow_info(flow);
    }
    // AuthorizationRequired is the one error that falls through to the browser sign-in below; the
    // others end the request.
    if (tools.error() != transport::RemoteError::AuthorizationRequired)
      co_return std::unexpected(remote_error(tools.error()));
  } else if (!entry->requires_auth) {
    // The entry is not null here: a remote that is not custom was built from one. The answer goes
    // out while the listing runs on in its task.
    auto [flow, token] = new_flow(remote->key, std::nullopt);
    asio::co_spawn(engine_.executor(), listing_task(engine, std::move(*remote), flow, std::move(token)),
                   asio::detached);
    co_return flow_info(flow);
  }

  // Reached by catalog entries that require sign-in and by custom endpoints that asked for it.
  auto store_r = engine_.connector_store(remote->key);
  auto store = CO_TRY(std::move(store_r));
  // The store is passed on here and moved into the task later, so it must not be moved at this
  // point. A custom endpoint has no entry and therefore brings no client id.
  auto beginning = oauth::begin(store, entry ? catalog::oauth_client_id(*entry) : std::nullopt, remote->url,
                                remote->scopes, oauth::guarded_reach());
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(auth_error(begun.error()));
  // The flow opens once there is an address for the browser, which has to be read before `begun`
  // is moved into the task.
  auto [flow, token] = new_flow(remote->key, begun->url);
  asio::co_spawn(
      engine_.executor(),
      sign_in_task(engine, std::move(*remote), std::move(*begun), std::move(store), flow, std::move(token)),
      asio::detached);
  co_return flow_info(flow);
}

asio::awaitable<Result<ConnectorFlowInfo>> Connectors::connectors_flow(ConnectorFlowRef request) {
  // Empty or longer than 64 bytes is refused before any lookup.
  if (request.flow_id.empty() || request.flow_id.size() > FLOW_ID_LIMIT)
    co_return std::unexpected(EngineError::invalid("invalid flow id"));
  co_return flow_info(request.flow_id);
}

asio::awaitable<Result<ConnectorFlowInfo>> Connectors::connectors_cancel(ConnectorFlowRef request) {
  // An error from the cancel is returned as it is; otherwise the answer shows the flow as it
  // stands after the cancel.
  auto canceled = flows_.cancel(request.flow_id, FlowClock::now());
  CO_TRY(std::move(canceled));
  co_return flow_info(request.flow_id);
}

}  // namespace tarn_engine::connectors
