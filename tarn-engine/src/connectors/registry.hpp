// Connectors: the hosted connectors the person can see, owned by the Engine
// (engine.connectors()). The built-in catalog joined with the `connectors`
// rows, each connector's reported tools with the approvals pinned to their
// digests, the sign-in flow map, the "connectors.*" methods that change
// the registry directly, and what agent runs get: the tools offered, the
// opening message's block, and the calls.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/connectors.hpp"
#include "domain/api/credentials.hpp"
#include "domain/api/mcp.hpp"
#include "domain/api/params_records.hpp"
#include "tarn-engine/src/connectors/catalog.hpp"
#include "tarn-engine/src/connectors/composio/broker.hpp"
#include "tarn-engine/src/connectors/flows.hpp"
#include "tarn-engine/src/connectors/records.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Transaction;
}

namespace tarn_engine::connectors {

inline constexpr std::size_t CUSTOM_LIMIT = 32;
inline constexpr std::size_t APPROVE_LIMIT = 512;
inline constexpr std::size_t RUN_CONNECTORS_LIMIT = 32;
inline constexpr std::size_t RUN_TOOLS_LIMIT = 4096;
inline constexpr std::size_t CALL_OUTPUT_LIMIT = 32'768;

// How one recorded call of a connector tool ended, as its `connector_calls`
// row keeps it.
struct CallResult {
  tarn_domain::api::McpCallStatus status = tarn_domain::api::McpCallStatus::SUCCEEDED;
  std::string output;  // redacted, at most CALL_OUTPUT_LIMIT bytes
  bool output_truncated = false;
  std::optional<std::string> note;
  std::string name;  // the connector's display name
};

class Connectors {
 public:
  explicit Connectors(Engine& engine);
  Connectors(const Connectors&) = delete;
  Connectors& operator=(const Connectors&) = delete;

  // --- rows
  boost::asio::awaitable<Result<std::vector<ConnectorRow>>> connector_rows();
  boost::asio::awaitable<Result<std::optional<ConnectorRow>>> connector_row(std::string key);
  // A key without a row changes nothing.
  boost::asio::awaitable<Result<void>> set_connector_state(std::string key, std::string state);
  // In the caller's open write transaction (the caller commits): the first
  // record of an exposed or provider name wins, a row whose exposed name
  // another tool now has goes, and the key's tools not listed go with their
  // approvals. Tools that keep their name keep their approval.
  boost::asio::awaitable<Result<void>> record_tools(storage::Transaction& tx, std::string key,
                                                    std::vector<ToolRecord> records);
  // In one write transaction: the `connectors` row inserted, or updated to
  // "connected" (custom and created_at_ms keeping their first values), and its
  // tools written. Every route of connecting ends here.
  boost::asio::awaitable<Result<void>> connector_connected(Connected row, std::vector<ToolRecord> tools);

  // --- server instructions ("plugin-notes.json" in the data directory)
  // The open session's instructions for `url` when there are any, else the file's.
  boost::asio::awaitable<std::optional<std::string>> plugin_notes(std::string key,
                                                                  std::optional<std::string> url);
  // Keeps the session's instructions for `url` under `key`; failures are ignored.
  boost::asio::awaitable<void> keep_plugin_notes(std::string key, std::string url);

  // The broker's client factory and toolkit cache.
  composio::Broker& broker() { return broker_; }

  // --- what runs get (offered.cpp)
  // The function definitions of the approved tools of the connected ones of
  // `keys` (at most 32), grouped in key order, each group by exposed name.
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> connector_tool_definitions(
      std::vector<std::string> keys);
  // The opening message's block on the run's connectors; `held_back` when the
  // run's connected tools sit behind the catalogue tools.
  boost::asio::awaitable<Result<std::string>> connected_apps_block(std::vector<std::string> keys,
                                                                   bool held_back);

  // --- calls (calls.cpp)
  // One approved tool of a connected connector, recorded in `connector_calls`
  // before it is sent and never retried once it may have acted. An error
  // means it was refused unrecorded, or the store failed.
  boost::asio::awaitable<Result<CallResult>> connector_call(std::string task_id, std::string key,
                                                            std::string exposed, nlohmann::json arguments,
                                                            CancellationToken cancel);
  // Engine open: calls a previous process left RUNNING end UNKNOWN_OUTCOME.
  boost::asio::awaitable<Result<void>> recover_calls();
  // The broker's user id of this data directory, made on first use.
  boost::asio::awaitable<Result<std::string>> broker_user();

  // --- what the person sees
  // Stored while signed in to the cloud account (its gateway stands in for
  // the key), else the state of the stored broker key.
  boost::asio::awaitable<tarn_domain::api::CredentialState> broker_state();
  // Joins the catalog entry and the row (at least one of them is given) with
  // the key's pending flow and tools.
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorInfo>> connector_info(
      const catalog::MarketplaceEntry* entry, std::optional<ConnectorRow> row,
      tarn_domain::api::CredentialState broker);
  // NOT_FOUND "no plugin named {}" without an entry or a row.
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorInfo>> connector_get(std::string key);

  // --- methods
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorListResponse>> connectors_list();
  // Answers at once with a flow: connected or failed already for a custom
  // connector that needs no sign-in, else pending while a task finishes.
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorFlowInfo>> connectors_connect(
      tarn_domain::api::ConnectorRef request);
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorFlowInfo>> connectors_flow(
      tarn_domain::api::ConnectorFlowRef request);
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorFlowInfo>> connectors_cancel(
      tarn_domain::api::ConnectorFlowRef request);
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorInfo>> connectors_approve(
      tarn_domain::api::ConnectorApproveRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorInfo>> connectors_add_custom(
      tarn_domain::api::ConnectorAddCustomRequest request);
  // The connector's tools asked for again and recorded as a whole.
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorInfo>> connectors_refresh(
      tarn_domain::api::ConnectorRef request);
  // Its flows cancelled, its sign-in, broker account and row removed, in that order.
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorListResponse>> connectors_disconnect(
      tarn_domain::api::ConnectorRef request);
  // The broker's toolkits; empty and not live when they cannot be had.
  boost::asio::awaitable<Result<tarn_domain::api::ConnectorCatalogResponse>> connectors_catalog();
  // A toolkit's logo as a data URL, or null; either kept for the process's life.
  boost::asio::awaitable<Result<tarn_domain::api::SiteIconResponse>> connectors_logo(
      tarn_domain::api::ConnectorLogoRequest request);

  // --- sign-in flows
  std::pair<std::string, CancellationToken> new_flow(std::string key,
                                                     std::optional<std::string> authorization_url);
  Result<tarn_domain::api::ConnectorFlowInfo> flow_info(std::string_view id) const;
  void end_flow(std::string_view id, const Result<void>& outcome);
  void prune_flows();
  std::optional<std::string> pending_flow(std::string_view key) const;
  void cancel_flows_of(std::string_view key);
  // The "connectors" shutdown slot: every flow's token cancelled.
  void connectors_shutdown();

 private:
  boost::asio::awaitable<Result<CallResult>> call_broker(const ConnectorRow& row, std::string slug,
                                                         nlohmann::json arguments, CancellationToken cancel,
                                                         std::chrono::milliseconds timeout);
  boost::asio::awaitable<Result<CallResult>> call_remote(const ConnectorRow& row, std::string name,
                                                         std::string approved, nlohmann::json arguments,
                                                         CancellationToken cancel,
                                                         std::chrono::milliseconds timeout);
  // One transaction: the listed tools recorded as the key's whole list.
  boost::asio::awaitable<Result<void>> record_listed(std::string key, std::vector<ToolRecord> records);
  boost::asio::awaitable<Result<void>> refresh_broker(const ConnectorRow& row);
  boost::asio::awaitable<Result<void>> refresh_remote(const ConnectorRow& row);

  Engine& engine_;
  FlowMap flows_;
  composio::Broker broker_;
  // Toolkit slug -> its logo's data URL, or none when it could not be had.
  std::mutex logos_mu_;
  std::map<std::string, std::optional<std::string>, std::less<>> logos_;
};

}  // namespace tarn_engine::connectors
