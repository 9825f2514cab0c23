/*
 * Replaces a file through a temporary sibling: write, sync, close, rename, then sync the folder.
 * Failures travel through errno, which write_all leaves set and write_atomic turns into an error
 * code.
 */
#include "tarn-engine/src/util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::util {

namespace fs = std::filesystem;

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, and a leftover 0 would reach the caller as success.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::error_code write_atomic(const fs::path& path, std::string_view bytes, const fs::path& tmp) {
  auto last = [] { return std::error_code(errno, std::generic_category()); };
  // Reads errno first, since close and unlink may overwrite it. Pass -1 once the descriptor is
  // closed.
  auto fail = [&](int fd) {
    const auto ec = last();
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return ec;
  };
  // O_EXCL refuses an existing file, so a failure here returns without unlinking what this call
  // did not create.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return last();
  if (!write_all(fd, bytes.data(), bytes.size())) return fail(fd);
  // Synced before the rename, so the rename never publishes bytes a power
  // loss has not kept.
  if (::fsync(fd) != 0) return fail(fd);
  if (::close(fd) != 0) return fail(-1);
  pause_point("atomic_file.temporary_written");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(-1);
  // A bare file name has an empty parent, meaning the current folder.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const int synced = ::fsync(dir);
    ::close(dir);
    if (synced != 0) return last();
  }
  return {};
}

}  // namespace tarn_engine::util
