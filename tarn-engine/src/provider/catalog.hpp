// The engine-wide cache of the provider's reasoning catalog: one entry, keyed
// by a digest of the base URL and the key (the key itself is never kept),
// reused for an hour, a failed fetch remembered for five seconds. Lookups are
// serialised; one lookup takes at most three seconds in all and never fails:
// any failure gives nothing.
#pragma once
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tarn-engine/src/provider/client.hpp"

namespace tarn_engine::provider::catalog {

using Clock = std::chrono::steady_clock;
using Fingerprint = std::array<std::uint8_t, 32>;

// BLAKE3 of the base URL's length (u64, little-endian), the base URL and the key.
Fingerprint fingerprint(std::string_view base, std::string_view key);

struct Entry {
  Fingerprint fingerprint{};
  std::shared_ptr<const ReasoningCatalog> models;  // null for a remembered failure
  Clock::time_point expires_at;
};

class CatalogCache {
 public:
  struct Options {
    std::chrono::milliseconds wait{3'000};
    std::chrono::milliseconds fresh_for{3'600'000};
    std::chrono::milliseconds retry_after{5'000};
    // The clock that ages entries; tests move it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  CatalogCache() : CatalogCache(Options{}) {}
  explicit CatalogCache(Options options);
  ~CatalogCache();

  boost::asio::awaitable<std::shared_ptr<const ReasoningCatalog>> get(const Client& client, std::string key);

 private:
  Options options_;
  std::optional<Entry> entry_;
  bool busy_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

}  // namespace tarn_engine::provider::catalog
