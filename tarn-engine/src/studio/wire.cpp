/*
 * Turns a checked studio request into the router's JSON and reads the router's answers back into
 * plain values. A submission body is built from the request and its catalog entry, and for images
 * the endpoint document then adds a provider choice to that same body. Answers are taken apart
 * defensively: a missing member, a wrong JSON type or an unknown value gives a rejection instead
 * of an exception. Media types come from the decoded bytes, not from what the answer claims.
 */
#include "tarn-engine/src/studio/wire.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "domain/json/access.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/media_types.hpp"

namespace tarn_engine::studio::wire {

namespace api = tarn_domain::api;
using nlohmann::json;
using tarn_domain::json::find_member;

// The result points into `v`, so it is valid only while that document lives unchanged. With no
// keys it is `v` itself.
const json* path(const json& v, std::initializer_list<std::string_view> keys) {
  const json* at = &v;
  for (auto key : keys) {
    at = find_member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

// Takes the null that path() gives for an absent member and answers false, so callers can pass its
// result straight in. A value of 0 is false, 1 is true.
bool positive_integer(const json* v) {
  const auto n = v ? tarn_domain::json::integer_as<std::uint64_t>(*v) : std::nullopt;
  return n && *n >= 1;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether the string items of `values` hold `wanted`; a missing list offers nothing.
bool offers(const json* values, const std::string& wanted) {
  if (!values || !values->is_array()) return false;
  return std::any_of(values->begin(), values->end(), [&](const json& item) {
    return item.is_string() && item.get_ref<const std::string&>() == wanted;
  });
}

bool starts(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

}  // namespace

// Options the request leaves out are left out of the body too, while one the model does not list
// is refused instead of dropped. Duration and audio belong to video: an image request carrying
// either is refused.
std::expected<json, Refused> request_body(const api::StudioRequest& request, const api::StudioModel& model) {
  if (!model.available || model.id != request.model || model.kind != request.kind)
    return std::unexpected(Refused{});
  json body = json::object();
  body["model"] = request.model;
  body["prompt"] = request.prompt;
  if (request.aspect) {
    if (!contains(model.aspects, *request.aspect)) return std::unexpected(Refused{});
    body["aspect_ratio"] = *request.aspect;
  }
  if (request.resolution) {
    if (!contains(model.resolutions, *request.resolution)) return std::unexpected(Refused{});
    body["resolution"] = *request.resolution;
  }
  if (request.kind == api::StudioKind::video) {
    if (request.duration) {
      if (std::find(model.durations.begin(), model.durations.end(), *request.duration) ==
          model.durations.end())
        return std::unexpected(Refused{});
      body["duration"] = *request.duration;
    }
    if (request.audio && !model.audio) return std::unexpected(Refused{});
    // Sent even when false, so a model with audio gets an explicit choice. For a model without
    // audio the member is absent.
    if (model.audio) body["generate_audio"] = request.audio;
  } else if (request.duration || request.audio) {
    return std::unexpected(Refused{});
  }
  return body;
}

// The first endpoint that passes the filters decides, and later ones are not tried. `body` changes
// only when that endpoint has a string tag; a refusal leaves it as it was.
std::expected<void, Refused> route_image(const json& document, const api::StudioRequest& request,
                                         json& body) {
  const json* endpoints = find_member(document, "endpoints");
  if (!endpoints || !endpoints->is_array()) endpoints = path(document, {"data", "endpoints"});
  if (!endpoints || !endpoints->is_array()) return std::unexpected(Refused{});
  for (const json& endpoint : *endpoints) {
    // An endpoint that demands at least one reference image cannot serve this request, whose body
    // carries none. A minimum of 0, or no minimum, passes.
    if (positive_integer(path(endpoint, {"supported_parameters", "input_references", "min"}))) continue;
    if (request.aspect &&
        !offers(path(endpoint, {"supported_parameters", "aspect_ratio", "values"}), *request.aspect))
      continue;
    if (request.resolution &&
        !offers(path(endpoint, {"supported_parameters", "resolution", "values"}), *request.resolution))
      continue;
    const json* tag = find_member(endpoint, "provider_tag");
    if (tag && tag->is_string()) {
      // Pins the request to the endpoint just checked: with fallbacks allowed, another provider
      // could receive options that were never matched against it.
      body["provider"] = {
          {"allow_fallbacks", false}, {"only", json::array({*tag})}, {"require_parameters", true}};
      return {};
    }
    // Without a tag the router can only be left to choose when there is no choice.
    if (endpoints->size() == 1) return {};
    return std::unexpected(Refused{});
  }
  return std::unexpected(Refused{});
}

// Reads only the first item of `data`. The size is checked on the base64 text, before decoding
// allocates the bytes, and video bytes that sniff() recognizes are still rejected here.
std::expected<Image, std::string> image_result(const json& answer) {
  const json* data = find_member(answer, "data");
  if (!data || !data->is_array() || data->empty()) return std::unexpected("The image response was empty.");
  const json* b64 = find_member(data->front(), "b64_json");
  if (!b64 || !b64->is_string()) return std::unexpected("Image data was missing.");
  const auto& text = b64->get_ref<const std::string&>();
  if (text.size() > MAX_IMAGE_BASE64) return std::unexpected("Image exceeds the size limit.");
  auto bytes = util::decode_base64(text);
  if (!bytes) return std::unexpected("Image data was not valid base64.");
  auto type = sniff(*bytes);
  if (!type || !type->starts_with("image/")) return std::unexpected("Unsupported image format.");
  return Image{std::move(*type), std::move(*bytes)};
}

std::expected<std::string, std::string> video_id(const json& answer) {
  const json* id = find_member(answer, "id");
  if (!id || !id->is_string() || !remote_id(id->get_ref<const std::string&>()))
    return std::unexpected("Video ID could not be verified.");
  return id->get<std::string>();
}

// The match is exact and case-sensitive, so "Completed" is an error, not a completed video. An
// unknown status is never taken for success or failure.
std::expected<VideoStatus, std::string> video_status(const json& document) {
  const json* status = find_member(document, "status");
  if (status && status->is_string()) {
    const auto& s = status->get_ref<const std::string&>();
    if (s == "completed") return VideoStatus::Completed;
    if (s == "failed" || s == "expired" || s == "cancelled") return VideoStatus::Failed;
    if (s == "queued" || s == "pending" || s == "processing" || s == "in_progress")
      return VideoStatus::InProgress;
  }
  return std::unexpected("Video status was not recognized.");
}

// Compares with ASCII ranges, so the locale has no say and bytes above 127 fail.
bool remote_id(std::string_view text) {
  if (text.empty() || text.size() > 180) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<std::string> sniff(std::string_view bytes) {
  if (bytes.size() >= 8 && starts(bytes, util::PNG_SIGNATURE)) return "image/png";
  if (bytes.size() >= 3 && starts(bytes, "\xff\xd8\xff")) return "image/jpeg";
  if (bytes.size() < 4) return std::nullopt;
  // RIFF is a container shared with other formats, so the name at offset 8 must match as well; a
  // WAV file has "WAVE" there.
  if (starts(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp") return "video/mp4";
  if (starts(bytes, "\x1a\x45\xdf\xa3")) return "video/webm";
  return std::nullopt;
}

}  // namespace tarn_engine::studio::wire
