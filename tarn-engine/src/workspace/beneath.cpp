#include "tarn-engine/src/workspace/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace tarn_engine::workspace::beneath {

namespace {

// Matches the kernel's limit on links followed in one lookup.
constexpr int MAX_LINKS = 40;

enum class Kernel : int { Unknown, Available, Refused };
std::atomic<int> kernel_state{static_cast<int>(Kernel::Unknown)};
std::atomic<bool> force_walk{false};

FsError last_error() { return FsError::from_errno(errno); }

long sys_openat2(int root, const char* path, int flags, mode_t mode,
                 std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  return syscall(SYS_openat2, root, path, &how, sizeof how);
}

// After ELOOP: whether a magic link (/proc/<pid>/root, /proc/<pid>/fd/N) is
// on the way rather than a loop. Their targets are not names beneath the
// root, so meeting one is an escape. Asked again without the magic-link flag,
// where the kernel answers EXDEV for a magic link in a lookup confined
// beneath a folder; as O_PATH, so the probe creates and reads nothing.
bool magic_link_on_the_way(int root, const std::string& path, int flags) {
  const long fd =
      sys_openat2(root, path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW), 0, RESOLVE_BENEATH);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return false;
  }
  return errno == EXDEV;
}

FsResult<Fd> kernel_open(int root, const std::string& path, int flags, mode_t mode) {
  // EAGAIN: a concurrent rename raced the lookup; the kernel asks for a retry.
  for (int attempt = 0;; ++attempt) {
    const long fd = sys_openat2(root, path.c_str(), flags, mode);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int e = errno;
    if ((e == EAGAIN || e == EINTR) && attempt < 32) continue;
    if (e == EXDEV) return std::unexpected(FsError::escaped());
    if (e == ELOOP && magic_link_on_the_way(root, path, flags)) return std::unexpected(FsError::escaped());
    return std::unexpected(FsError::from_errno(e));
  }
}

bool kernel_usable(int root) {
  int state = kernel_state.load(std::memory_order_relaxed);
  if (state == static_cast<int>(Kernel::Unknown)) {
    const long fd = sys_openat2(root, ".", O_PATH | O_CLOEXEC, 0);
    const int e = errno;
    if (fd >= 0) close(static_cast<int>(fd));
    const bool refused = fd < 0 && (e == ENOSYS || e == EPERM);
    state = static_cast<int>(refused ? Kernel::Refused : Kernel::Available);
    kernel_state.store(state, std::memory_order_relaxed);
  }
  return state == static_cast<int>(Kernel::Available);
}

void push_components(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

FsResult<std::string> read_link(int link_fd) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(link_fd, "", buf.data(), buf.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

FsResult<Fd> open_at(int dir, const char* name, int flags, mode_t mode) {
  const int fd = ::openat(dir, name, flags, mode);
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

// The walk: `stack` holds the directories entered below the root, so ".."
// returns along the way taken and can never climb above the root.
FsResult<Fd> walk_open(int root, std::string_view path, int flags, mode_t mode, bool follow_last) {
  if (!path.empty() && path.front() == '/') return std::unexpected(FsError::escaped());
  std::vector<Fd> stack;
  auto current = [&] { return stack.empty() ? root : stack.back().get(); };
  std::deque<std::string> todo;
  push_components(todo, path);
  int links = 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (comp == ".") continue;
    if (comp == "..") {
      if (stack.empty()) return std::unexpected(FsError::escaped());
      stack.pop_back();
      continue;
    }
    if (last && !follow_last) return open_at(current(), comp.c_str(), flags | O_NOFOLLOW, mode);
    auto entry = open_at(current(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!entry) {
      if (last && (flags & O_CREAT) && entry.error().is(std::errc::no_such_file_or_directory))
        return open_at(current(), comp.c_str(), flags | O_NOFOLLOW, mode);
      return std::unexpected(entry.error());
    }
    struct stat st {};
    if (fstat(entry->get(), &st) != 0) return std::unexpected(last_error());
    if (S_ISLNK(st.st_mode)) {
      if (++links > MAX_LINKS) return std::unexpected(FsError::from_errno(ELOOP));
      auto target = read_link(entry->get());
      if (!target) return std::unexpected(target.error());
      if (target->empty()) return std::unexpected(FsError::from_errno(ENOENT));
      if (target->front() == '/') return std::unexpected(FsError::escaped());
      push_components(todo, *target);
      continue;
    }
    if (last) {
      if ((flags & O_PATH) && !(flags & O_DIRECTORY)) return entry;
      // Opened again by name with O_NOFOLLOW: a link swapped in meanwhile is refused.
      return open_at(current(), comp.c_str(), flags | O_NOFOLLOW, mode);
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError::from_errno(ENOTDIR));
    stack.push_back(std::move(*entry));
  }
  // The path named a directory already entered (empty, ".", "a/..").
  return open_at(current(), ".", flags, mode);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void use_resolver(Resolver r) { force_walk.store(r == Resolver::Walk, std::memory_order_relaxed); }

FsResult<Fd> open(int root, std::string_view path, int flags, mode_t mode, bool follow_last) {
  // A NUL would cut the path short and name another file.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(FsError::from_errno(EINVAL));
  flags |= O_CLOEXEC;
  if (!force_walk.load(std::memory_order_relaxed) && kernel_usable(root)) {
    std::string p = path.empty() ? std::string(".") : std::string(path);
    return kernel_open(root, p, follow_last ? flags : flags | O_NOFOLLOW, mode);
  }
  return walk_open(root, path, flags, mode, follow_last);
}

}  // namespace tarn_engine::workspace::beneath
