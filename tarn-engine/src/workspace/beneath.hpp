// Opening a path beneath a directory handle without ever leaving it: every
// component is resolved from the handle, links inside the path are followed
// only while they stay beneath it, absolute link targets and ".." above the
// handle are escapes. The kernel does it (openat2 with RESOLVE_BENEATH) where
// it can; where that call is refused (old kernels, seccomp filters) an own
// walk, one component at a time with O_NOFOLLOW, gives the same answers.
#pragma once
#include <sys/types.h>

#include <expected>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarn_engine::workspace {

// A file-system failure of a confined operation. `escape` marks a path that
// would have left the root; `code` then holds EXDEV.
struct FsError {
  std::error_code code;
  bool escape = false;

  static FsError from_errno(int e) { return {std::error_code(e, std::generic_category()), false}; }
  static FsError escaped() { return {std::error_code(EXDEV, std::generic_category()), true}; }
  bool is(std::errc e) const { return !escape && code == e; }
};

}  // namespace tarn_engine::workspace

namespace tarn_engine::workspace::beneath {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

template <class T>
using FsResult = std::expected<T, FsError>;

// Which resolver is used: the kernel's where available, or the walk. Tests
// force the walk to check that both behave alike.
enum class Resolver { Automatic, Walk };
void use_resolver(Resolver r);

// Opens `path` (relative; empty means the handle itself) beneath `root` with
// `flags` (O_CLOEXEC is added). The last component is followed only with
// `follow_last`; otherwise a last-component link is opened as the link with
// O_PATH and refused with ELOOP by other opens.
FsResult<Fd> open(int root, std::string_view path, int flags, mode_t mode, bool follow_last);

}  // namespace tarn_engine::workspace::beneath
