#include "tarn-engine/src/connectors/connectors.hpp"

#include <fmt/format.h>

namespace tarn_engine::connectors {

using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<TokenStore>> connector_store(std::string_view key) {
  if (!valid_key(key)) return std::unexpected(EngineError::invalid("invalid plugin key"));
  return std::unexpected(EngineError(ErrorCode::CredentialStoreUnavailable, RetryClass::USER_ACTION,
                                     "plugin sign-ins need the system keychain, which is not available"));
}

std::string server_key(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      dash = !out.empty();
      continue;
    }
    if (dash) out.push_back('-');
    dash = false;
    out.push_back(letter && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

EngineError not_connected(std::string_view key) {
  return EngineError::not_found(fmt::format("plugin {} is not connected", key));
}

}  // namespace tarn_engine::connectors
