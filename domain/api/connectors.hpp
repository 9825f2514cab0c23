// Hosted connector records: the person's connectors with their state,
// permissions and tools, the connector broker's toolkit catalog, a sign-in
// flow, and the requests of the "connectors.*" methods. The answers are only
// written, every key always (an unset optional as null) except a connector's
// `toolkit`, left out when unset; the requests are only read, every key
// required and undeclared keys refused.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/credentials.hpp"
#include "domain/api/mcp.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// The texts in the line below stand in the enumerators' order and are what clients see, so a new
// enumerator needs its text at the same place in both lists.
enum class ConnectorVia : std::uint8_t { remote_mcp, composio };
TARN_JSON_ENUM(ConnectorVia, "remote_mcp", "composio");

// Where one connector stands, as ConnectorInfo reports it. There is no failed state here: a
// sign-in that fails or is canceled shows in ConnectorFlowState instead.
enum class ConnectorState : std::uint8_t {
  available,
  needs_broker_key,
  connecting,
  connected,
  needs_sign_in
};
TARN_JSON_ENUM(ConnectorState, "available", "needs_broker_key", "connecting", "connected", "needs_sign_in");

// The state of one sign-in flow, not of the connector it belongs to. "connected" exists in both
// enums, so check which record a text came from.
enum class ConnectorFlowState : std::uint8_t { pending, connected, failed, canceled };
TARN_JSON_ENUM(ConnectorFlowState, "pending", "connected", "failed", "canceled");

struct ConnectorToolInfo {
  std::string name;
  std::string exposed_name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Starts false, so a tool is written as read-only only when the code filling the record says so.
  bool read_only = false;
  // The trailing underscore is there because `new` is a C++ keyword.
  McpToolState state = McpToolState::new_;

  bool operator==(const ConnectorToolInfo&) const = default;
};
// `optional()` without `skip_none()` keeps the key: a tool without a title is written with
// "title":null.
TARN_JSON_RECORD(ConnectorToolInfo, TARN_FIELD(name), TARN_FIELD(exposed_name), TARN_FIELD(title).optional(),
                 TARN_FIELD(description).optional(), TARN_FIELD(read_only), TARN_FIELD(state));

struct ConnectorInfo {
  std::string key;
  std::string name;
  std::optional<std::string> category;
  std::string description;
  std::optional<std::string> logo;
  std::string mark;
  std::optional<std::string> website;
  ConnectorVia via = ConnectorVia::remote_mcp;
  bool custom = false;
  std::optional<std::string> url;
  // Starts true, so code that builds a connector needing no sign-in has to clear it.
  bool requires_auth = true;
  ConnectorState state = ConnectorState::available;
  // The same kind of id as in ConnectorFlowInfo and ConnectorFlowRef; null when unset.
  std::optional<std::string> flow_id;
  std::vector<std::string> permissions;
  std::vector<ConnectorToolInfo> tools;
  std::optional<std::string> toolkit;

  bool operator==(const ConnectorInfo&) const = default;
};
// Only `toolkit` has `skip_none()`. With both unset, `website` is written as null while "toolkit"
// does not appear at all, so a client must accept its absence.
TARN_JSON_RECORD(ConnectorInfo, TARN_FIELD(key), TARN_FIELD(name), TARN_FIELD(category).optional(),
                 TARN_FIELD(description), TARN_FIELD(logo).optional(), TARN_FIELD(mark),
                 TARN_FIELD(website).optional(), TARN_FIELD(via), TARN_FIELD(custom),
                 TARN_FIELD(url).optional(), TARN_FIELD(requires_auth), TARN_FIELD(state),
                 TARN_FIELD(flow_id).optional(), TARN_FIELD(permissions), TARN_FIELD(tools),
                 TARN_FIELD(toolkit).optional().skip_none());

// `broker_key` carries the state of the key, never the key itself, and reads "missing" until the
// code filling the answer sets it.
struct ConnectorListResponse {
  std::vector<ConnectorInfo> connectors;
  CredentialState broker_key = CredentialState::missing;

  bool operator==(const ConnectorListResponse&) const = default;
};
TARN_JSON_RECORD(ConnectorListResponse, TARN_FIELD(connectors), TARN_FIELD(broker_key));

// Unlike in ConnectorInfo, `toolkit` is a plain string here, so its key is written for every
// catalog entry, even when the text is empty.
struct CatalogPlugin {
  std::string key;
  std::string toolkit;
  std::string name;
  std::string description;
  std::vector<std::string> categories;

  bool operator==(const CatalogPlugin&) const = default;
};
TARN_JSON_RECORD(CatalogPlugin, TARN_FIELD(key), TARN_FIELD(toolkit), TARN_FIELD(name),
                 TARN_FIELD(description), TARN_FIELD(categories));

struct ConnectorCatalogResponse {
  std::vector<CatalogPlugin> plugins;
  bool live = false;

  bool operator==(const ConnectorCatalogResponse&) const = default;
};
TARN_JSON_RECORD(ConnectorCatalogResponse, TARN_FIELD(plugins), TARN_FIELD(live));

// Carries both the flow's id and the connector's key, so a client can match a flow to its
// connector without a second lookup.
struct ConnectorFlowInfo {
  std::string flow_id;
  std::string key;
  ConnectorFlowState state = ConnectorFlowState::pending;
  std::optional<std::string> authorization_url;
  std::optional<std::string> message;

  bool operator==(const ConnectorFlowInfo&) const = default;
};
TARN_JSON_RECORD(ConnectorFlowInfo, TARN_FIELD(flow_id), TARN_FIELD(key), TARN_FIELD(state),
                 TARN_FIELD(authorization_url).optional(), TARN_FIELD(message).optional());

struct ConnectorRef {
  std::string key;

  bool operator==(const ConnectorRef&) const = default;
};
TARN_JSON_RECORD(ConnectorRef, TARN_FIELD(key));

// Names a flow, where ConnectorRef names a connector. The two are not interchangeable: a body with
// "key" is refused here as undeclared.
struct ConnectorFlowRef {
  std::string flow_id;

  bool operator==(const ConnectorFlowRef&) const = default;
};
TARN_JSON_RECORD(ConnectorFlowRef, TARN_FIELD(flow_id));

struct ConnectorLogoRequest {
  std::string toolkit;

  bool operator==(const ConnectorLogoRequest&) const = default;
};
TARN_JSON_RECORD(ConnectorLogoRequest, TARN_FIELD(toolkit));

// One flag covers every tool listed, so approving some tools and withdrawing others takes two
// requests.
struct ConnectorApproveRequest {
  std::string key;
  std::vector<std::string> tools;
  bool approved = false;

  bool operator==(const ConnectorApproveRequest&) const = default;
};
// "approved" is not `defaulted()`, so the member's false is no fallback for a body that leaves the
// key out; such a body is refused.
TARN_JSON_RECORD(ConnectorApproveRequest, TARN_FIELD(key), TARN_FIELD(tools), TARN_FIELD(approved));

struct ConnectorAddCustomRequest {
  std::string name;
  std::string url;

  bool operator==(const ConnectorAddCustomRequest&) const = default;
};
TARN_JSON_RECORD(ConnectorAddCustomRequest, TARN_FIELD(name), TARN_FIELD(url));

}  // namespace tarn_domain::api
