// Signing in to a configured Streamable HTTP server that asks for OAuth: the
// connectors' sign-in and flow map under the key "host--{name}". The method
// answers with the pending flow at once; a task waits for the browser, then
// refreshes the server so its tools are listed with the new token, and
// settles the flow.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarn-engine/src/connectors/guard.hpp"
#include "tarn-engine/src/connectors/oauth/oauth.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"

namespace tarn_engine::mcp_hosts {

namespace asio = boost::asio;
namespace oauth = connectors::oauth;
using error::EngineError;
using tarn_domain::api::ConnectorFlowInfo;
using tarn_domain::api::McpHostRef;
using tarn_domain::api::McpHostStatus;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// One text for both the host status and the returned error, so the server list and the caller show
// the same words.
constexpr std::string_view ADD_FROM_PLUGINS = "This server needs sign-in; add it from Plugins.";

// Runs detached, after the frame that started it has returned, so every argument is taken by value
// and the shared pointer keeps the engine alive until the flow is ended. Failure and success both
// lead to end_flow.
asio::awaitable<void> complete_task(std::shared_ptr<Engine> engine, oauth::PendingAuthorization pending,
                                    CancellationToken cancel, std::string name, std::string flow) {
  auto completing = oauth::complete(std::move(pending), cancel);
  auto completed = co_await std::move(completing);
  // A default Result<void> means success; it stays so unless completing or refreshing replaces it
  // with an error.
  Result<void> outcome;
  if (!completed) {
    outcome = std::unexpected(EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION,
                                          std::string(oauth::message(completed.error()))));
  } else {
    // A refresh that fails ends the flow with that error, even though the authorization itself
    // completed.
    auto refreshing = engine->mcp_hosts().mcp_hosts_refresh(McpHostRef{name});
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) outcome = std::unexpected(std::move(refreshed.error()));
  }
  engine->connectors().end_flow(flow, outcome);
}

}  // namespace

// The cheap checks come first: the server must exist, be HTTP with a url, and be a public endpoint
// before the credential store is opened or authorization begins.
asio::awaitable<Result<ConnectorFlowInfo>> McpHosts::mcp_hosts_sign_in(McpHostRef r) {
  auto loading = load_hosts();
  auto loaded = co_await std::move(loading);
  auto config = CO_TRY(std::move(loaded));
  const auto server = std::ranges::find(config.servers, r.name, &StoredServer::name);
  if (server == config.servers.end()) co_return std::unexpected(not_found(r.name));
  // The url is optional even for an HTTP server, so it is tested here before the dereference
  // below.
  if (!server->is_http() || !server->url)
    co_return std::unexpected(EngineError::invalid("only a Streamable HTTP server signs in"));
  const std::string url = *server->url;
  if (!connectors::guard::public_endpoint(url))
    co_return std::unexpected(EngineError(
        ErrorCode::Unauthorized, RetryClass::USER_ACTION,
        "Sign-in works with public https servers. For this one, set a bearer token variable or a header."));

  // The same key opens the token store and labels the flow: a server named "docs" uses
  // "host--docs" for both.
  const std::string key = host_credential_key(r.name);
  auto store = engine_.connector_store(key);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto beginning = oauth::begin(std::move(*store), std::nullopt, url, std::nullopt, oauth::guarded_reach());
  auto begun = co_await std::move(beginning);
  if (!begun) {
    const auto e = begun.error();
    // These two errors also change the host status, so the server is listed as needing sign-in.
    // Any other error leaves the status alone and is returned as unavailable.
    if (e == oauth::AuthErr::NoAuthorizationSupport || e == oauth::AuthErr::RegistrationRejected) {
      set_host_status(r.name, McpHostStatus::needs_sign_in, std::string(ADD_FROM_PLUGINS));
      co_return std::unexpected(
          EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION, std::string(ADD_FROM_PLUGINS)));
    }
    co_return std::unexpected(unavailable(fmt::format("sign-in could not start: {}", oauth::message(e))));
  }

  auto& flows = engine_.connectors();
  // The flow is registered before the task starts, so the id that the task later ends already
  // exists. The url is read here because the next step moves the pending authorization away. The
  // token goes to the task, which hands it to oauth::complete for cancellation.
  auto [flow, token] = flows.new_flow(key, begun->url);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, complete_task(engine_.shared_from_this(), std::move(*begun), token, r.name, flow),
                 asio::detached);
  co_return flows.flow_info(flow);
}

}  // namespace tarn_engine::mcp_hosts
