/*
 * Turns a link into a preview card, fetching the page and, if its head names one, a picture.
 * site_preview() looks in the cache, then races preview() against the overall time limit and
 * stores a successful card. preview() either wraps a direct image or passes the page's text to
 * read_head(), which collects the meta tags and picks each field by preference through first_of()
 * and clean(). A missing picture still leaves a usable card, whereas a failed page fetch is an
 * error and is not cached.
 */
#include "tarn-engine/src/link_preview/link_preview.hpp"

#include <re2/re2.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/util/data_url.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/web/research_sources.hpp"

namespace tarn_engine::link_preview {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
namespace sources = agent::research_sources;
using error::EngineError;
using namespace std::chrono_literals;

// 1.5 MiB, the byte limit given to both the page fetch and the picture fetch. In base64 a picture
// of that size grows to 2 MiB of text.
constexpr std::size_t MAX_PAGE = 0x180000;
constexpr std::size_t MAX_HEAD_BYTES = 524'288;
// Flat charge per card, standing for its text fields, which are not measured.
constexpr std::size_t CARD_CHARGE = 1'024;
// 48 MiB, room for about 23 cards with pictures of the largest size.
constexpr std::size_t CACHE_BUDGET = 50'331'648;
constexpr auto PREVIEW_LIMIT = 15s;
// Runs inside the overall limit, not on top of it. If the page takes 10 of the 15 seconds, the
// picture has 5 left, and running past them fails the whole preview instead of dropping the
// picture.
constexpr auto IMAGE_LIMIT = 8s;

const std::vector<std::string> PAGE_TYPES = {
    "text/html", "application/xhtml+xml", "image/jpeg", "image/png", "image/webp", "image/gif", "image/avif"};
const std::vector<std::string> IMAGE_TYPES = {"image/jpeg", "image/png", "image/webp", "image/gif",
                                              "image/avif"};
// Must cover the image types in PAGE_TYPES: one accepted there but absent here would have its
// bytes read as HTML.
constexpr std::array<std::string_view, 5> DIRECT_IMAGES = {"image/jpeg", "image/webp", "image/avif",
                                                           "image/png", "image/gif"};

// The flags ignore case and let a dot match line breaks, so a title may span lines. An attribute's
// value lands in group 2, 3 or 4 according to whether it is double-quoted, single-quoted or bare.
struct Patterns {
  RE2 meta{"(?is)<meta\\b[^>]*>"};
  RE2 title{"(?is)<title\\b[^>]*>(.*?)</title\\s*>"};
  RE2 attribute{"(?is)\\b([a-z:_-]+)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+))"};
};

const Patterns& patterns() {
  // Compiled once, on the first call, and shared afterwards.
  static const Patterns p;
  return p;
}

using Meta = std::map<std::string, std::string, std::less<>>;

// Maps lower-cased meta names to their raw content. For example, a tag with property "og:title"
// and content "Tea" gives og:title the value Tea. A tag lacking either part is skipped.
Meta meta_map(std::string_view head) {
  const auto& p = patterns();
  Meta out;
  re2::StringPiece input(head.data(), head.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos <= head.size() && p.meta.Match(input, pos, head.size(), RE2::UNANCHORED, &match, 1)) {
    std::optional<std::string> key, content;
    re2::StringPiece attrs(match.data(), match.size());
    re2::StringPiece name, dq, sq, bare;
    const RE2::Arg a1(&name), a2(&dq), a3(&sq), a4(&bare);
    const RE2::Arg* args[] = {&a1, &a2, &a3, &a4};
    while (RE2::FindAndConsumeN(&attrs, p.attribute, args, 4)) {
      const std::string attr = util::ascii_lower(std::string_view(name.data(), name.size()));
      // A group that took no part in the match has a null data pointer, while an empty quoted
      // value has a non-null one. Testing the pointer, not the length, keeps content="" as an
      // empty value.
      std::string value = dq.data()   ? std::string(dq.data(), dq.size())
                          : sq.data() ? std::string(sq.data(), sq.size())
                                      : std::string(bare.data(), bare.size());
      if (attr == "name" || attr == "property" || attr == "itemprop")
        key = util::ascii_lower(value);
      else if (attr == "content")
        content = std::move(value);
      dq = sq = bare = re2::StringPiece();
    }
    // emplace leaves an existing key alone, so the first tag with a given name wins.
    if (key && content) out.emplace(std::move(*key), std::move(*content));
    const std::size_t end = static_cast<std::size_t>(match.data() - head.data()) + match.size();
    // The search resumes after this tag; the other branch guarantees progress.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// The order of keys decides, not the order of tags in the page. A key whose content cleans to
// nothing is passed over for the next one.
std::optional<std::string> first_of(const Meta& meta, std::initializer_list<std::string_view> keys,
                                    std::size_t limit) {
  for (auto key : keys)
    if (auto it = meta.find(key); it != meta.end())
      if (auto cleaned = clean(it->second, limit)) return cleaned;
  return std::nullopt;
}

// Tests may shorten the overall limit (TARN_TEST_PREVIEW_LIMIT_MS).
std::chrono::milliseconds preview_limit() {
  if (const auto v = util::test_knob("TARN_TEST_PREVIEW_LIMIT_MS"); v && !v->empty())
    return std::chrono::milliseconds(std::atoll(v->c_str()));
  return PREVIEW_LIMIT;
}

bool direct_image(std::string_view type) {
  return std::find(DIRECT_IMAGES.begin(), DIRECT_IMAGES.end(), type) != DIRECT_IMAGES.end();
}

// The picture the head names, fetched within 8 seconds; none on any failure.
asio::awaitable<std::optional<std::string>> picture(const std::string& page_url, const std::string& image) {
  // The image may be given relative to the page: img/x.png on a page at /a/b.html becomes
  // /a/img/x.png.
  auto base = boost::urls::parse_absolute_uri(page_url);
  auto reference = boost::urls::parse_uri_reference(image);
  if (!base || !reference) co_return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) co_return std::nullopt;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, IMAGE_LIMIT);
  boost::system::error_code ec;
  // Whichever finishes first cancels the other. redirect_error puts the timer's cancellation into
  // ec instead of throwing it. Index 0 means the fetch won.
  auto raced = co_await (sources::fetch_public(sources::profile(), std::string(resolved.buffer()),
                                               IMAGE_TYPES, MAX_PAGE, false) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (raced.index() != 0) co_return std::nullopt;
  auto& fetched = std::get<0>(raced);
  if (!fetched || fetched->body.empty()) co_return std::nullopt;
  co_return image_url(fetched->media_type, fetched->body);
}

}  // namespace

std::optional<std::string> clean(std::string_view text, std::size_t limit) {
  // Decoded before the white space is folded, so a space written as an entity folds too.
  const std::string decoded = sources::decode_entities(text);
  std::string joined;
  std::size_t chars = 0;
  bool gap = false;
  std::vector<std::size_t> starts;  // byte offset of each character of `joined`
  for (std::size_t at = 0; at < decoded.size();) {
    std::size_t next = at;
    const auto c = tarn_domain::json::next_code_point(decoded, next);
    const std::size_t n = next - at;
    if (c && util::unicode_space(*c)) {
      // A space is only remembered here and written once another character follows, which drops
      // leading and trailing runs.
      gap = !joined.empty();
    } else {
      if (gap) {
        starts.push_back(joined.size());
        joined += ' ';
        ++chars;
        gap = false;
      }
      starts.push_back(joined.size());
      joined.append(decoded, at, n);
      ++chars;
    }
    at += n;
  }
  if (joined.empty()) return std::nullopt;
  if (chars <= limit) return joined;
  // Keeps limit - 1 characters so that the ellipsis fits within the limit. "ab cdef" with limit 5
  // is cut at starts[4], giving "ab c…"; with limit 4 the cut leaves "ab ", whose trailing space
  // is removed, giving "ab…".
  std::string cut = joined.substr(0, limit >= 1 ? starts[limit - 1] : 0);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "\u2026";
}

Head read_head(std::string_view page) {
  const auto end = page.find("</head>");
  // Without a closing head tag the whole text is searched.
  const std::string_view head = end == std::string_view::npos ? page : page.substr(0, end);
  const Meta meta = meta_map(head);
  Head out;
  out.title = first_of(meta, {"og:title", "twitter:title"}, 160);
  // The title element is only a fallback for pages whose meta tags yield no title.
  if (!out.title) {
    re2::StringPiece input(head.data(), head.size());
    re2::StringPiece title;
    if (RE2::PartialMatch(input, patterns().title, &title))
      out.title = clean(std::string_view(title.data(), title.size()), 160);
  }
  out.description = first_of(meta, {"og:description", "twitter:description", "description"}, 240);
  out.site_name = first_of(meta, {"og:site_name", "application-name", "apple-mobile-web-app-title"}, 60);
  // The names are in lower case because meta_map() lowers its keys, so datePublished is found too.
  // The value is kept as the page wrote it, not parsed as a date; the update time is the last
  // resort.
  out.published = first_of(
      meta,
      {"article:published_time", "og:published_time", "datepublished", "date", "pubdate", "og:updated_time"},
      40);
  out.image = first_of(
      meta,
      {"og:image:secure_url", "og:image", "og:image:url", "twitter:image", "twitter:image:src", "image"},
      2'048);
  return out;
}

std::string image_url(std::string_view media_type, std::string_view bytes) {
  return util::data_url(media_type, bytes);
}

asio::awaitable<std::expected<api::SitePreviewResponse, std::string>> preview(std::string url) {
  using Out = std::expected<api::SitePreviewResponse, std::string>;
  auto page = co_await sources::fetch_public(sources::profile(), std::move(url), PAGE_TYPES, MAX_PAGE, true);
  if (!page) co_return Out(std::unexpected(std::move(page.error())));
  // Uses the address reported by the fetch, which is also the base for resolving the picture's.
  api::SitePreviewResponse card{.url = page->url};
  if (direct_image(page->media_type)) {
    // A body cut at the limit is as large as the limit: too large as well.
    if (page->body.empty() || page->body.size() >= MAX_PAGE)
      co_return Out(std::unexpected("the image is too large to show"));
    card.image = image_url(page->media_type, page->body);
    co_return card;
  }
  // The cut at 512 KiB may fall inside a multi-byte character, so the text is made valid UTF-8
  // after cutting.
  const std::string text = tarn_domain::json::lossy_utf8(
      std::string_view(page->body).substr(0, std::min(page->body.size(), MAX_HEAD_BYTES)));
  Head head = read_head(text);
  card.title = std::move(head.title);
  card.description = std::move(head.description);
  card.site_name = std::move(head.site_name);
  card.published = std::move(head.published);
  if (head.image) card.image = co_await picture(card.url, *head.image);
  co_return card;
}

asio::awaitable<Result<api::SitePreviewResponse>> site_preview(Cards& cards,
                                                               api::SitePreviewRequest request) {
  const std::string key(util::trim(request.url));
  {
    // Held only for the lookup, never across a co_await, where a suspended coroutine would keep
    // other requests blocked. Two requests for the same new link may therefore both fetch it.
    std::lock_guard guard(cards.lock);
    if (auto it = cards.cards.find(key); it != cards.cards.end()) co_return it->second;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, preview_limit());
  boost::system::error_code ec;
  auto raced = co_await (preview(key) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (raced.index() != 0) co_return std::unexpected(EngineError::invalid("the page took too long"));
  auto& card = std::get<0>(raced);
  if (!card) co_return std::unexpected(EngineError::invalid(std::move(card.error())));
  // Counts the picture as its base64 text, the form in which it is stored.
  const std::size_t charge = CARD_CHARGE + (card->image ? card->image->size() : 0);
  {
    std::lock_guard guard(cards.lock);
    // Checked before adding. With 50,000,000 bytes charged, a card of 1,000,000 would pass the
    // budget, so the cache is emptied and then holds this card alone.
    if (cards.charged + charge > CACHE_BUDGET) {
      cards.cards.clear();
      cards.charged = 0;
    }
    cards.charged += charge;
    // Stores a copy, since the card itself is moved into the reply below.
    cards.cards.insert_or_assign(key, *card);
  }
  co_return std::move(*card);
}

}  // namespace tarn_engine::link_preview
