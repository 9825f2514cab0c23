// Credential records. Only the state of a stored credential is declared so
// far; it travels in "credentials_changed".
#pragma once
#include <cstdint>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class CredentialState : std::uint8_t { stored, missing, locked, unavailable };
TARN_JSON_ENUM(CredentialState, "stored", "missing", "locked", "unavailable");

}  // namespace tarn_domain::api
