// The platform's secret store: generic-password items addressed by (service,
// account). On macOS this is the Keychain; on Linux it is the Secret Service
// of the D-Bus session bus (gnome-keyring, KWallet, KeePassXC...) through
// libsecret. Without one, opening reports why; secrets never go to a plain
// file. A store is called from the blocking pool only, possibly from several
// threads at once.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_engine::platform {

// Failures are told apart only as no access to the platform's storage, and
// anything else; a missing entry is not a failure.
struct SecretStoreError {
  enum class Kind { NoAccess, Other };
  Kind kind = Kind::Other;
  std::string message;
};

template <class T>
using SecretResult = std::expected<T, SecretStoreError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretResult<std::optional<std::string>> get(std::string_view service,
                                                       std::string_view account) = 0;
  virtual SecretResult<void> set(std::string_view service, std::string_view account,
                                 std::string_view secret) = 0;
  // True when an entry was there.
  virtual SecretResult<bool> remove(std::string_view service, std::string_view account) = 0;
};

// The operating system's store, or the reason it cannot be opened.
std::expected<std::unique_ptr<SecretStore>, std::string> open_platform_secret_store();
// The Secret Service store with every call (the open included) bounded by
// `call_timeout`; a call that runs out fails with Kind::Other.
std::expected<std::unique_ptr<SecretStore>, std::string> open_secret_service_store(
    std::chrono::milliseconds call_timeout);
// A store that lives only in this process; nothing is persisted.
std::expected<std::unique_ptr<SecretStore>, std::string> open_memory_secret_store();

}  // namespace tarn_engine::platform
