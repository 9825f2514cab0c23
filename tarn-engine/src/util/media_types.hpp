// The file formats that game assets and browser builds are made of: each
// one's media type by its extension, and the first bytes of a PNG file.
#pragma once
#include <optional>
#include <string_view>

namespace tarn_engine::util {

inline constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// The text after the last "." of `path`; the whole of `path` when it has none.
std::string_view extension_of(std::string_view path);

// The media type of a web format by its extension as written (letter case
// counts): pages, scripts, styles, images, models, fonts, sound and video.
// None for any other extension.
std::optional<std::string_view> media_type_of(std::string_view extension);

}  // namespace tarn_engine::util
