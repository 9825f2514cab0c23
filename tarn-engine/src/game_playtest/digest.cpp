// Build digests and the file types a browser build may hold.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/util/media_types.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/sha256.hpp"

namespace tarn_engine::games::playtest {

using error::EngineError;
using nlohmann::json;

// Hashes raw bytes, reduces a build's file list to one digest, and decides which paths a browser
// build may hold. The list digest rests on the pairs of path and file hash, so entries may arrive
// in any order; a file's content counts only through the hash its entry already carries. The
// functions keep no state and touch no storage.
std::string sha(std::string_view bytes) { return util::sha256_hex(bytes); }

Result<std::string> manifest_sha(const std::vector<json>& entries) {
  std::vector<std::pair<std::string, std::string>> listed;
  listed.reserve(entries.size());
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : entries) {
    auto path = entry.is_object() ? entry.find("path") : entry.end();
    if (!entry.is_object() || path == entry.end() || !path->is_string())
      return std::unexpected(EngineError::invalid("Invalid build path."));
    auto digest = entry.find("sha256");
    if (digest == entry.end() || !digest->is_string())
      return std::unexpected(
          EngineError::invalid("Build must be snapshotted with SHA-256 before playtesting."));
    if (!seen.insert(path->get<std::string>()).second)
      return std::unexpected(EngineError::invalid("Duplicate build path."));
    listed.emplace_back(path->get<std::string>(), digest->get<std::string>());
  }
  // std::string orders by unsigned bytes, as the digest's peers sort UTF-8.
  std::sort(listed.begin(), listed.end());
  std::string text;
  for (const auto& [path, digest] : listed) {
    // The separators keep the fields apart: "a" with "bc" and "ab" with "c" would otherwise feed
    // the hash the same bytes.
    text += path;
    text += '\0';
    text += digest;
    text += '\n';
  }
  return util::sha256_hex(text);
}

std::optional<std::string> browser_asset(std::string_view path) {
  if (path.size() > 240 || path.starts_with('/')) return std::nullopt;
  for (const std::string_view segment : paths::segments(path)) {
    // The dot rule refuses ".." as well as hidden names such as ".git"; a dot further on, as in
    // "main.js", passes.
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    for (char c : segment) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
      if (!plain) return std::nullopt;
    }
  }
  // A well-formed path is still refused when its extension yields no media type.
  if (auto type = util::media_type_of(util::extension_of(path))) return std::string(*type);
  return std::nullopt;
}

}  // namespace tarn_engine::games::playtest
