/*
 * Makes the existence check and the rename one kernel call, picked per platform at compile time;
 * other platforms fail to build.
 */
#include "tarn-engine/src/platform/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#endif

namespace tarn_engine::platform {

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
#else
#error "rename_no_replace needs a rename that refuses to replace"
#endif
  // Reached only when the rename failed; a call added before this could overwrite errno.
  return std::error_code(errno, std::generic_category());
}

}  // namespace tarn_engine::platform
