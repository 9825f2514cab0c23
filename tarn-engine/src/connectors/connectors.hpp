// What configured MCP servers and the agent use of the connectors before
// connectors exist: marked stand-ins with the connectors' own refusals.
// The token store of a sign-in key is the system keychain's, which this
// build has none of, so every open fails as a store that cannot open; and no
// plugin is ever connected, so a call of a plugin's tool is refused.
#pragma once
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::connectors {

// The OAuth tokens kept for one sign-in key.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // A usable access token for the endpoint; none when there is none.
  virtual Result<std::optional<std::string>> access_token(std::string_view url) = 0;
  virtual Result<void> remove() = 0;
};

// Stand-in: "plugin sign-ins need the system keychain, which is not
// available" (CREDENTIAL_STORE_UNAVAILABLE, USER_ACTION) for a valid key,
// "invalid plugin key" for another.
Result<std::unique_ptr<TokenStore>> connector_store(std::string_view key);

// The connector key of a name: ASCII letters lower-cased, digits kept,
// every other character a "-", runs of "-" as one, none at either end.
std::string server_key(std::string_view name);

// Stand-in: "plugin {} is not connected" (NOT_FOUND, NEVER).
error::EngineError not_connected(std::string_view key);

}  // namespace tarn_engine::connectors
