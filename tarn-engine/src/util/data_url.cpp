/*
 * Builds base64 data: URLs and reads the media type back out, without looking at the payload.
 */
#include "tarn-engine/src/util/data_url.hpp"

#include "tarn-engine/src/util/base64.hpp"

namespace tarn_engine::util {

namespace {
constexpr std::string_view SCHEME = "data:";
constexpr std::string_view BASE64 = ";base64,";
}  // namespace

std::string data_url(std::string_view media_type, std::string_view bytes) {
  std::string out;
  const std::string encoded = encode_base64(bytes);
  out.reserve(SCHEME.size() + media_type.size() + BASE64.size() + encoded.size());
  out.append(SCHEME).append(media_type).append(BASE64).append(encoded);
  return out;
}

std::string data_url(std::string_view media_type, std::span<const std::uint8_t> bytes) {
  return data_url(media_type, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The result is a view into `url` and must not outlive its text.
std::optional<std::string_view> data_url_type(std::string_view url) {
  if (!url.starts_with(SCHEME)) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The comma stays in `head` because BASE64 ends with one: "data:image/png;base64,AA" gives
  // "image/png;base64,", then "image/png". A URL with no type before ";base64," gives an empty
  // view, not none.
  std::string_view head = url.substr(SCHEME.size(), comma + 1 - SCHEME.size());
  if (!head.ends_with(BASE64)) return std::nullopt;
  head.remove_suffix(BASE64.size());
  return head;
}

}  // namespace tarn_engine::util
