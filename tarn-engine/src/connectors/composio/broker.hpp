// The engine's side of the connector broker: which key and base URL a broker
// client gets (the cloud gateway while the person is signed in to the cloud,
// else the person's own broker key at the broker base URL setting), and the
// cached toolkit list. Held by the connectors subsystem.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/connectors/composio/client.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_domain::api {
struct CatalogPlugin;
}

namespace tarn_engine::connectors::composio {

using Toolkits = std::shared_ptr<const std::vector<Toolkit>>;

class Broker {
 public:
  static constexpr std::string_view DEFAULT_BASE_URL = "https://backend.composio.dev/api/v3.1";
  // A fetched toolkit list is used for six hours.
  static constexpr std::int64_t CATALOG_MAX_AGE_MS = 21'600'000;

  // `to_error` words a broker failure kind as the engine error the person sees.
  using ErrorOf = std::function<error::EngineError(BrokerError)>;
  Broker(Engine& engine, ErrorOf to_error);

  // The base URL used with the person's own key; the tests point it at their broker.
  std::string base_url() const;
  void set_base_url(std::string url);
  // Wall-clock milliseconds; the tests set their own.
  void use_clock(std::function<std::int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

  // A client for the next broker operation: the cloud gateway's "/composio"
  // with a fresh cloud token when signed in to the cloud (its failures as
  // they come), else the stored "composio" secret at the base URL (none
  // stored: the NoKey error).
  boost::asio::awaitable<Result<Client>> broker_client();

  // The broker's toolkits: the cached list while younger than six hours,
  // else a fresh fetch that replaces the cache as a whole. A failed fetch
  // leaves the cache as it was.
  boost::asio::awaitable<Result<Toolkits>> toolkits();
  // The fetch behind toolkits, with a client already made.
  boost::asio::awaitable<Result<Toolkits>> fetch_toolkits(const Client& client);
  // The cached list and its fetch time, without fetching.
  std::optional<std::pair<std::int64_t, Toolkits>> cached() const;
  // A copy of the first cached toolkit with exactly this slug; no fetch, the
  // cache's age unread.
  std::optional<Toolkit> catalog_toolkit_by_slug(std::string_view slug) const;

 private:
  Engine& engine_;
  ErrorOf to_error_;
  std::function<std::int64_t()> now_ms_;
  mutable std::mutex base_mu_;
  std::string base_url_{DEFAULT_BASE_URL};
  // Held only to copy or replace the pair; the list itself never changes.
  mutable std::mutex catalog_mu_;
  std::optional<std::pair<std::int64_t, Toolkits>> catalog_cache_;
};

// The catalog entries of toolkits, in order: the key of the catalog entry
// naming the toolkit, else one made from its slug; the logo stays behind.
std::vector<tarn_domain::api::CatalogPlugin> catalog_plugins(const std::vector<Toolkit>& toolkits);

}  // namespace tarn_engine::connectors::composio
