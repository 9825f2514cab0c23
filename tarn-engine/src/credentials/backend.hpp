// CredentialBackend: the engine's secret store, chosen once at start-up and
// kept by the engine unchanged. It is either a store (the platform's, or one
// kept only in memory) or the reason no store is available; every call on a
// backend without a store fails with CREDENTIAL_STORE_UNAVAILABLE and that
// reason. Calls block: run them through runtime::run_blocking.
//
// Secrets are never logged; callers must not put them into messages either.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::platform {
class SecretStore;
}

namespace tarn_engine::credentials {

// Switches the service name to the separate one for smoke runs, unless the
// name has already been fixed (read once). Called for --smoke-keychain.
void use_smoke_service();
// The service name in use; the first call fixes it.
std::string_view service();

class CredentialBackend {
 public:
  // The platform store; when it cannot be opened the backend keeps the reason
  // "Keychain: {}" instead. Never fails itself.
  static CredentialBackend platform_default();
  // A store that lives only in memory; "in-memory store: {}" when it cannot be made.
  static CredentialBackend in_memory();
  // A backend over a store the caller made (tests count and script its calls).
  static CredentialBackend with_store(std::shared_ptr<platform::SecretStore> store);

  CredentialBackend(CredentialBackend&&) noexcept;
  CredentialBackend& operator=(CredentialBackend&&) noexcept;
  ~CredentialBackend();

  bool available() const { return store_ != nullptr; }
  bool is_in_memory() const { return in_memory_; }
  // Why there is no store; empty when there is one.
  const std::string& unavailable_reason() const { return reason_; }
  // A clone of the shared store handle for one blocking operation; null when unavailable.
  std::shared_ptr<platform::SecretStore> store() const { return store_; }

  // Failures are the store states as errors ("{action}: the credential store
  // is locked" / "... is not available") with the actions "reading the key",
  // "saving the key" and "deleting the key"; never the store's own text.
  // The secret of `account` under the service in use; none when there is no entry.
  Result<std::optional<std::string>> get_secret(std::string_view account) const;
  Result<void> set_secret(std::string_view account, std::string_view secret) const;
  // True when an entry was there.
  Result<bool> delete_secret(std::string_view account) const;

 private:
  CredentialBackend(std::shared_ptr<platform::SecretStore> store, std::string reason, bool in_memory);
  // Shared so that the engine and copies handed to workers use one store.
  std::shared_ptr<platform::SecretStore> store_;
  std::string reason_;
  bool in_memory_ = false;
};

}  // namespace tarn_engine::credentials
