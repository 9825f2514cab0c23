// Renames that never replace: the destination must not exist when the
// rename happens, not only when it was last looked at.
#pragma once
#include <filesystem>
#include <system_error>

namespace tarn_engine::platform {

// EEXIST (or ENOTEMPTY) when something is at `to`; the other errors of rename(2).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarn_engine::platform
