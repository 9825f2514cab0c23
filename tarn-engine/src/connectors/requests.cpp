// The methods that change the registry directly: approving a connector's
// tools (or withdrawing the approval) and adding a custom connector by URL.
// Each runs in one write transaction, so a refusal leaves the tables as they
// were.

#include <fmt/format.h>

#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::connectors {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::ConnectorAddCustomRequest;
using tarn_domain::api::ConnectorApproveRequest;
using tarn_domain::api::ConnectorInfo;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

asio::awaitable<Result<ConnectorInfo>> Connectors::connectors_approve(ConnectorApproveRequest request) {
  if (!valid_key(request.key)) co_return std::unexpected(EngineError::invalid("invalid plugin key"));
  const bool names_ok =
      !request.tools.empty() && request.tools.size() <= APPROVE_LIMIT &&
      std::ranges::all_of(request.tools, [](const auto& t) { return !t.empty() && t.size() <= 256; });
  if (!names_ok) co_return std::unexpected(EngineError::invalid("name 1-256 tools"));

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto approve = [](Connection& c, const std::string& key, const std::vector<std::string>& tools,
                    bool approved) -> Result<void> {
    const std::string_view sql =
        approved
            ? "UPDATE connector_tools SET approved_digest = schema_digest WHERE connector = ? AND name = ?"
            : "UPDATE connector_tools SET approved_digest = NULL WHERE connector = ? AND name = ?";
    for (const auto& tool : tools) {
      const auto changed = TRY(c.execute(sql, key, tool));
      if (changed == 0)
        return std::unexpected(
            EngineError::not_found(fmt::format("{} has no tool {} (refresh the plugin first)", key, tool)));
    }
    return ok();
  };
  auto approved = co_await tx.run(approve, request.key, std::move(request.tools), request.approved);
  CO_TRY(std::move(approved));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return co_await connector_get(std::move(request.key));
}

asio::awaitable<Result<ConnectorInfo>> Connectors::connectors_add_custom(ConnectorAddCustomRequest request) {
  auto custom = catalog::validate_custom(request.name, request.url);
  if (!custom) co_return std::unexpected(EngineError::invalid(std::move(custom.error())));

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto add = [](Connection& c, const catalog::CustomConnector& custom, std::int64_t now) -> Result<void> {
    struct Existing {
      std::optional<std::string> url;
      bool custom = false;
    };
    using ExistingRow = TARN_COLUMNS(Existing, url, custom);
    auto existing = TRY(c.row<ExistingRow>("SELECT url, custom FROM connectors WHERE key = ?", custom.key));
    if (existing) {
      // The same connector added again keeps its stored name.
      if (existing->custom && existing->url == custom.url) return ok();
      return std::unexpected(
          EngineError(ErrorCode::CommandConflict, RetryClass::NEVER,
                      fmt::format("a plugin named {} already exists with another address", custom.key)));
    }
    const auto count = TRY(c.query_one<std::int64_t>("SELECT COUNT(*) FROM connectors WHERE custom = 1"));
    if (count >= static_cast<std::int64_t>(CUSTOM_LIMIT))
      return std::unexpected(EngineError(ErrorCode::LimitExceeded, RetryClass::NEVER,
                                         fmt::format("at most {} custom plugins", CUSTOM_LIMIT)));
    TRY(
        c.execute("INSERT INTO connectors (key, name, via, url, custom, state, created_at_ms, updated_at_ms) "
                  "VALUES (?, ?, 'remote_mcp', ?, 1, 'added', ?, ?)",
                  custom.key, custom.name, custom.url, now, now));
    return ok();
  };
  auto added = co_await tx.run(add, *custom, util::now_ms());
  CO_TRY(std::move(added));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return co_await connector_get(std::move(custom->key));
}

}  // namespace tarn_engine::connectors
