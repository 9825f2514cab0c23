// Sites: what the engine keeps of public sites for the life of the process:
// the icon found for each domain (or that none was), the link preview cards,
// and the two favicon lookup services asked for icons.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "domain/api/params_records.hpp"
#include "domain/api/product.hpp"
#include "tarn-engine/src/link_preview/link_preview.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::sites {

// Public favicon lookup services: one answers a sized icon for a site named in
// its query, the other a site's .ico by name. These are the defaults; the
// settings below, read once at open, name others.
inline constexpr const char* FIRST_SERVICE = "t0.gstatic.com";
inline constexpr const char* SECOND_SERVICE = "icons.duckduckgo.com";
inline constexpr const char* FIRST_SERVICE_SETTING = "TARN_FAVICON_SERVICE";
inline constexpr const char* SECOND_SERVICE_SETTING = "TARN_FAVICON_FALLBACK_SERVICE";

// The service hosts the environment names, each kept only when it is a site
// name; otherwise the default.
std::pair<std::string, std::string> services_from_env();

class Sites {
 public:
  Sites(std::string first_service = FIRST_SERVICE, std::string second_service = SECOND_SERVICE)
      : first_service_(std::move(first_service)), second_service_(std::move(second_service)) {}

  const std::string& first_service() const { return first_service_; }
  const std::string& second_service() const { return second_service_; }

  // The stored answer for a domain: none when never looked up; a stored
  // "no icon" is an empty optional inside.
  std::optional<std::optional<std::string>> cached_icon(const std::string& domain) {
    std::lock_guard guard(icons_lock_);
    auto it = icons_.find(domain);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
  }
  // The icons are kept within a byte budget, cleared whole when a store
  // would pass it, as the preview cards are: every domain a page names would
  // otherwise stay in memory for good.
  void store_icon(const std::string& domain, std::optional<std::string> icon) {
    std::lock_guard guard(icons_lock_);
    const std::size_t cost = ENTRY_BYTES + domain.size() + (icon ? icon->size() : 0);
    if (auto old = icons_.find(domain); old != icons_.end()) {
      icons_charged_ -= ENTRY_BYTES + domain.size() + (old->second ? old->second->size() : 0);
      icons_.erase(old);
    }
    if (icons_charged_ + cost > ICON_BYTES) {
      icons_.clear();
      icons_charged_ = 0;
    }
    if (cost > ICON_BYTES) return;
    icons_.emplace(domain, std::move(icon));
    icons_charged_ += cost;
  }
  std::size_t icon_bytes() {
    std::lock_guard guard(icons_lock_);
    return icons_charged_;
  }

  // The icon cache's budget and what each entry is charged besides its texts.
  static constexpr std::size_t ICON_BYTES = 16 * 1024 * 1024;
  static constexpr std::size_t ENTRY_BYTES = 64;

  link_preview::Cards& cards() { return cards_; }

  // "site.icon", "site.preview"
  boost::asio::awaitable<Result<tarn_domain::api::SiteIconResponse>> site_icon(
      tarn_domain::api::SiteIconRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::SitePreviewResponse>> site_preview(
      tarn_domain::api::SitePreviewRequest request);

 private:
  std::string first_service_;
  std::string second_service_;
  std::mutex icons_lock_;
  std::map<std::string, std::optional<std::string>> icons_;
  std::size_t icons_charged_ = 0;
  link_preview::Cards cards_;
};

}  // namespace tarn_engine::sites
