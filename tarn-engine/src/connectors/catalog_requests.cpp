// The broker's toolkits as the person browses them: the catalog (empty and
// not live when the broker cannot be asked) and a toolkit's logo as a data
// URL, fetched once per slug and kept, a failure included, for the life of
// the process.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/sites/site_icon.hpp"

namespace tarn_engine::connectors {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::ConnectorCatalogResponse;
using tarn_domain::api::ConnectorLogoRequest;
using tarn_domain::api::SiteIconResponse;

namespace {

// The whole fetch of one logo, redirects included.
constexpr std::chrono::seconds LOGO_LIMIT{6};

asio::awaitable<std::optional<std::string>> fetch_logo(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !site_icon::valid_domain(parsed->host())) co_return std::nullopt;
  std::string host(parsed->host());
  asio::steady_timer limit(co_await asio::this_coro::executor, LOGO_LIMIT);
  auto raced = co_await (site_icon::first_image(std::move(url), std::move(host), true) ||
                         limit.async_wait(asio::use_awaitable));
  if (raced.index() != 0) co_return std::nullopt;
  auto& image = std::get<0>(raced);
  if (!image) co_return std::nullopt;
  co_return site_icon::data_url(image->first, image->second);
}

}  // namespace

asio::awaitable<Result<ConnectorCatalogResponse>> Connectors::connectors_catalog() {
  auto listing = broker_.toolkits();
  auto listed = co_await std::move(listing);
  if (!listed) co_return ConnectorCatalogResponse{.plugins = {}, .live = false};
  co_return ConnectorCatalogResponse{.plugins = composio::catalog_plugins(**listed), .live = true};
}

asio::awaitable<Result<SiteIconResponse>> Connectors::connectors_logo(ConnectorLogoRequest request) {
  if (!composio::toolkit_ok(request.toolkit)) co_return std::unexpected(EngineError::invalid("not a plugin"));
  {
    std::lock_guard lock(logos_mu_);
    if (auto it = logos_.find(request.toolkit); it != logos_.end()) co_return SiteIconResponse{it->second};
  }
  // A failed fetch leaves whatever list is cached, which is asked next.
  auto listing = broker_.toolkits();
  co_await std::move(listing);
  std::optional<std::string> logo;
  if (auto toolkit = broker_.catalog_toolkit_by_slug(request.toolkit); toolkit && toolkit->logo) {
    auto fetching = fetch_logo(*toolkit->logo);
    logo = co_await std::move(fetching);
  }
  std::lock_guard lock(logos_mu_);
  logos_[request.toolkit] = logo;
  co_return SiteIconResponse{std::move(logo)};
}

}  // namespace tarn_engine::connectors
