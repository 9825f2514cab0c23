// Credential records: the state of a provider's stored key, the params naming
// a provider or carrying a key to store, and the answer about one provider.
// No answer ever carries a key: one enters only through CredentialSetRequest,
// which is never written.
#pragma once
#include <cstdint>
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class CredentialState : std::uint8_t { stored, missing, locked, unavailable };
TARN_JSON_ENUM(CredentialState, "stored", "missing", "locked", "unavailable");

// The answer of "credentials.status", "credentials.set" and "credentials.delete".
struct CredentialStatus {
  std::string provider_id;
  CredentialState state = CredentialState::missing;

  bool operator==(const CredentialStatus&) const = default;
};
TARN_JSON_RECORD(CredentialStatus, TARN_FIELD(provider_id), TARN_FIELD(state));

// The params of "credentials.status" and "credentials.delete".
struct CredentialRef {
  std::string provider_id;
};
TARN_JSON_RECORD(CredentialRef, TARN_FIELD(provider_id));

// The params of "credentials.set"; `secret` exactly as the person entered it.
struct CredentialSetRequest {
  std::string provider_id;
  std::string secret;
};
TARN_JSON_RECORD(CredentialSetRequest, TARN_FIELD(provider_id), TARN_FIELD(secret));

}  // namespace tarn_domain::api
