/*
 * Finds a media type in two steps: extension_of cuts the extension out of a path, and
 * media_type_of looks it up in a constant table by exact comparison.
 */
#include "tarn-engine/src/util/media_types.hpp"

#include <array>
#include <utility>

namespace tarn_engine::util {

std::string_view extension_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // The result views the caller's text and must not outlive it. "a.tar.png" gives "png", and
  // "name." gives an empty view.
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

std::optional<std::string_view> media_type_of(std::string_view extension) {
  // Keep the 24 equal to the number of rows: one too many fails to compile, but one too few leaves
  // a pair of empty views that an empty extension would match.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> TYPES = {{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"gltf", "model/gltf+json"},
      {"glb", "model/gltf-binary"},
      {"bin", "application/octet-stream"},
      {"pck", "application/octet-stream"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"ogg", "audio/ogg"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
  }};
  for (const auto& [e, type] : TYPES)
    if (e == extension) return type;
  return std::nullopt;
}

}  // namespace tarn_engine::util
