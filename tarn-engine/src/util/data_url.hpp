// data: URLs of base64 bytes, as images travel inside JSON.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn_engine::util {

// "data:{media type};base64,{bytes}"
std::string data_url(std::string_view media_type, std::string_view bytes);
std::string data_url(std::string_view media_type, std::span<const std::uint8_t> bytes);
// The media type of such a URL, or none for any other text.
std::optional<std::string_view> data_url_type(std::string_view url);

}  // namespace tarn_engine::util
