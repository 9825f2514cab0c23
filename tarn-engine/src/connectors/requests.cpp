// The methods that change the registry directly: approving a connector's
// tools or withdrawing the approval, in one write transaction, so a refusal
// leaves the tables as they were.

#include <fmt/format.h>

#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::connectors {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::ConnectorApproveRequest;
using tarn_domain::api::ConnectorInfo;

// Key and names are checked before the write transaction opens, so a malformed request is turned
// away without touching the store.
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
    // Approving copies the digest already stored in the tool's row, not one sent with the request,
    // so it covers the schema as last recorded; NULL withdraws it.
    const std::string_view sql =
        approved
            ? "UPDATE connector_tools SET approved_digest = schema_digest WHERE connector = ? AND name = ?"
            : "UPDATE connector_tools SET approved_digest = NULL WHERE connector = ? AND name = ?";
    for (const auto& tool : tools) {
      // Zero changed rows means an unknown tool. The error leaves the method before the commit:
      // with tools a and b and only b unknown, a's update is dropped too.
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
  // The commit is done by now, so the answer shows the stored approvals; an error from this read
  // does not undo them.
  co_return co_await connector_get(std::move(request.key));
}

}  // namespace tarn_engine::connectors
