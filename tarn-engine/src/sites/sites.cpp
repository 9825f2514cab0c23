/*
 * Resolves the two favicon lookup hosts from the environment and carries the two site requests to
 * the code that answers them. The icon lookup gets the whole Sites object, while the preview
 * lookup gets only its card store.
 */
#include "tarn-engine/src/sites/sites.hpp"

#include <cstdlib>

#include "tarn-engine/src/sites/site_icon.hpp"

namespace tarn_engine::sites {

namespace {

std::string service(const char* setting, const char* fallback) {
  const char* value = std::getenv(setting);
  if (value == nullptr) return fallback;
  // An unset setting and one that is not a valid domain end the same way, with the fallback; no
  // error is raised.
  return site_icon::valid_domain(value) ? std::string(value) : std::string(fallback);
}

}  // namespace

std::pair<std::string, std::string> services_from_env() {
  return {service(FIRST_SERVICE_SETTING, FIRST_SERVICE), service(SECOND_SERVICE_SETTING, SECOND_SERVICE)};
}

boost::asio::awaitable<Result<tarn_domain::api::SiteIconResponse>> Sites::site_icon(
    tarn_domain::api::SiteIconRequest request) {
  co_return co_await site_icon::site_icon(*this, std::move(request));
}

boost::asio::awaitable<Result<tarn_domain::api::SitePreviewResponse>> Sites::site_preview(
    tarn_domain::api::SitePreviewRequest request) {
  co_return co_await link_preview::site_preview(cards_, std::move(request));
}

}  // namespace tarn_engine::sites
