// Studio quotes: what a generation will cost, from the router's live pricing
// fetched at the question (never cached). Only what the pricing settles
// exactly is estimated; anything it leaves open gives no figure, never an
// error.
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "domain/json/access.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/studio/http_reads.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/studio/wire.hpp"
#include "tarn-engine/src/util/test_hold.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::studio {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using nlohmann::json;
using tarn_domain::json::find_member;

namespace {

constexpr std::string_view ESTIMATED = "Estimate from live provider pricing. Final usage may vary.";
constexpr std::string_view NO_ESTIMATE = "This provider does not offer an exact estimate for these settings.";

// A JSON number, or a string holding a decimal number; finite and not negative.
std::optional<double> price(const json* value) {
  if (!value) return std::nullopt;
  double v = 0;
  if (value->is_number()) {
    v = value->get<double>();
  } else if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, v);
    // The whole string must be a number: "0.04" passes, while "0.04 USD" stops early and gives no
    // price. An empty string is a parse error.
    if (ec != std::errc() || at != end) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Needed after parsing too, since from_chars accepts texts such as "inf" and "nan".
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// Takes the pointer from a member lookup directly, so a missing member or one that is not a string
// simply does not match.
bool is_text(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (util::ascii_lower(a[i]) != util::ascii_lower(b[i])) return false;
  return true;
}

// Adds up what one image costs at the endpoint the request would be routed to. The routing rule is
// the one studio_process uses, so the quote and the later submission choose by the same logic.
std::optional<double> image_quote(const json& document, const api::StudioRequest& request) {
  json body = json::object();
  if (!wire::route_image(document, request, body)) return std::nullopt;
  // The body began empty, so a provider found here was put there by route_image. Its first entry
  // is the tag to price.
  const json* pinned = wire::path(body, {"provider", "only"});
  const json* tag = pinned && pinned->is_array() && !pinned->empty() && pinned->front().is_string()
                        ? &pinned->front()
                        : nullptr;
  const json* endpoints = find_member(document, "endpoints");
  // The list is accepted either at the top level or under "data".
  if (!endpoints || !endpoints->is_array()) endpoints = wire::path(document, {"data", "endpoints"});
  if (!endpoints || !endpoints->is_array() || endpoints->empty()) return std::nullopt;
  const json* endpoint = nullptr;
  // A pinned provider must be found by its tag; falling back to another endpoint would quote
  // someone else's price. The first endpoint is used only when nothing was pinned.
  if (tag) {
    for (const json& e : *endpoints)
      if (is_text(find_member(e, "provider_tag"), tag->get_ref<const std::string&>())) {
        endpoint = &e;
        break;
      }
    if (!endpoint) return std::nullopt;
  } else {
    endpoint = &endpoints->front();
  }
  const json* pricing = find_member(*endpoint, "pricing");
  if (!pricing || !pricing->is_array() || pricing->empty()) return std::nullopt;
  double total = 0;
  bool output_found = false;
  for (const json& entry : *pricing) {
    const json* variant = find_member(entry, "variant");
    const bool named = variant && variant->is_string();
    // With a resolution, entries without a variant count, and named ones must match it ignoring
    // case, so "2K" matches "2k". Without a resolution, any named variant is skipped, as it is
    // unclear whether it would apply.
    if (request.resolution
            ? named && !same_ignoring_case(variant->get_ref<const std::string&>(), *request.resolution)
            : named)
      continue;
    // An applicable entry whose price cannot be read ends the estimate, since skipping it would
    // make the total too low.
    const auto cost = price(find_member(entry, "cost_usd"));
    if (!cost) return std::nullopt;
    const json* billable = find_member(entry, "billable");
    if (is_text(billable, "output_image") && is_text(find_member(entry, "unit"), "image")) {
      // Matching output charges add up: entries of 0.04 and 0.01 give 0.05.
      total += *cost;
      output_found = true;
    } else if (is_text(billable, "input_image") || is_text(billable, "input_reference")) {
      // Reference image charges do not apply, because Studio sends no reference image.
      continue;
    } else if (*cost != 0) {
      // A charge of a kind not priced here: the total would be a guess.
      return std::nullopt;
    }
  }
  // Tells a true price of 0 from a list that held no output price at all.
  if (!output_found) return std::nullopt;
  return total;
}

std::optional<double> video_quote(const json& document, const api::StudioRequest& request) {
  // Audio gets no estimate, as the per-second prices read below are not split by audio.
  if (request.audio) return std::nullopt;
  const json* data = find_member(document, "data");
  if (!data || !data->is_array()) return std::nullopt;
  const json* model = nullptr;
  for (const json& entry : *data)
    if (is_text(find_member(entry, "id"), request.model)) {
      model = &entry;
      break;
    }
  if (!model) return std::nullopt;
  const json* skus = find_member(*model, "pricing_skus");
  if (!skus) return std::nullopt;
  std::optional<double> per_second;
  // The price for the exact resolution comes first, for example "per-video-second-1080p". If it is
  // missing or unreadable, the plain "per-video-second" is tried. Unlike image variants, the
  // resolution is matched with its case.
  if (request.resolution) per_second = price(find_member(*skus, "per-video-second-" + *request.resolution));
  if (!per_second) per_second = price(find_member(*skus, "per-video-second"));
  if (!per_second || !request.duration) return std::nullopt;
  // At 0.5 per second, 8 seconds give 4. A request without a duration was turned away above,
  // because there is nothing to multiply.
  return *per_second * *request.duration;
}

}  // namespace

asio::awaitable<Result<api::StudioQuote>> Studio::studio_quote(api::StudioRequest request) {
  CO_TRY(validate(request));
  auto access_r = co_await studio_access();
  // A failed access read is returned as an error, as is a request that fails validation. Later
  // pricing trouble only leaves the estimate empty.
  auto access = CO_TRY(std::move(access_r));
  // A test holds the quote here, after its one model-access read.
  co_await util::hold_for_file("TARN_TEST_STUDIO_HOLD", "studio access holding");
  const provider::Client& client = access.client;
  std::optional<std::string> key;
  // An empty secret leaves `key` unset, so the pricing is asked for without an Authorization
  // header. Only the secret is moved out; `client` still refers into `access`.
  if (!access.secret.empty()) key = std::move(access.secret);
  const bool image = request.kind == api::StudioKind::image;
  std::string url = image ? client.base() + "/images/models/" + request.model + "/endpoints"
                          : client.base() + "/videos/models";
  auto document = co_await get_json(client.http(), std::move(url), std::move(key));
  std::optional<double> estimate;
  // A failed fetch is not reported as an error: the estimate stays empty and the answer carries
  // NO_ESTIMATE.
  if (document) {
    // The document is the router's: its size is its choice, so the scan runs on the pool.
    auto quote = [](json& document, api::StudioRequest& request) {
      return request.kind == api::StudioKind::image ? image_quote(document, request)
                                                    : video_quote(document, request);
    };
    estimate = co_await runtime::run_blocking(quote, std::move(*document), std::move(request));
  }
  // The test is for presence, not value, so an estimate of 0 still gets the ESTIMATED note.
  co_return api::StudioQuote{estimate, std::string(estimate ? ESTIMATED : NO_ESTIMATE)};
}

}  // namespace tarn_engine::studio
