// The file policy the index applies until the snapshot module hands over its
// own test (Index::use_file_policy): build and tool folders and temporary
// files are left out.
#include <array>

#include "tarn-engine/src/index/index.hpp"

namespace tarn_engine::index {

namespace {

constexpr std::array<std::string_view, 28> EXCLUDED_FOLDERS = {
    ".git",          ".tarn-attachments", "node_modules",  "target",      "dist",   "build",  "out",
    ".next",         ".turbo",            ".vite",         ".venv",       "venv",   "__pycache__", ".eggs",
    ".cache",        ".idea",             ".gradle",       "coverage",    ".nyc_output", ".pytest_cache",
    ".mypy_cache",   ".ruff_cache",       ".parcel-cache", ".svelte-kit", ".npm-cache",  ".npm",
    ".pnpm-store",   ".yarn"};

}  // namespace

std::optional<std::string_view> default_exclusion_reason(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (slash == std::string_view::npos) {
      if (part == ".DS_Store" || part.starts_with(".tarn-tmp-") || part.ends_with(".tsbuildinfo"))
        return "temporary file";
      return std::nullopt;
    }
    for (std::string_view folder : EXCLUDED_FOLDERS)
      if (part == folder) return "excluded directory";
    if (part.ends_with(".egg-info")) return "excluded directory";
    start = slash + 1;
  }
}

}  // namespace tarn_engine::index
