#include "tarn-engine/src/platform/secret_store.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tarn_engine::platform {

namespace {

class MemorySecretStore final : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    std::lock_guard lock(mu_);
    items_[key(service, account)] = std::string(secret);
    return {};
  }
  SecretResult<bool> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    return items_.erase(key(service, account)) > 0;
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace

std::expected<std::unique_ptr<SecretStore>, std::string> open_platform_secret_store() {
  // Secrets are never written to a plain file, so without the macOS Keychain
  // there is no persistent store on this platform.
  return std::unexpected(std::string("no platform secret store is available on this system"));
}

std::expected<std::unique_ptr<SecretStore>, std::string> open_memory_secret_store() {
  return std::unique_ptr<SecretStore>(std::make_unique<MemorySecretStore>());
}

}  // namespace tarn_engine::platform
