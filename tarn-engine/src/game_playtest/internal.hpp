// What the playtest files share: the project of a task's browser build and
// the byte views of stored blobs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/media_types.hpp"

namespace tarn_engine::games::playtest {

inline constexpr std::string_view BROWSER_ENGINE = "browser-code-v1";
inline constexpr std::size_t MAX_SCREENSHOT_BYTES = 2097152;
using util::PNG_SIGNATURE;

// Each task has one browser project per owner.
inline std::string browser_project_id(std::string_view owner, std::string_view task_id) {
  std::string key(owner);
  key += ':';
  key += task_id;
  return "game_" + util::digest_hex(key).substr(0, 32);
}

inline std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tarn_engine::games::playtest
