// The JSON the model router is sent and sends back for a generation, and the
// media bytes it returns: pure functions without input, output or state. Each
// gives a value or a rejection; the rejection texts of the answer readers are
// what the worker logs when an exchange fails.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/studio.hpp"

namespace tarn_engine::studio::wire {

// A rejection of a request body or of its routing: never shown, the exchange
// reports its own notice instead.
struct Refused {};

enum class VideoStatus : std::uint8_t { Completed, Failed, InProgress };

struct Image {
  std::string media_type;
  std::string bytes;
};

// The largest base64 text an image answer may carry (64 MiB of bytes, padded).
inline constexpr std::size_t MAX_IMAGE_BASE64 = 67'108'868;

// The submission body for `request`, checked against its live catalog entry.
std::expected<nlohmann::json, Refused> request_body(const tarn_domain::api::StudioRequest& request,
                                                    const tarn_domain::api::StudioModel& model);
// Adds to `body` the routing to the first endpoint of the image model's
// endpoint document that serves the request.
std::expected<void, Refused> route_image(const nlohmann::json& endpoints,
                                         const tarn_domain::api::StudioRequest& request,
                                         nlohmann::json& body);

std::expected<Image, std::string> image_result(const nlohmann::json& answer);
std::expected<std::string, std::string> video_id(const nlohmann::json& answer);
std::expected<VideoStatus, std::string> video_status(const nlohmann::json& document);

// The value at `keys` down nested objects; null where there is none.
const nlohmann::json* path(const nlohmann::json& v, std::initializer_list<std::string_view> keys);
// A JSON integer of 1 or more; 1.0 is a fraction, not an integer.
bool positive_integer(const nlohmann::json* v);

// 1 to 180 bytes of ASCII letters, digits, "_" and "-": safe inside an address.
bool remote_id(std::string_view text);
// The media type by the leading bytes: PNG, JPEG, WebP, MP4 or WebM.
std::optional<std::string> sniff(std::string_view bytes);

}  // namespace tarn_engine::studio::wire
