// One provider exchange of a pass: submit a claimed job to the router, or poll
// an accepted video and download it once finished. Only answers that say for
// certain the router refused become Failed; every doubt is a PassError, which
// the worker turns into reconcile (a submission) or a later poll (a video).
#include <algorithm>
#include <chrono>
#include <utility>

#include "domain/json/access.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/studio/http_reads.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/studio/wire.hpp"

namespace tarn_engine::studio {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using nlohmann::json;

namespace {

// Used for the POST that submits a job. The status poll goes through get_json with its 30 seconds,
// and the video download takes timing.process instead.
constexpr std::chrono::seconds SUBMIT_TIMEOUT{240};
constexpr std::string_view UNAVAILABLE =
    "The model or selected settings are currently unavailable. Adjust the settings and start a new "
    "generation.";
constexpr std::string_view VIDEO_FAILED = "The provider could not complete the video.";

// studio_process calls this only for a status from 400 to 499, so the default branch words the
// remaining client errors, such as 400, 404 or 422.
std::string refusal_notice(std::uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return "OpenRouter access was denied. Check the connection key.";
    case 402:
      return "The OpenRouter account cannot fund this generation.";
    case 429:
      return "The provider is busy. This request was not automatically retried.";
    default:
      return "The provider rejected this generation request.";
  }
}

json usage_of(const json& answer) { return tarn_domain::json::member(answer, "usage"); }

using Exchange = std::expected<PassOutcome, PassError>;

}  // namespace

// A lease with a remote id is polled; one without is submitted. The local references below point
// into `lease` and `access`, which are taken by value so that they live in the coroutine frame
// across every co_await. Turning these parameters into references would tie that to the caller's
// objects.
asio::awaitable<Exchange> Studio::studio_process(Lease lease, credentials::ModelAccessGrant access) {
  const StudioTiming timing = studio_timing();
  // Checked ahead of both paths, so an accepted video past its deadline is not polled again. The
  // comparison is strict: a job exactly at created_at_ms plus the deadline still gets its pass.
  if (now_ms() > lease.created_at_ms + timing.deadline.count()) co_return outcome::TimedOut{};
  const provider::Client& client = access.client;
  const std::string& credential = access.secret;
  const http::Client& http = client.http();
  const api::StudioRequest& request = lease.request;

  if (lease.remote_id) {
    // The id becomes part of two URL paths below, so its form is checked before either is built.
    if (!wire::remote_id(*lease.remote_id)) co_return std::unexpected(PassError{"invalid video id"});
    auto status_r = co_await get_json(http, client.base() + "/videos/" + *lease.remote_id, credential);
    if (!status_r) co_return std::unexpected(std::move(status_r).error());
    auto status = wire::video_status(*status_r);
    if (!status) co_return std::unexpected(PassError{std::move(status).error()});
    if (*status == wire::VideoStatus::Failed) co_return outcome::Failed{std::string(VIDEO_FAILED)};
    // No id is passed back here because the lease already holds it; the submission path below is
    // the one that reports a new id.
    if (*status == wire::VideoStatus::InProgress) co_return outcome::InProgress{std::nullopt, ""};
    http::Request download;
    download.url = client.base() + "/videos/" + *lease.remote_id + "/content?index=0";
    download.headers.push_back(bearer(credential));
    // Set by hand because this transfer does not go through get_json and may carry up to
    // VIDEO_LIMIT bytes, far more than a JSON answer.
    download.timeout = timing.process;
    auto sending = http.send(std::move(download));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(PassError{std::move(response.error().text)});
    // read_body turns a status outside 2xx into a PassError, so an error page is never taken for
    // the video.
    auto reading = read_body(*response, VIDEO_LIMIT);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    auto type = wire::sniff(*bytes);
    // The type is judged from the bytes themselves, not from a response header, and the sniffed
    // value is what the job reports as its media type.
    if (!type || !type->starts_with("video/"))
      co_return std::unexpected(PassError{"Unsupported video format; expected MP4 or WebM."});
    // Usage comes from the status answer fetched above, since the download itself is plain media
    // bytes.
    co_return outcome::Completed{std::move(*bytes), std::move(*type), usage_of(*status_r)};
  }

  // Prepare: nothing has been sent yet, so any failure here is a definite one.
  auto live = co_await studio_live_catalog(access);
  // Stays empty when the live catalog fails, the model is not in it, or the request does not fit
  // the live entry. All of these end in the same UNAVAILABLE notice.
  std::optional<json> body;
  if (live) {
    auto entry =
        std::find_if(live->begin(), live->end(), [&](const auto& m) { return m.id == request.model; });
    if (entry != live->end())
      if (auto built = wire::request_body(request, *entry)) body = std::move(*built);
  }
  if (body && request.kind == api::StudioKind::image) {
    auto endpoints =
        co_await get_json(http, client.base() + "/images/models/" + request.model + "/endpoints", credential);
    // route_image also receives the body, where it can pin a provider, so it has to run before the
    // body is serialized. A failed endpoint read or a refused route drops the body and nothing is
    // posted.
    if (!endpoints || !wire::route_image(*endpoints, request, *body)) body.reset();
  }
  if (!body) co_return outcome::Failed{std::string(UNAVAILABLE)};

  const bool image = request.kind == api::StudioKind::image;
  http::Request post;
  post.method = "POST";
  post.url = client.base() + (image ? "/images" : "/videos");
  post.headers.push_back(bearer(credential));
  post.headers.push_back({"X-Title", "Corvane"});
  post.headers.push_back({"content-type", "application/json"});
  post.body = tarn_domain::json::write_value(*body);
  post.timeout = SUBMIT_TIMEOUT;
  auto sending = http.send(std::move(post));
  auto response = co_await std::move(sending);
  // A transport error does not tell whether the router took the job, so it must not become Failed.
  if (!response) co_return std::unexpected(PassError{std::move(response.error().text)});
  // A 4xx is settled from the status alone, before the body is read. A 502, for example, goes on
  // to read_body and comes back as the PassError "OpenRouter HTTP 502", because the job may have
  // been accepted.
  if (const auto status = response->status(); status >= 400 && status <= 499)
    co_return outcome::Failed{refusal_notice(status)};
  // An image arrives inside this answer and needs the larger limit, while a video submission
  // answers with a small JSON document.
  auto reading = read_body(*response, image ? IMAGE_LIMIT : JSON_LIMIT);
  auto answer_text = co_await std::move(reading);
  if (!answer_text) co_return std::unexpected(std::move(answer_text).error());

  if (!image) {
    auto answer = co_await parse_json(std::move(*answer_text));
    if (!answer) co_return std::unexpected(std::move(answer).error());
    auto id = wire::video_id(*answer);
    if (!id) co_return std::unexpected(PassError{std::move(id).error()});
    // The new remote id has to reach the stored job: a later lease carrying it takes the polling
    // branch instead of submitting again.
    co_return outcome::InProgress{std::move(*id), ""};
  }
  // Up to 72 MiB of JSON around base64: parsed and decoded on the pool.
  auto decode = [](std::string& text) -> Exchange {
    // Past this point the router has answered with success, so an unreadable answer is a doubt and
    // not a refusal.
    auto answer = tarn_domain::json::read_value(text);
    if (!answer) return std::unexpected(PassError{std::move(answer.error().message)});
    auto result = wire::image_result(*answer);
    if (!result) return std::unexpected(PassError{std::move(result).error()});
    return outcome::Completed{std::move(result->bytes), std::move(result->media_type), usage_of(*answer)};
  };
  auto decoding = runtime::run_blocking(decode, std::move(*answer_text));
  co_return co_await std::move(decoding);
}

}  // namespace tarn_engine::studio
