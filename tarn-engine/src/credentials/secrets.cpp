/*
 * Checks provider ids and secrets, and wraps the platform store's blocking get, set and remove.
 * The store calls reduce a failure to a CredentialState: a read hands that state back for its
 * caller to judge, while a write or delete turns it into an EngineError at once through
 * store_error. All three pass the same service() name, so a read looks where a write put the
 * secret.
 */
#include "tarn-engine/src/credentials/secrets.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/platform/secret_store.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::credentials {

using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

Result<void> validate_provider(std::string_view provider_id) {
  // Plain byte ranges, so the locale plays no part and the bytes of a multi-byte UTF-8 character
  // are refused one by one.
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  // The loop below would let an empty id pass, so emptiness is tested here.
  bool good = !provider_id.empty() && provider_id.size() <= 64;
  for (char c : provider_id) good = good && allowed(c);
  if (!good)
    return std::unexpected(
        error::EngineError::invalid("provider_id must be lowercase letters, digits and dashes"));
  return ok();
}

Result<std::string> checked_secret(std::string_view secret) {
  const auto refused = [] {
    return std::unexpected(error::EngineError::invalid("the key is empty or too long"));
  };
  // Tested before the trim, so the trim is not given a text whose length does not fit a signed
  // 32-bit integer.
  if (secret.size() > INT32_MAX) return refused();
  // Trimmed by code point with the White_Space property, so a pasted no-break
  // space or line separator goes too; an ill-formed byte stops the trim.
  const std::string_view kept = util::trim_unicode(secret);
  // 8192 counts bytes, not characters.
  if (kept.empty() || kept.size() > 8192 || kept.find('\0') != std::string_view::npos) return refused();
  // The limit applies to what is left: 8200 bytes of which 10 are trailing spaces become 8190 and
  // are kept.
  return std::string(kept);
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
  // There are two layers: `got` is the outcome of the call and `*got` is the item, which can be
  // absent although the call succeeded.
  if (!*got) return std::unexpected(CredentialState::missing);
  return std::move(**got);
}

// Neither this nor store_delete touches SecretCache. Whoever runs them has to follow a success
// with put or erase, because a lookup answers from the cache before it asks the store.
Result<void> store_write(std::shared_ptr<platform::SecretStore> store, std::string provider_id,
                         std::string secret) {
  if (!store) return std::unexpected(store_error(CredentialState::unavailable, "saving the key"));
  auto done = store->set(service(), provider_id, secret);
  if (!done) return std::unexpected(store_error(failure_state(done.error()), "saving the key"));
  return ok();
}

Result<void> store_delete(std::shared_ptr<platform::SecretStore> store, std::string provider_id) {
  if (!store) return std::unexpected(store_error(CredentialState::unavailable, "deleting the key"));
  auto done = store->remove(service(), provider_id);
  if (!done) return std::unexpected(store_error(failure_state(done.error()), "deleting the key"));
  return ok();
}

}  // namespace tarn_engine::credentials
