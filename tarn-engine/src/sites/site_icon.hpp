// Site icons: a domain name turned into one small image as a data: URL, or
// nothing. Four candidates are fetched at once (two public favicon services,
// the site's favicon.ico and its touch icon), within five seconds, and the
// best by a fixed ranking is remembered for the life of the process. The
// checks and the fetch are shared with connector logos.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "domain/api/params_records.hpp"
#include "domain/api/product.hpp"
#include "tarn-engine/src/util/data_url.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::sites {
class Sites;
}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn_engine::site_icon {

// Which candidate an image came from; the order is also the preference on ties.
enum class Source : std::uint8_t { first_service = 0, site_favicon = 1, second_service = 2, touch_icon = 3 };

struct Icon {
  Source source = Source::first_service;
  std::uint32_t size = 0;
  std::string data_url;
};

// Trimmed, lower-cased, one leading "www." removed.
std::string normalised(std::string_view domain);
// Whether the text names a public site: labels of a-z, 0-9 and "-", at least
// one dot, no numeric address, not .local or .localhost.
bool valid_domain(std::string_view text);
// https on port 443, no user or password, on the domain or a subdomain of it.
bool image_url_allowed(const boost::urls::url_view& url, std::string_view domain);
// The width in pixels of a PNG, ICO, GIF, WebP or JPEG image, read from its header.
std::optional<std::uint32_t> pixel_size(std::string_view bytes);
using util::data_url;
// The ranking: the largest of the services and favicon.ico (counted up to 64
// pixels), unless a touch icon exists and that best is under 32 pixels.
std::optional<std::string> best(const std::vector<Icon>& results);
// The media type an icon may have, from a content-type header; none when it is
// not an accepted image type.
std::optional<std::string> image_media_type(std::string_view content_type, bool svg);

// One image from `url`, which it and its redirects (at most three requests)
// must keep on `allowed`, from public addresses only: (media type, bytes), or
// nothing on any failure.
boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> first_image(std::string url,
                                                                                       std::string allowed,
                                                                                       bool svg);

// "site.icon": the domain's icon, from the cache or fetched and kept.
boost::asio::awaitable<Result<tarn_domain::api::SiteIconResponse>> site_icon(
    sites::Sites& sites, tarn_domain::api::SiteIconRequest request);

}  // namespace tarn_engine::site_icon
