// Asking a connected connector for its tools again, and disconnecting one.
// Refresh takes one of two routes: the broker's tool list of the row's
// toolkit, or the connector's own MCP endpoint with the stored sign-in's
// access token when the row is signed in. Either records the whole list in
// one transaction, so a failure never leaves part of it. Disconnecting
// removes the sign-in before the broker account, so a store that cannot be
// written leaves both in place.

#include <fmt/format.h>

#include "tarn-engine/src/connectors/oauth/oauth.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/connectors/transport/runner.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::connectors {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::ConnectorInfo;
using tarn_domain::api::ConnectorListResponse;
using tarn_domain::api::ConnectorRef;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::string_view NEEDS_SIGN_IN = "needs_sign_in";

}  // namespace

asio::awaitable<Result<void>> Connectors::record_listed(std::string key, std::vector<ToolRecord> records) {
  auto begun = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(begun));
  auto writing = record_tools(tx, std::move(key), std::move(records));
  auto written = co_await std::move(writing);
  CO_TRY(std::move(written));
  auto committing = tx.commit();
  co_return co_await std::move(committing);
}

asio::awaitable<Result<void>> Connectors::refresh_broker(const ConnectorRow& row) {
  auto making = broker_.broker_client();
  auto made = co_await std::move(making);
  auto client = CO_TRY(std::move(made));
  auto listing = client.list_tools(row.broker_toolkit.value_or(""));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(broker_error(static_cast<unsigned>(listed.error())));
  std::vector<ToolRecord> records;
  for (const auto& t : *listed)
    if (auto r = broker_record(row.key, t.slug, t.name, t.description, t.input_schema, t.read_only))
      records.push_back(std::move(*r));
  co_return co_await record_listed(row.key, std::move(records));
}

asio::awaitable<Result<void>> Connectors::refresh_remote(const ConnectorRow& row) {
  if (!row.url)
    co_return std::unexpected(
        EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER, "remote plugin without url"));
  const std::string& url = *row.url;
  std::optional<std::string> bearer;
  if (row.signed_in) {
    auto store = engine_.connector_store(row.key);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto asking = oauth::access_token(std::move(*store), url, oauth::guarded_reach());
    auto token = co_await std::move(asking);
    if (!token || !*token) {
      const auto kind = token ? oauth::AuthErr::ReauthorizationRequired : token.error();
      if (kind == oauth::AuthErr::ReauthorizationRequired) {
        auto marking = set_connector_state(row.key, std::string(NEEDS_SIGN_IN));
        auto marked = co_await std::move(marking);
        CO_TRY(std::move(marked));
      }
      co_return std::unexpected(auth_error(kind));
    }
    bearer = std::move(*token);
  }
  // Its own token: the listing is bounded by the operation's deadline, not
  // by the request.
  auto listing = transport::list_tools(url, std::move(bearer), CancellationToken{});
  auto listed = co_await std::move(listing);
  if (!listed) {
    if (listed.error() == transport::RemoteError::AuthorizationRequired) {
      auto marking = set_connector_state(row.key, std::string(NEEDS_SIGN_IN));
      auto marked = co_await std::move(marking);
      CO_TRY(std::move(marked));
    }
    co_return std::unexpected(remote_error(listed.error()));
  }
  co_await keep_plugin_notes(row.key, url);
  std::vector<ToolRecord> records;
  for (const auto& tool : *listed)
    if (auto r = remote_record(row.key, tool)) records.push_back(std::move(*r));
  auto recording = record_listed(row.key, std::move(records));
  auto recorded = co_await std::move(recording);
  CO_TRY(std::move(recorded));
  co_return co_await set_connector_state(row.key, "connected");
}

asio::awaitable<Result<ConnectorInfo>> Connectors::connectors_refresh(ConnectorRef request) {
  if (!valid_key(request.key)) co_return std::unexpected(EngineError::invalid("invalid plugin key"));
  auto reading = connector_row(request.key);
  auto read = co_await std::move(reading);
  auto row = CO_TRY(std::move(read));
  if (!row || row->state == "added")
    co_return std::unexpected(
        EngineError(ErrorCode::InvalidTransition, RetryClass::USER_ACTION, "connect the plugin first"));
  auto refreshing = row->via_broker ? refresh_broker(*row) : refresh_remote(*row);
  auto refreshed = co_await std::move(refreshing);
  CO_TRY(std::move(refreshed));
  co_return co_await connector_get(std::move(request.key));
}

asio::awaitable<Result<ConnectorListResponse>> Connectors::connectors_disconnect(ConnectorRef request) {
  if (!valid_key(request.key)) co_return std::unexpected(EngineError::invalid("invalid plugin key"));
  cancel_flows_of(request.key);
  auto reading = connector_row(request.key);
  auto read = co_await std::move(reading);
  auto row = CO_TRY(std::move(read));
  if (!row && !catalog::entry(request.key))
    co_return std::unexpected(EngineError::not_found(fmt::format("no plugin named {}", request.key)));

  // The sign-in first: should the store fail, the broker account is still
  // there for the row that stays.
  auto store = engine_.connector_store(request.key);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto removing = store->remove();
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(auth_error(removed.error()));

  if (row && row->broker_account) {
    auto making = broker_.broker_client();
    auto made = co_await std::move(making);
    if (made) {
      auto deleting = made->delete_account(*row->broker_account);
      auto deleted = co_await std::move(deleting);
      if (!deleted) co_return std::unexpected(broker_error(static_cast<unsigned>(deleted.error())));
    } else if (made.error().code != ErrorCode::Unauthorized) {
      // Without a usable broker key there is no account to reach.
      co_return std::unexpected(std::move(made.error()));
    }
  }

  auto deleting_row = engine_.storage().read(
      [](Connection& c, const std::string& key) -> Result<void> {
        TRY(c.execute("DELETE FROM connectors WHERE key = ?", key));
        return ok();
      },
      request.key);
  auto deleted_row = co_await std::move(deleting_row);
  CO_TRY(std::move(deleted_row));
  co_return co_await connectors_list();
}

}  // namespace tarn_engine::connectors
