/*
 * Asks the provider which models it offers and what their endpoints allow, and keeps the latest
 * reasoning catalog in memory. The three lookups go through get_json, which hands back status and
 * body text, and then read the parsed JSON leniently: a member that is missing or of the wrong
 * type counts as absent. The two lookups about a single model consider just the endpoints picked
 * by tool_endpoints. CatalogCache::get sits on top of reasoning_catalog: it waits for its turn,
 * answers from the stored entry while that holds, and otherwise fetches within what is left of its
 * deadline.
 */
#include "tarn-engine/src/provider/catalog.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/json/value.hpp"

namespace tarn_engine::provider {
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

std::optional<std::uint64_t> non_negative(const json& v) {
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64 range must not go through int64_t.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  // Negative numbers, floats such as 8192.0, strings and null all end here, so callers skip them.
  return std::nullopt;
}

bool has_parameter(const json& endpoint, std::string_view name) {
  const auto it = endpoint.find("supported_parameters");
  if (it == endpoint.end() || !it->is_array()) return false;
  for (const json& p : *it) {
    if (p.is_string() && p.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// The endpoints of "data"."endpoints" that take tool calls.
std::vector<const json*> tool_endpoints(const json& body) {
  // The pointers lead into `body`, which must outlive the result and stay unchanged while it is
  // used.
  std::vector<const json*> out;
  if (!body.is_object()) return out;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return out;
  const auto endpoints = data->find("endpoints");
  if (endpoints == data->end() || !endpoints->is_array()) return out;
  for (const json& e : *endpoints) {
    if (e.is_object() && has_parameter(e, "tools")) out.push_back(&e);
  }
  return out;
}

ModelReasoning read_reasoning(const json& r) {
  ModelReasoning m;
  if (auto e = r.find("supported_efforts"); e != r.end() && e->is_array()) {
    for (const json& x : *e) {
      if (x.is_string()) m.supported_efforts.push_back(x.get<std::string>());
    }
  }
  if (auto d = r.find("default_effort"); d != r.end() && d->is_string())
    m.default_effort = d->get<std::string>();
  if (auto md = r.find("mandatory"); md != r.end() && md->is_boolean()) m.mandatory = md->get<bool>();
  return m;
}

}  // namespace

asio::awaitable<std::expected<std::pair<std::uint16_t, std::string>, ProviderError>> Client::get_json(
    std::string url, std::string key, std::chrono::milliseconds timeout) const {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"Authorization", fmt::format("Bearer {}", key), true}};
  request.timeout = timeout;
  auto response = co_await http_.send(std::move(request));
  if (!response) co_return std::unexpected(ProviderError::retryable(transport(response.error())));
  // Read whatever the status, since callers pass an error's text to classify. A read that breaks
  // off gives the part received so far, not an error; the callers notice it when the JSON does not
  // parse.
  std::string body = co_await read_up_to(*response, catalog_body_limit, limits_.body_chunk);
  co_return std::pair{response->status(), std::move(body)};
}

asio::awaitable<std::expected<ReasoningCatalog, ProviderError>> Client::reasoning_catalog(
    std::string key) const {
  auto got = co_await get_json(base_ + "/models", key, limits_.catalog);
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto& [status, body] = *got;
  if (status != 200) co_return std::unexpected(classify(status, body));
  auto listing_r = tarn_domain::json::read_value(body);
  if (!listing_r) co_return std::unexpected(ProviderError::refused("unreadable model catalog"));
  const json& listing = *listing_r;
  ReasoningCatalog models;
  if (listing.is_object()) {
    if (auto data = listing.find("data"); data != listing.end() && data->is_array()) {
      for (const json& entry : *data) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        const auto reasoning = entry.find("reasoning");
        // A model without a reasoning object is left out, so a missing id in the result means no
        // reasoning options are known for it. If an id comes twice, the later entry wins.
        if (id == entry.end() || !id->is_string() || reasoning == entry.end() || !reasoning->is_object())
          continue;
        models[id->get<std::string>()] = read_reasoning(*reasoning);
      }
    }
  }
  co_return models;
}

asio::awaitable<std::expected<ModelCheck, ProviderError>> Client::verify_model(std::string key,
                                                                               std::string model) const {
  auto got = co_await get_json(fmt::format("{}/models/{}/endpoints", base_, model), key, limits_.catalog);
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto& [status, body] = *got;
  if (status == 404 || status == 400) {
    co_return std::unexpected(
        ProviderError::model_unavailable(fmt::format("{} is not offered ({})", model, status)));
  }
  if (status != 200) co_return std::unexpected(classify(status, body));
  auto parsed = tarn_domain::json::read_value(body);
  if (!parsed) co_return std::unexpected(ProviderError::refused("unreadable model list"));
  const auto tools = tool_endpoints(*parsed);
  if (tools.empty()) {
    co_return std::unexpected(
        ProviderError::model_unavailable(fmt::format("{} has no endpoint with tool calls", model)));
  }
  ModelCheck check;
  // Starts true and is cleared by the first endpoint without "reasoning"; the check for an empty
  // list above keeps it from staying true for no endpoints. With contexts of 128000 and 200000,
  // the result is 200000.
  check.reasoning = true;
  for (const json* e : tools) {
    check.reasoning = check.reasoning && has_parameter(*e, "reasoning");
    if (auto c = e->find("context_length"); c != e->end()) {
      if (auto n = non_negative(*c); n && (!check.context_length || *n > *check.context_length))
        check.context_length = n;
    }
  }
  co_return check;
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, ProviderError>> Client::max_output(
    std::string key, std::string model) const {
  auto got = co_await get_json(fmt::format("{}/models/{}/endpoints", base_, model), key, limits_.max_output);
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto& [status, body] = *got;
  if (status != 200) co_return std::unexpected(classify(status, body));
  auto parsed = tarn_domain::json::read_value(body);
  if (!parsed) co_return std::unexpected(ProviderError::refused("unreadable model list"));
  // Stays empty when no tool-calling endpoint states a usable limit, which is a success and not an
  // error. Limits of 8192, null and 4096 give 4096; a stated 0 counts as a limit.
  std::optional<std::uint64_t> smallest;
  for (const json* e : tool_endpoints(*parsed)) {
    if (auto m = e->find("max_completion_tokens"); m != e->end()) {
      if (auto n = non_negative(*m); n && (!smallest || *n < *smallest)) smallest = n;
    }
  }
  co_return smallest;
}

namespace catalog {

Fingerprint fingerprint(std::string_view base, std::string_view key) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint8_t len[8];
  std::uint64_t n = base.size();
  // Lowest byte first on any platform: a length of 300 gives 44, 1 and six zeros. The length marks
  // where the base ends, so "ab" with "c" and "a" with "bc" hash different input.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  blake3_hasher_update(&h, len, sizeof len);
  blake3_hasher_update(&h, base.data(), base.size());
  blake3_hasher_update(&h, key.data(), key.size());
  Fingerprint out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

CatalogCache::CatalogCache(Options options) : options_(std::move(options)) {}
CatalogCache::~CatalogCache() = default;

asio::awaitable<std::shared_ptr<const ReasoningCatalog>> CatalogCache::get(const Client& client,
                                                                           std::string key) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Set once, before the wait for the lock, and shared with the fetch: with the default three
  // seconds, two spent waiting leave one for the request. It uses the real clock, while
  // options_.now only ages entries.
  const auto deadline = Clock::now() + options_.wait;
  const Fingerprint fp = fingerprint(client.base(), key);

  // The lock: one lookup at a time; the others wait until the deadline.
  while (busy_) {
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    waiting_.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled timer means the lookup ahead has ended. All waiters wake then and test busy_
    // again, since another may have taken it first; the rest wait anew for their same deadline.
    std::erase(waiting_, timer);
    if (!ec) co_return nullptr;  // the deadline passed first; the cache is left as it is
  }
  // Nothing suspends between the loop's last test and this line, so no other coroutine on the same
  // thread can slip in. The flag is a plain bool, so lookups must not run in parallel on several
  // threads.
  busy_ = true;
  // Frees the lock on every way out, exceptions included; without it later lookups would wait out
  // their deadlines and get nothing. It holds a bare pointer, so the cache must outlive its
  // running lookups.
  struct Release {
    CatalogCache* cache;
    ~Release() {
      cache->busy_ = false;
      for (auto& w : cache->waiting_) w->cancel();
    }
  } release{this};

  // Tested under the lock, so a waiter can use what the lookup before it stored. The models may be
  // null: after a failure the same base and key get null without a request until the entry
  // expires.
  if (entry_ && entry_->fingerprint == fp && options_.now() < entry_->expires_at) co_return entry_->models;

  asio::steady_timer limit(executor, deadline);
  boost::system::error_code limit_ec;
  auto fetch_or_limit =
      client.reasoning_catalog(key) || limit.async_wait(asio::redirect_error(asio::use_awaitable, limit_ec));
  auto fetched = co_await std::move(fetch_or_limit);
  // Index 0 means the request ended before the time limit, but it may still hold an error, hence
  // the second test.
  if (fetched.index() == 0 && std::get<0>(fetched)) {
    auto models = std::make_shared<const ReasoningCatalog>(std::move(*std::get<0>(fetched)));
    entry_ = Entry{fp, models, options_.now() + options_.fresh_for};
    co_return models;
  }
  // Time-outs and provider errors are stored alike, replacing any earlier entry, even one for
  // another key.
  entry_ = Entry{fp, nullptr, options_.now() + options_.retry_after};
  co_return nullptr;
}

}  // namespace catalog
}  // namespace tarn_engine::provider
