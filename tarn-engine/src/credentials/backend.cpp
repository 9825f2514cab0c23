/*
 * Reads, saves and deletes secrets through a platform or in-memory store, filing them under one
 * service name per process. The factories never fail: a store that cannot be opened becomes a null
 * pointer plus a reason, and the three operations check for null first. Store errors are reduced
 * to a credential state and an action before they leave. The service name is shared global state
 * behind a mutex, and the first operation that reaches a store fixes it.
 */
#include "tarn-engine/src/credentials/backend.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "tarn-engine/src/credentials/secrets.hpp"
#include "tarn-engine/src/platform/secret_store.hpp"

namespace tarn_engine::credentials {

namespace {

constexpr std::string_view SERVICE = "app.tarn.desktop";
constexpr std::string_view SMOKE_SERVICE = "app.tarn.desktop.smoke";

std::mutex service_mutex;
bool service_fixed = false;
bool smoke = false;

// The store's own text never reaches a message: it may describe the user's keychain.
error::EngineError failure(const platform::SecretStoreError& e, std::string_view action) {
  return store_error(failure_state(e), action);
}

}  // namespace

void use_smoke_service() {
  std::lock_guard lock(service_mutex);
  // Too late once service() has run: a switch then would leave entries saved under one name and
  // looked up under the other.
  if (!service_fixed) smoke = true;
}

std::string_view service() {
  std::lock_guard lock(service_mutex);
  service_fixed = true;
  // Both names are constants, so the returned view stays valid after the lock is released.
  return smoke ? SMOKE_SERVICE : SERVICE;
}

CredentialBackend::CredentialBackend(std::shared_ptr<platform::SecretStore> store, std::string reason,
                                     bool in_memory)
    : store_(std::move(store)), reason_(std::move(reason)), in_memory_(in_memory) {}
// Moving empties store_, so a moved-from backend reports itself as unavailable.
CredentialBackend::CredentialBackend(CredentialBackend&&) noexcept = default;
CredentialBackend& CredentialBackend::operator=(CredentialBackend&&) noexcept = default;
CredentialBackend::~CredentialBackend() = default;

CredentialBackend CredentialBackend::platform_default() {
  auto store = platform::open_platform_secret_store();
  if (!store) return CredentialBackend(nullptr, fmt::format("Keychain: {}", store.error()), false);
  return CredentialBackend(std::move(*store), {}, false);
}

CredentialBackend CredentialBackend::in_memory() {
  auto store = platform::open_memory_secret_store();
  // The in-memory flag is set even when the store could not be made, so is_in_memory() does not
  // imply available().
  if (!store) return CredentialBackend(nullptr, fmt::format("in-memory store: {}", store.error()), true);
  return CredentialBackend(std::move(*store), {}, true);
}

CredentialBackend CredentialBackend::with_store(std::shared_ptr<platform::SecretStore> store) {
  return CredentialBackend(std::move(store), {}, false);
}

namespace {
constexpr std::string_view READING = "reading the key";
constexpr std::string_view SAVING = "saving the key";
constexpr std::string_view DELETING = "deleting the key";
// Carries the state and the action; the reason text is to be had from unavailable_reason().
error::EngineError no_store(std::string_view action) {
  return store_error(CredentialState::unavailable, action);
}
}  // namespace

Result<std::optional<std::string>> CredentialBackend::get_secret(std::string_view account) const {
  if (!store_) return std::unexpected(no_store(READING));
  auto r = store_->get(service(), account);
  if (!r) return std::unexpected(failure(r.error(), READING));
  // An absent entry is a success holding nullopt, not an error.
  return std::move(*r);
}

Result<void> CredentialBackend::set_secret(std::string_view account, std::string_view secret) const {
  if (!store_) return std::unexpected(no_store(SAVING));
  auto r = store_->set(service(), account, secret);
  if (!r) return std::unexpected(failure(r.error(), SAVING));
  return ok();
}

Result<bool> CredentialBackend::delete_secret(std::string_view account) const {
  if (!store_) return std::unexpected(no_store(DELETING));
  auto r = store_->remove(service(), account);
  if (!r) return std::unexpected(failure(r.error(), DELETING));
  return *r;
}

}  // namespace tarn_engine::credentials
