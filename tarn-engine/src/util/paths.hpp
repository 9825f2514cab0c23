// Workspace-relative paths: text with "/" as separator, never absolute, never
// holding "." or ".." pieces. `validate` is the gate every outside path passes.
// `fs_path` is the one way other request text (a folder to open, a backup
// destination) becomes a file-system path.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::paths {

// Up to this many bytes a path is accepted.
inline constexpr std::size_t MAX_PATH_BYTES = 4096;

// The first failed rule decides; every refusal is PATH_REJECTED, NEVER.
Result<std::string> validate(std::string_view path, bool allow_empty);

// (everything before the last "/", everything after it); no "/" gives ("", path).
std::pair<std::string, std::string> split(std::string_view path);

// The pieces of `path` between its "/" separators, empty ones included: ""
// gives one empty piece, "a/" gives "a" and "". They view `path`.
std::vector<std::string_view> segments(std::string_view path);

// parent + "/" + name, or name alone when parent is empty.
std::string join(std::string_view parent, std::string_view name);

// Request text as a file-system path. A NUL byte would end the path early at
// the system call, so that another file than the one named is used: such text
// is refused with IO_ERROR, NEVER, "{step}: path contains NUL", the step being
// what the caller does with the path, as for any other unusable path.
Result<std::filesystem::path> fs_path(std::string_view text, std::string_view step);

}  // namespace tarn_engine::paths
