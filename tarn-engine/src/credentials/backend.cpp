#include "tarn-engine/src/credentials/backend.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "tarn-engine/src/platform/secret_store.hpp"

namespace tarn_engine::credentials {

namespace {

constexpr std::string_view SERVICE = "app.tarn.desktop";
constexpr std::string_view SMOKE_SERVICE = "app.tarn.desktop.smoke";

std::mutex service_mutex;
bool service_fixed = false;
bool smoke = false;

error::EngineError store_error(const platform::SecretStoreError& e) {
  using tarn_domain::protocol::ErrorCode;
  using tarn_domain::protocol::RetryClass;
  if (e.kind == platform::SecretStoreError::Kind::NoAccess)
    return {ErrorCode::CredentialStoreLocked, RetryClass::USER_ACTION,
            fmt::format("credential store: {}", e.message)};
  return {ErrorCode::CredentialStoreUnavailable, RetryClass::AFTER_BACKOFF,
          fmt::format("credential store: {}", e.message)};
}

}  // namespace

void use_smoke_service() {
  std::lock_guard lock(service_mutex);
  if (!service_fixed) smoke = true;
}

std::string_view service() {
  std::lock_guard lock(service_mutex);
  service_fixed = true;
  return smoke ? SMOKE_SERVICE : SERVICE;
}

CredentialBackend::CredentialBackend(std::shared_ptr<platform::SecretStore> store, std::string reason,
                                     bool in_memory)
    : store_(std::move(store)), reason_(std::move(reason)), in_memory_(in_memory) {}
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
  if (!store) return CredentialBackend(nullptr, fmt::format("in-memory store: {}", store.error()), true);
  return CredentialBackend(std::move(*store), {}, true);
}

CredentialBackend CredentialBackend::with_store(std::shared_ptr<platform::SecretStore> store) {
  return CredentialBackend(std::move(store), {}, false);
}

namespace {
error::EngineError unavailable(const std::string& reason) {
  return {tarn_domain::protocol::ErrorCode::CredentialStoreUnavailable,
          tarn_domain::protocol::RetryClass::USER_ACTION, reason};
}
}  // namespace

Result<std::optional<std::string>> CredentialBackend::get_secret(std::string_view account) const {
  if (!store_) return std::unexpected(unavailable(reason_));
  auto r = store_->get(service(), account);
  if (!r) return std::unexpected(store_error(r.error()));
  return std::move(*r);
}

Result<void> CredentialBackend::set_secret(std::string_view account, std::string_view secret) const {
  if (!store_) return std::unexpected(unavailable(reason_));
  auto r = store_->set(service(), account, secret);
  if (!r) return std::unexpected(store_error(r.error()));
  return ok();
}

Result<bool> CredentialBackend::delete_secret(std::string_view account) const {
  if (!store_) return std::unexpected(unavailable(reason_));
  auto r = store_->remove(service(), account);
  if (!r) return std::unexpected(store_error(r.error()));
  return *r;
}

}  // namespace tarn_engine::credentials
