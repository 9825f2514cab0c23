// Secret reads and checks: the provider-id rule, the secret rule of a set, the one conversion of a store
// state into an error, the blocking store read, and Probe, the outcome of one lookup through the engine's
// secret cache (SecretCache::probe, read_secret).
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "domain/api/credentials.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::platform {
class SecretStore;
struct SecretStoreError;
}  // namespace tarn_engine::platform

namespace tarn_engine::credentials {

using tarn_domain::api::CredentialState;

// 1 to 64 bytes of "a"-"z", "0"-"9" and "-"; anything else is INVALID_REQUEST
// "provider_id must be lowercase letters, digits and dashes".
Result<void> validate_provider(std::string_view provider_id);

// The secret to keep for a set: `secret` without leading and trailing Unicode
// white space (nothing inside changes). Empty after trimming, over 8192 UTF-8
// bytes, or holding a NUL byte: INVALID_REQUEST "the key is empty or too long".
// The message never quotes the secret.
Result<std::string> checked_secret(std::string_view secret);

// "{action}: the credential store is locked" (CREDENTIAL_STORE_LOCKED) for the
// state locked, "{action}: the credential store is not available"
// (CREDENTIAL_STORE_UNAVAILABLE) for any other; USER_ACTION. Never carries the
// store's own text, which may describe the user's keychain.
error::EngineError store_error(CredentialState state, std::string_view action);

// The state a failed store call stands for: no access to the platform's
// storage is locked, anything else unavailable.
CredentialState failure_state(const platform::SecretStoreError& error);

// Blocking: run it on the blocking pool with its own clone of the handle. The
// secret under (service(), provider id), or the state missing (no item),
// locked (no access to the platform's storage) or unavailable (anything else).
std::expected<std::string, CredentialState> store_read(std::shared_ptr<platform::SecretStore> store,
                                                       std::string provider_id);

// Blocking, like store_read. The error is store_error of the failure's state
// with "saving the key" / "deleting the key"; deleting an id with no item is done.
Result<void> store_write(std::shared_ptr<platform::SecretStore> store, std::string provider_id,
                         std::string secret);
Result<void> store_delete(std::shared_ptr<platform::SecretStore> store, std::string provider_id);

// The outcome of one lookup: the secret when it was found and asked for, else
// a state (stored only when the secret was not asked for).
class Probe {
 public:
  struct Secret {
    std::string text;
  };
  struct State {
    CredentialState state = CredentialState::missing;
  };

  // Asio needs a default value for a coroutine that ends by an exception.
  Probe() : value_(State{CredentialState::unavailable}) {}
  static Probe secret(std::string text) { return Probe(Secret{std::move(text)}); }
  static Probe state(CredentialState s) { return Probe(State{s}); }

  // Null for a state.
  const std::string* secret_text() const {
    const auto* s = std::get_if<Secret>(&value_);
    return s ? &s->text : nullptr;
  }
  // None for a secret.
  std::optional<CredentialState> state_value() const {
    const auto* s = std::get_if<State>(&value_);
    return s ? std::optional<CredentialState>(s->state) : std::nullopt;
  }
  std::string* secret_text() {
    auto* s = std::get_if<Secret>(&value_);
    return s ? &s->text : nullptr;
  }

 private:
  explicit Probe(std::variant<Secret, State> v) : value_(std::move(v)) {}
  std::variant<Secret, State> value_;
};

}  // namespace tarn_engine::credentials
