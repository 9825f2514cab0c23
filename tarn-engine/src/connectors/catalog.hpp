// The fixed catalog of hosted services the person can connect without typing
// an address, its lookups, the choice between a service's own MCP endpoint and
// the connector broker, the checks of a connector added by URL, and the key a
// broker toolkit gets. A constant; nothing here does I/O.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::connectors::catalog {

struct MarketplaceEntry {
  std::string_view category;
  std::string_view name;  // its connector key is server_key of it
  std::string_view description;
  std::string_view mark;
  std::string_view website;
  std::string_view logo;
  std::optional<std::string_view> url;            // the hosted MCP endpoint
  std::optional<std::string_view> client_id_env;  // never read while the engine runs
  std::optional<std::string_view> scopes;         // comma-separated
  std::optional<std::string_view> toolkit;        // the broker's slug
  bool requires_auth = true;
};

// The 22 entries in display order.
std::span<const MarketplaceEntry> entries();

// The connector key of a display name (connectors::server_key).
std::string server_key(std::string_view name);

// The entry whose name's key is exactly `key`.
const MarketplaceEntry* entry(std::string_view key);

// Whether the entry is connected through the broker rather than at its own
// endpoint.
bool prefers_broker(const MarketplaceEntry& e);

// A pre-registered OAuth client id; none for every entry.
std::optional<std::string> oauth_client_id(const MarketplaceEntry& e);

// What a connector shows it grants when connected.
std::vector<std::string> permissions(const MarketplaceEntry& e);

}  // namespace tarn_engine::connectors::catalog

namespace tarn_engine::connectors {

// The connector key of a broker toolkit slug: a catalog entry's key when the
// entry has that toolkit, else "tk-" and the slug in key form, at most 32 bytes.
std::string toolkit_key(std::string_view slug);

}  // namespace tarn_engine::connectors
