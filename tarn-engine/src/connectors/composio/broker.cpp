/*
 * Chooses the credentials and base URL for each broker client and keeps one cached toolkit list in
 * memory. toolkits answers from that cache while it is fresh; otherwise it makes a client and
 * hands it to fetch_toolkits, which replaces the cache. The slug lookup reads only what an earlier
 * fetch left behind. Two mutexes guard the base URL and the cache separately, and neither is held
 * across a co_await.
 */
#include "tarn-engine/src/connectors/composio/broker.hpp"

#include "domain/api/connectors.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/connectors/catalog.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::connectors::composio {

namespace asio = boost::asio;

Broker::Broker(Engine& engine, ErrorOf to_error)
    : engine_(engine), to_error_(std::move(to_error)), now_ms_([] { return util::now_ms(); }) {}

std::string Broker::base_url() const {
  std::lock_guard lock(base_mu_);
  return base_url_;
}

void Broker::set_base_url(std::string url) {
  std::lock_guard lock(base_mu_);
  base_url_ = std::move(url);
}

// A failed sign-in check or token request ends the call; the stored key is not tried in its place.
asio::awaitable<Result<Client>> Broker::broker_client() {
  auto asking = engine_.cloud().cloud_signed_in();
  auto cloud_in = co_await std::move(asking);
  const bool signed_in = CO_TRY(std::move(cloud_in));
  std::string key, base;
  if (signed_in) {
    cloud::CloudConfig config = engine_.cloud().config();
    // Copied out before the next statement moves config away.
    base = config.gateway_url + "/composio";
    auto token = engine_.cloud().cloud_token(std::move(config));
    auto taken = co_await std::move(token);
    key = CO_TRY(std::move(taken));
  } else {
    auto reading = engine_.credentials().read_secret("composio");
    auto secret = co_await std::move(reading);
    // Only NotFound means no key was stored; any other read error passes through the line below
    // unchanged.
    if (!secret && secret.error().code == error::ErrorCode::NotFound)
      co_return std::unexpected(to_error_(BrokerError::NoKey));
    key = CO_TRY(std::move(secret));
    base = base_url();
  }
  auto making = Client::create(std::move(key), std::move(base));
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(to_error_(made.error()));
  co_return std::move(*made);
}

std::optional<std::pair<std::int64_t, Toolkits>> Broker::cached() const {
  std::lock_guard lock(catalog_mu_);
  return catalog_cache_;
}

asio::awaitable<Result<Toolkits>> Broker::toolkits() {
  // An age of 21,599,999 ms is still served, 21,600,000 fetches again. Callers that find the list
  // stale at the same time each fetch, and the last to finish is kept.
  if (auto cache = cached(); cache && now_ms_() - cache->first < CATALOG_MAX_AGE_MS) co_return cache->second;
  auto making = broker_client();
  auto made = co_await std::move(making);
  // Lives in this coroutine's frame because fetch_toolkits takes it by reference and uses it
  // across a suspension.
  const Client client = CO_TRY(std::move(made));
  auto fetching = fetch_toolkits(client);
  co_return co_await std::move(fetching);
}

asio::awaitable<Result<Toolkits>> Broker::fetch_toolkits(const Client& client) {
  auto fetching = client.toolkits();
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(to_error_(fetched.error()));
  auto list = std::make_shared<const std::vector<Toolkit>>(std::move(*fetched));
  {
    std::lock_guard lock(catalog_mu_);
    // The age counts from the end of the fetch. Holders of the previous list keep it alive through
    // their own shared_ptr.
    catalog_cache_.emplace(now_ms_(), list);
  }
  co_return list;
}

std::optional<Toolkit> Broker::catalog_toolkit_by_slug(std::string_view slug) const {
  // The copied shared_ptr keeps the list alive during the walk, even if a fetch replaces the cache
  // meanwhile.
  const auto cache = cached();
  if (!cache) return std::nullopt;
  for (const auto& t : *cache->second)
    if (t.slug == slug) return t;
  return std::nullopt;
}

// The key can differ from the slug, so the slug travels along in `toolkit`; connectors_logo looks
// the toolkit up by it.
std::vector<tarn_domain::api::CatalogPlugin> catalog_plugins(const std::vector<Toolkit>& toolkits) {
  std::vector<tarn_domain::api::CatalogPlugin> out;
  out.reserve(toolkits.size());
  for (const auto& t : toolkits)
    out.push_back({.key = toolkit_key(t.slug),
                   .toolkit = t.slug,
                   .name = t.name,
                   .description = t.description,
                   .categories = t.categories});
  return out;
}

}  // namespace tarn_engine::connectors::composio
