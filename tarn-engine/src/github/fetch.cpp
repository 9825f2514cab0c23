/*
 * Sends a request and, for each redirect answer, resolves the target and asks the caller's rule
 * whether to go on, hand back the redirect itself or fail. The response comes back before its body
 * is read, so the caller passes it on to the size-limited reader, which can share the same
 * deadline. A rule can compare origins to keep a chain on chosen hosts.
 */
#include "tarn-engine/src/github/fetch.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::github {

namespace asio = boost::asio;

namespace {

// Beyond this a chain of allowed hosts is a loop.
constexpr int MOST_REDIRECTS = 10;

using util::ascii_lower;

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect target resolved against the address that answered it.
std::optional<std::string> resolve(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_absolute_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  // The port is kept as written, so an https address that spells out 443 and one that leaves it
  // out give different origins.
  std::string origin = ascii_lower(u->scheme()) + "://" + ascii_lower(u->encoded_host());
  if (u->has_port()) origin += ":" + std::string(u->port());
  return origin;
}

asio::awaitable<std::expected<http::Response, FetchFailure>> get_following(const http::Client& client,
                                                                           std::string url,
                                                                           std::vector<http::Header> headers,
                                                                           http::Clock::time_point deadline,
                                                                           RedirectRule rule) {
  for (int followed = 0;; ++followed) {
    http::Request request;
    request.url = url;
    // The same headers go to each address in the chain, so the rule also decides who receives
    // them.
    request.headers = headers;
    auto sending = client.send(std::move(request), deadline);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(FetchFailure{.error = std::move(sent.error())});
    auto location = sent->header("location");
    if (!is_redirect(sent->status()) || !location) co_return std::move(*sent);
    auto target = resolve(url, *location);
    // The count is 0 for the first redirect. At 10 the lookup is refused without asking the rule,
    // so at most 11 requests are sent.
    Redirect choice = !target || followed >= MOST_REDIRECTS ? Redirect::refuse : rule(*target, followed);
    if (choice == Redirect::stop) co_return std::move(*sent);
    if (choice == Redirect::refuse)
      co_return std::unexpected(FetchFailure{.redirect_refused = true, .error = {}});
    url = std::move(*target);
  }
}

asio::awaitable<std::optional<std::string>> read_body(http::Response& response,
                                                      http::Clock::time_point deadline, std::size_t max) {
  std::string body;
  while (true) {
    auto reading = response.next_chunk(deadline);
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::nullopt;
    if (!*chunk) co_return body;
    // Checked before appending, so exactly max bytes still pass: with max 10, 8 bytes held and a
    // chunk of 3 give none.
    if (body.size() + (*chunk)->size() > max) co_return std::nullopt;
    body += **chunk;
  }
}

}  // namespace tarn_engine::github
