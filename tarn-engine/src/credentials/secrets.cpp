#include "tarn-engine/src/credentials/secrets.hpp"

#include <fmt/format.h>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/platform/secret_store.hpp"

namespace tarn_engine::credentials {

using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

Result<void> validate_provider(std::string_view provider_id) {
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  bool good = !provider_id.empty() && provider_id.size() <= 64;
  for (char c : provider_id) good = good && allowed(c);
  if (!good)
    return std::unexpected(
        error::EngineError::invalid("provider_id must be lowercase letters, digits and dashes"));
  return ok();
}

error::EngineError store_error(CredentialState state, std::string_view action) {
  if (state == CredentialState::locked)
    return {ErrorCode::CredentialStoreLocked, RetryClass::USER_ACTION,
            fmt::format("{}: the credential store is locked", action)};
  return {ErrorCode::CredentialStoreUnavailable, RetryClass::USER_ACTION,
          fmt::format("{}: the credential store is not available", action)};
}

CredentialState failure_state(const platform::SecretStoreError& error) {
  return error.kind == platform::SecretStoreError::Kind::NoAccess ? CredentialState::locked
                                                                   : CredentialState::unavailable;
}

std::expected<std::string, CredentialState> store_read(std::shared_ptr<platform::SecretStore> store,
                                                       std::string provider_id) {
  if (!store) return std::unexpected(CredentialState::unavailable);
  auto got = store->get(service(), provider_id);
  if (!got) return std::unexpected(failure_state(got.error()));
  if (!*got) return std::unexpected(CredentialState::missing);
  return std::move(**got);
}

}  // namespace tarn_engine::credentials
