// A file replaced whole: readers see the old bytes or the new ones, never a mix.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarn_engine::util {

// Writes all `size` bytes at `data` to `fd`, through short writes and
// interruptions; false with errno set when that fails (EIO for a write that
// takes nothing).
bool write_all(int fd, const void* data, std::size_t size);

// Writes `bytes` to `temporary` (a sibling no other write uses), syncs it,
// renames it over `path` and syncs the folder. On a failure the temporary
// file is removed and `path` is as it was.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes,
                             const std::filesystem::path& temporary);

}  // namespace tarn_engine::util
