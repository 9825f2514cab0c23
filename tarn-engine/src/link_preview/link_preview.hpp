// Link previews: a card for a link (title, description, site name,
// publication time and a picture as a data: URL), read from the page's head
// through the public-web reader. A link straight to an image gives a card of
// just that image. Cards are kept for the life of the process within a byte
// budget, cleared whole when it would be exceeded.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/product.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::link_preview {

struct Head {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  std::optional<std::string> published;
  std::optional<std::string> image;
};

// The card cache: cards by trimmed URL, and the bytes charged so far.
struct Cards {
  std::mutex lock;
  std::map<std::string, tarn_domain::api::SitePreviewResponse, std::less<>> cards;
  std::size_t charged = 0;
};

// The page's metadata, read from the text before its first "</head>".
Head read_head(std::string_view page);
// Entities decoded, white space runs made one space and trimmed, cut to
// `limit` characters with "…"; nothing when empty.
std::optional<std::string> clean(std::string_view text, std::size_t limit);
// "data:{media type};base64,{bytes}"
std::string image_url(std::string_view media_type, std::string_view bytes);

// The fetch and the reading, without the cache and the overall limit; the
// failure is the message answered.
boost::asio::awaitable<std::expected<tarn_domain::api::SitePreviewResponse, std::string>> preview(
    std::string url);

// "site.preview"
boost::asio::awaitable<Result<tarn_domain::api::SitePreviewResponse>> site_preview(
    Cards& cards, tarn_domain::api::SitePreviewRequest request);

}  // namespace tarn_engine::link_preview
