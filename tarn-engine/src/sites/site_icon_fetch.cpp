// The fetch half of site icons: one image per candidate from a public address
// only (every host, redirects too, resolved and checked before the
// connection, which is pinned to what was checked), and the request itself.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <memory>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/sites/site_icon.hpp"
#include "tarn-engine/src/sites/sites.hpp"
#include "tarn-engine/src/web/research_sources.hpp"

namespace tarn_engine::site_icon {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace sources = agent::research_sources;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using namespace std::chrono_literals;

// A body of exactly this size is still accepted; one byte more drops the image.
constexpr std::size_t MAX_BYTES = 102'400;
constexpr int MAX_URLS = 3;
// Given anew to each request of a redirect chain, while WAIT_LIMIT bounds the whole wait in
// site_icon, however many requests a candidate makes.
constexpr auto REQUEST_LIMIT = 5s;
constexpr auto WAIT_LIMIT = 5s;
constexpr std::string_view AGENT = "Corvane";

}  // namespace

// Each round resolves the current URL, builds a client for just those addresses and sends one
// request. A redirect replaces the URL and goes round again; everything else ends the loop. All
// failures look alike to the caller, an empty result without a reason.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> first_image(std::string url_text,
                                                                                std::string allowed,
                                                                                bool svg) {
  using Out = std::optional<std::pair<std::string, std::string>>;
  auto parsed = urls::parse_absolute_uri(url_text);
  if (!parsed || !image_url_allowed(*parsed, allowed)) co_return Out();
  urls::url current(*parsed);
  auto executor = co_await asio::this_coro::executor;
  for (int requested = 1;; ++requested) {
    auto addresses = co_await sources::public_addresses(sources::profile(), current);
    if (!addresses) co_return Out();
    auto client =
        sources::pinned_client(executor, sources::profile(), current, *addresses, AGENT, REQUEST_LIMIT);
    if (!client) co_return Out();
    http::Request request;
    request.url = std::string(current.buffer());
    request.timeout = REQUEST_LIMIT;
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return Out();
    http::Response response = std::move(*sent);
    const auto status = response.status();
    // With three requests allowed, two redirects are followed. A third fails this test, falls
    // through to the status check below and yields nothing.
    if (status >= 300 && status <= 399 && requested < MAX_URLS) {
      // Followed only while it stays on the allowed host; otherwise the
      // redirect itself is the answer, and no image.
      auto location = response.header("location");
      if (!location) co_return Out();
      auto reference = urls::parse_uri_reference(*location);
      if (!reference) co_return Out();
      urls::url next;
      if (!urls::resolve(current, *reference, next) || !image_url_allowed(next, allowed)) co_return Out();
      current = std::move(next);
      continue;
    }
    if (status < 200 || status > 299) co_return Out();
    auto type_header = response.header("content-type");
    if (!type_header) co_return Out();
    auto type = image_media_type(*type_header, svg);
    if (!type) co_return Out();
    // Turns away a declared oversize before reading the body. The header may be absent, so the
    // loop below counts the bytes as well.
    if (auto length = response.content_length(); length && *length > MAX_BYTES) co_return Out();
    std::string body;
    for (;;) {
      // Data already at hand is used before waiting for more. A successful read without a chunk
      // marks the end of the body; a failed one discards what was gathered.
      std::optional<std::string> chunk = response.take_ready();
      if (!chunk) {
        auto next = co_await response.next_chunk();
        if (!next) co_return Out();
        if (!*next) break;
        chunk = std::move(**next);
      }
      if (body.size() + chunk->size() > MAX_BYTES) co_return Out();
      body += *chunk;
    }
    if (body.empty()) co_return Out();
    co_return std::pair{std::move(*type), std::move(body)};
  }
}

// Answers from the cache or starts all four fetches, waits for enough of them, ranks what arrived
// and stores the outcome. Only a bad name is an error; a site without a usable icon gets a
// response with an empty value.
asio::awaitable<Result<tarn_domain::api::SiteIconResponse>> site_icon(
    sites::Sites& sites, tarn_domain::api::SiteIconRequest request) {
  const std::string domain = normalised(request.domain);
  if (!valid_domain(domain))
    co_return std::unexpected(EngineError(ErrorCode::InvalidRequest, RetryClass::NEVER, "not a site name"));
  if (auto cached = sites.cached_icon(domain))
    co_return tarn_domain::api::SiteIconResponse{std::move(*cached)};

  struct Candidate {
    Source source;
    std::string url;
    std::string host;
  };
  const std::vector<Candidate> candidates = {
      {Source::first_service,
       "https://" + sites.first_service() +
           "/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&url=https://" + domain +
           "&size=64",
       sites.first_service()},
      {Source::site_favicon, "https://" + domain + "/favicon.ico", domain},
      {Source::second_service, "https://" + sites.second_service() + "/ip3/" + domain + ".ico",
       sites.second_service()},
      {Source::touch_icon, "https://" + domain + "/apple-touch-icon.png", domain},
  };

  // The fetches run side by side; results gather in the order they finish,
  // until all are done, a 64-pixel answer of the first service arrives, or
  // the five seconds are up.
  struct Gather {
    std::vector<Icon> results;
    std::size_t finished = 0;
    // Set by a good answer of the first service and again when the wait is over; a fetch finishing
    // after that records nothing.
    bool enough = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto gather = std::make_shared<Gather>();
  // Used as a bell and not for timing: a finished fetch cancels it to wake the loop below. Shared,
  // because a fetch may outlast this request.
  auto bell = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::vector<std::shared_ptr<asio::cancellation_signal>> stops;
  for (const auto& c : candidates) {
    auto stop = std::make_shared<asio::cancellation_signal>();
    stops.push_back(stop);
    // The lambda captures nothing, and its arguments are copied into the coroutine's frame. The
    // candidate, the gathered results and the bell therefore remain valid for a fetch that ends
    // late.
    asio::co_spawn(
        executor,
        [](Candidate c, std::shared_ptr<Gather> gather,
           std::shared_ptr<asio::steady_timer> bell) -> asio::awaitable<void> {
          auto image = co_await first_image(c.url, c.host, false);
          if (gather->enough) co_return;
          ++gather->finished;
          if (image) {
            // An image whose header gives no width counts as 16 pixels, so it stays in the ranking
            // but loses to a touch icon.
            const std::uint32_t size = pixel_size(image->second).value_or(16);
            gather->results.push_back(Icon{c.source, size, data_url(image->first, image->second)});
            // No later result could beat this one: sizes count only up to 64, the first service
            // wins ties, and a touch icon gives way from 32 pixels on.
            if (c.source == Source::first_service && size >= 64) gather->enough = true;
          }
          bell->cancel();
        }(c, gather, bell),
        // The completion handler keeps the signal alive until the fetch has
        // let go of its slot, after this request may have returned.
        asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  }
  const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!gather->enough && gather->finished < candidates.size() &&
         std::chrono::steady_clock::now() < until) {
    // Set again each round, since a ring ends the wait early. The error code is ignored because
    // the loop's conditions decide. A ring while nobody waits is not lost: the fetch has already
    // raised the count.
    bell->expires_at(until);
    boost::system::error_code ec;
    co_await bell->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Set before the fetches are cancelled, so one that still completes leaves the results alone
  // while they are ranked.
  gather->enough = true;
  for (auto& stop : stops) stop->emit(asio::cancellation_type::terminal);
  const std::optional<std::string> chosen = best(gather->results);
  // An empty choice is stored as well, not only a found icon.
  sites.store_icon(domain, chosen);
  co_return tarn_domain::api::SiteIconResponse{chosen};
}

}  // namespace tarn_engine::site_icon
