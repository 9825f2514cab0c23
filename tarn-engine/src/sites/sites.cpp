// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "tarn-engine/src/sites/sites.hpp"

#include "tarn-engine/src/site_icon/site_icon.hpp"

namespace tarn_engine::sites {

boost::asio::awaitable<Result<tarn_domain::api::SiteIconResponse>> Sites::site_icon(
    tarn_domain::api::SiteIconRequest request) {
  co_return co_await site_icon::site_icon(*this, std::move(request));
}

boost::asio::awaitable<Result<tarn_domain::api::SitePreviewResponse>> Sites::site_preview(
    tarn_domain::api::SitePreviewRequest request) {
  co_return co_await link_preview::site_preview(cards_, std::move(request));
}

}  // namespace tarn_engine::sites
