/*
 * Opens the keychain store for a connector's sign-in, turning each failure into an engine error,
 * and derives a lower-case dashed key from a server's name.
 */
#include "tarn-engine/src/connectors/connectors.hpp"

#include <fmt/format.h>

#include "tarn-engine/src/credentials/backend.hpp"

namespace tarn_engine::connectors {

using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

Result<oauth::KeychainCredentialStore> connector_store(const credentials::CredentialBackend& backend,
                                                       std::string_view key) {
  // Tested before the key, so without a keychain even an invalid key reports the keychain error.
  if (!backend.available())
    return std::unexpected(EngineError(ErrorCode::CredentialStoreUnavailable, RetryClass::USER_ACTION,
                                       "plugin sign-ins need the system keychain, which is not available"));
  auto store = oauth::KeychainCredentialStore::make(backend, key);
  if (!store) return std::unexpected(EngineError::invalid("invalid plugin key"));
  return std::move(*store);
}

std::string server_key(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      // A dash is only noted here and written before the next letter or digit, so runs collapse
      // and the ends stay bare: "My  Server (v2)!" gives "my-server-v2". A name without ASCII
      // letters or digits gives an empty key.
      dash = !out.empty();
      continue;
    }
    if (dash) out.push_back('-');
    dash = false;
    out.push_back(letter && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace tarn_engine::connectors
