/*
 * Reads the answer and its cited sources out of a parsed response, then swaps redirect links among
 * those sources for the addresses they point to. Extraction is plain synchronous code that skips
 * what it cannot use. Resolution runs one coroutine per source at the same time and rewrites the
 * list in place; a lookup that yields nothing leaves its source's URL as it was, so a failed
 * redirect costs no citation.
 */
#include "tarn-engine/src/provider/web.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::provider {
namespace asio = boost::asio;
using json = nlohmann::json;

WebAnswer web_answer(const json& response) {
  WebAnswer out;
  if (!response.is_object()) return out;
  const auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty()) return out;
  const json& first = choices->front();
  if (!first.is_object()) return out;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return out;

  // Absent or non-text content leaves the answer empty but does not stop the reading of
  // annotations.
  if (auto content = message->find("content"); content != message->end() && content->is_string()) {
    out.answer = std::string(text::trim(content->get_ref<const std::string&>()));
  }
  const auto annotations = message->find("annotations");
  if (annotations == message->end() || !annotations->is_array()) return out;
  for (const json& a : *annotations) {
    if (!a.is_object()) continue;
    const auto citation = a.find("url_citation");
    if (citation == a.end() || !citation->is_object()) continue;
    const auto url_it = citation->find("url");
    if (url_it == citation->end() || !url_it->is_string()) continue;
    const std::string& url = url_it->get_ref<const std::string&>();
    if (!url.starts_with("https://") && !url.starts_with("http://")) continue;
    bool seen = false;
    // The first citation of a URL wins: the title and snippet of a later one are dropped, not
    // merged.
    for (const auto& s : out.sources) seen = seen || s.url == url;
    if (seen) continue;

    // The URL stands in for a missing or blank title, and is shortened like one.
    std::string_view title = url;
    if (auto t = citation->find("title");
        t != citation->end() && t->is_string() && !text::is_blank(t->get_ref<const std::string&>())) {
      title = t->get_ref<const std::string&>();
    }
    std::string snippet;
    if (auto c = citation->find("content"); c != citation->end() && c->is_string()) {
      // Cut before trimming, so leading white space counts towards the 300 characters and the
      // snippet may come out shorter.
      snippet = std::string(text::trim(text::first_chars(c->get_ref<const std::string&>(), 300)));
    }
    out.sources.push_back(WebSource{text::shorten(text::trim(title), 200), url, std::move(snippet)});
  }
  return out;
}

// The prefix ends in the slash after the host, so a longer host name that merely begins the same
// does not match.
bool is_redirector(std::string_view url) { return url.size() >= 40 && url.starts_with(redirector_prefix); }

asio::awaitable<std::optional<std::string>> Client::lookup_redirect(
    std::string url, std::function<bool(std::string_view)> is_redirect) const {
  if (!is_redirect(url)) co_return std::nullopt;
  // No credentials go to the redirect host: the request carries no headers of ours.
  http::Request request;
  request.url = std::move(url);
  request.timeout = limits_.redirect;
  auto response = co_await http_.send(std::move(request), http::Clock::now() + limits_.redirect);
  if (!response) co_return std::nullopt;
  const auto status = response->status();
  if (status < 300 || status > 399) co_return std::nullopt;
  const auto location = response->header("location");
  if (!location || location->empty()) co_return std::nullopt;
  // Refuses control and non-ASCII bytes: tab and 32 to 126 pass, 127 does not.
  for (char c : *location) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) co_return std::nullopt;
  }
  // Only an https target is taken, and one that is itself a redirect link is refused, so lookups
  // do not chain.
  if (location->size() < 8 || location->size() > 2048 || !location->starts_with("https://") ||
      is_redirect(*location)) {
    co_return std::nullopt;
  }
  // The body is never read: dropping the response stops the transfer.
  co_return std::string(*location);
}

// The caller must keep `sources` alive and unchanged until this completes, since the results are
// written back by position.
asio::awaitable<void> Client::resolve_redirects_of(std::vector<WebSource>& sources,
                                                   std::function<bool(std::string_view)> is_redirect) const {
  if (sources.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, lookup_redirect(std::string(), is_redirect), asio::deferred));
  std::vector<Op> lookups;
  lookups.reserve(sources.size());
  for (const auto& s : sources) {
    // Deferred operations do not start here; the parallel group launches them together, so the
    // waits overlap instead of adding up.
    lookups.push_back(asio::co_spawn(executor, lookup_redirect(s.url, is_redirect), asio::deferred));
  }
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(lookups))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // errors and results follow the launch order, hence the shared index with sources; `order` holds
  // the order of completion. A lookup that threw has its error set and is passed over.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!errors[i] && results[i]) sources[i].url = std::move(*results[i]);
  }
}

}  // namespace tarn_engine::provider
