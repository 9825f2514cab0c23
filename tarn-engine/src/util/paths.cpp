/*
 * Checks, splits and joins paths purely as text, without touching the file system. Only validate
 * applies the workspace rules; split, segments and join take their input as it is. For a path that
 * validate accepted, joining the two halves from split gives the same path back.
 */
#include "tarn-engine/src/util/paths.hpp"

#include <fmt/format.h>

namespace tarn_engine::paths {

using error::EngineError;

Result<std::string> validate(std::string_view path, bool allow_empty) {
  // Handled first because front() below needs at least one character.
  if (path.empty()) {
    if (allow_empty) return std::string();
    return std::unexpected(EngineError::path("path is empty"));
  }
  if (path.size() > MAX_PATH_BYTES) return std::unexpected(EngineError::path("path is too long"));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(EngineError::path("path contains NUL"));
  if (path.find('\\') != std::string_view::npos)
    return std::unexpected(EngineError::path("use '/' as the path separator"));
  // Caught ahead of the loop, which would otherwise report the leading "/" as an empty segment.
  if (path.front() == '/')
    return std::unexpected(EngineError::path("path must be relative to the workspace"));
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view piece =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Whole pieces are compared, so "..a" and "a..b" pass while "a/../b" does not.
    if (piece == "." || piece == "..")
      return std::unexpected(EngineError::path("path may not contain '.' or '..'"));
    if (piece.empty()) return std::unexpected(EngineError::path("path has an empty segment"));
    // Leaves only after the checks above, so the last piece is tested too: "a/" fails on its empty
    // end.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(path);
}

// "a/b/c" gives ("a/b", "c"), and "a/" gives ("a", "").
std::pair<std::string, std::string> split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string join(std::string_view parent, std::string_view name) {
  // Without this a top-level name would become "/name", which validate refuses as absolute.
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).push_back('/');
  out.append(name);
  return out;
}

Result<std::filesystem::path> fs_path(std::string_view text, std::string_view step) {
  // The NUL is the only thing refused here; absolute paths and ".." pass through.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(EngineError(tarn_domain::protocol::ErrorCode::IoError,
                                       tarn_domain::protocol::RetryClass::NEVER,
                                       fmt::format("{}: path contains NUL", step)));
  return std::filesystem::path(text);
}

}  // namespace tarn_engine::paths
