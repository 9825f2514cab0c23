#include "tarn-desktop-core/src/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tarn_desktop_core {

namespace {
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 13);
  line.append("[tarn-core] ").append(message).push_back('\n');
  std::lock_guard lock(stderr_lock());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarn_desktop_core
