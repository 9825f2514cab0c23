// The program's own syncs, stamped: fsync and fdatasync are taken over here
// (the engine's calls and SQLite's resolve to these before libc's), so a
// benchmark can count what a stretch of its run waited on the disk for and
// take that out of its figure, and time one small append's sync in the same
// folder as the data. Include it in one source of a benchmark program only.
#pragma once
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tarn_bench::syncs {

using Clock = std::chrono::steady_clock;

inline std::mutex& mu() {
  static std::mutex m;
  return m;
}
inline std::vector<Clock::time_point>& stamps() {
  static std::vector<Clock::time_point> v;
  return v;
}
inline void stamp() {
  const auto now = Clock::now();
  std::lock_guard lock(mu());
  stamps().push_back(now);
}

// The syncs that began in [from, to).
inline std::size_t between(Clock::time_point from, Clock::time_point to) {
  std::lock_guard lock(mu());
  const auto& v = stamps();
  return static_cast<std::size_t>(
      std::count_if(v.begin(), v.end(), [&](auto t) { return t >= from && t < to; }));
}

// The median time of one fdatasync after a small append to a file in
// `folder`, over `rounds` appends; in milliseconds.
inline double small_append_ms(const std::filesystem::path& folder, int rounds = 21) {
  const std::string path = (folder / "sync-probe").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<double> took;
  const std::string line(100, 'x');
  for (int i = 0; i < rounds; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    const auto t0 = Clock::now();
    ::syscall(SYS_fdatasync, fd);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  ::unlink(path.c_str());
  if (took.empty()) return 0;
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace tarn_bench::syncs

extern "C" int fdatasync(int fd) {
  tarn_bench::syncs::stamp();
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
  tarn_bench::syncs::stamp();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
