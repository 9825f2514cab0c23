// What configured MCP servers and the agent use of the connectors: the
// token store of a sign-in key, and the key of a name.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "tarn-engine/src/connectors/oauth/store.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::credentials {
class CredentialBackend;
}

namespace tarn_engine::connectors {

// The OAuth token store of a sign-in key (a connector's key, or "host--"
// and a configured server's name). Fails "plugin sign-ins need the system
// keychain, which is not available" (CREDENTIAL_STORE_UNAVAILABLE,
// USER_ACTION) without a backend, "invalid plugin key" for a bad key.
Result<oauth::KeychainCredentialStore> connector_store(const credentials::CredentialBackend& backend,
                                                       std::string_view key);

// The connector key of a name: ASCII letters lower-cased, digits kept,
// every other character a "-", runs of "-" as one, none at either end.
std::string server_key(std::string_view name);

}  // namespace tarn_engine::connectors
