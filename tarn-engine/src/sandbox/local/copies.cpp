#include "tarn-engine/src/sandbox/local/copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/snapshots/policy.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"
#include "tarn-engine/src/workspace/paths.hpp"

namespace tarn_engine::local_sandbox {

namespace fs = std::filesystem;
namespace beneath = workspace::beneath;

namespace {

constexpr std::string_view MACOS = "macos:";
constexpr std::string_view BIND = "bind:";

std::unexpected<std::string> failed(const std::string& path, const workspace::FsError& e) {
  if (e.escape) return std::unexpected(path + ": leads outside the workspace");
  return std::unexpected(path + ": " + e.code.message());
}

std::unexpected<std::string> failed_errno(const std::string& path, int e) {
  return std::unexpected(path + ": " + std::strerror(e));
}

// The folder that will hold `rel`, made with its missing levels, every level
// opened beneath the root so that a link cannot lead out.
beneath::FsResult<beneath::Fd> parent_of(int root, const std::string& rel, bool create) {
  auto [parent, name] = paths::split(rel);
  std::string prefix;
  beneath::Fd current;
  std::string_view rest = parent;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string piece(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    int at = current ? current.get() : root;
    if (create && mkdirat(at, piece.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(workspace::FsError::from_errno(errno));
    prefix = paths::join(prefix, piece);
    auto next = beneath::open(root, prefix, O_DIRECTORY | O_RDONLY, 0, true);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  if (current) return current;
  int again = dup(root);
  if (again < 0) return std::unexpected(workspace::FsError::from_errno(errno));
  return beneath::Fd(again);
}

}  // namespace

std::optional<fs::path> macos_copy_path(std::string_view spec) {
  if (!spec.starts_with(MACOS)) return std::nullopt;
  return fs::path(std::string(spec.substr(MACOS.size())));
}

std::optional<fs::path> macos_workdir(std::string_view spec) {
  if (spec.starts_with(BIND)) return fs::path(std::string(spec.substr(BIND.size())));
  return macos_copy_path(spec);
}

std::optional<fs::path> task_cache_path(const fs::path& scratch_base, std::string_view task_id) {
  const bool plain =
      !task_id.empty() && task_id.size() <= 128 &&
      task_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
          std::string_view::npos;
  if (!plain) return std::nullopt;
  return scratch_base / "caches" / std::string(task_id);
}

std::optional<std::string> copy_task(const fs::path& folder) {
  constexpr std::string_view prefix = "tarn-ws-";
  const std::string name = folder.filename().string();
  const auto epoch = name.rfind("-e");
  if (!name.starts_with(prefix) || epoch == std::string::npos || epoch <= prefix.size() ||
      epoch + 2 == name.size() || name.find_first_not_of("0123456789", epoch + 2) != std::string::npos)
    return std::nullopt;
  return name.substr(prefix.size(), epoch - prefix.size());
}

std::expected<void, std::string> write_copy(const fs::path& root, const std::vector<FileEntry>& writes,
                                            const std::vector<std::string>& deletions) {
  beneath::Fd root_fd;
  auto open_root = [&](bool create) -> std::expected<bool, std::string> {
    if (root_fd) return true;
    if (create) {
      std::error_code ec;
      fs::create_directories(root, ec);
      if (ec) return std::unexpected(root.string() + ": " + ec.message());
    }
    int fd = open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && !create) return false;
      return failed_errno(root.string(), errno);
    }
    root_fd = beneath::Fd(fd);
    return true;
  };

  for (const auto& rel : deletions) {
    auto ok = paths::validate(rel, false);
    if (!ok) return std::unexpected(ok.error().message);
    auto have_root = open_root(false);
    if (!have_root) return std::unexpected(have_root.error());
    if (!*have_root) continue;  // nothing to remove in a folder that is not there
    auto parent = parent_of(root_fd.get(), rel, false);
    if (!parent) {
      if (parent.error().is(std::errc::no_such_file_or_directory)) continue;  // nothing there to remove
      return failed(rel, parent.error());
    }
    auto [dir, name] = paths::split(rel);
    struct stat st {};
    if (fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return failed_errno(rel, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // A link counts by where it leads.
      auto target = beneath::open(root_fd.get(), rel, O_PATH, 0, true);
      if (!target && !target.error().is(std::errc::no_such_file_or_directory))
        return failed(rel, target.error());
    }
    if (unlinkat(parent->get(), name.c_str(), 0) != 0 && errno != ENOENT) return failed_errno(rel, errno);
  }

  for (const auto& entry : writes) {
    auto ok = paths::validate(entry.path, false);
    if (!ok) return std::unexpected(ok.error().message);
    auto have_root = open_root(true);
    if (!have_root) return std::unexpected(have_root.error());
    // Most files land in folders that are there already: one open beneath the
    // root, and the folders made level by level only when it finds one missing.
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC;
    auto file = beneath::open(root_fd.get(), entry.path, flags, 0666, true);
    if (!file && file.error().is(std::errc::no_such_file_or_directory)) {
      auto parent = parent_of(root_fd.get(), entry.path, true);
      if (!parent) return failed(entry.path, parent.error());
      file = beneath::open(root_fd.get(), entry.path, flags, 0666, true);
    }
    if (!file) return failed(entry.path, file.error());
    const auto* data = entry.contents.data();
    std::size_t left = entry.contents.size();
    while (left > 0) {
      ssize_t n = write(file->get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed_errno(entry.path, n < 0 ? errno : EIO);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    if (fchmod(file->get(), entry.mode & 0777) != 0) return failed_errno(entry.path, errno);
  }
  return {};
}

// The walk goes by descriptor: a process in the copy may swap a folder for a
// link while it runs, so every folder is opened beneath the root with no link
// followed out of it, every entry is opened from its folder's handle with
// O_NOFOLLOW and judged by what was opened. Entries that vanish mid-walk are
// skipped; the file rules' excluded folders are not entered.
std::expected<std::vector<FileEntry>, std::string> read_copy(const fs::path& root, std::uint64_t limit) {
  const int opened_root = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened_root < 0) return failed_errno(root.string(), errno);
  const beneath::Fd root_fd(opened_root);
  const auto where = [&](const std::string& rel) { return rel.empty() ? root.string() : (root / rel).string(); };
  std::vector<FileEntry> out;
  std::vector<std::string> folders{""};
  std::uint64_t total = 0;
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    // A path past the system's limit is refused, as a path-based walk would be.
    if (folder.size() >= PATH_MAX) return failed_errno(where(folder), ENAMETOOLONG);
    auto dir = beneath::open(root_fd.get(), folder, O_RDONLY | O_DIRECTORY, 0, false);
    if (!dir) {
      // Gone, or no longer a folder on the way (swapped for a link, even one
      // leading out, or for a file): changed mid-walk, so skipped.
      if (dir.error().escape || dir.error().is(std::errc::no_such_file_or_directory) ||
          dir.error().is(std::errc::not_a_directory) || dir.error().is(std::errc::too_many_symbolic_link_levels))
        continue;
      return failed(where(folder), dir.error());
    }
    const int listing_fd = ::dup(dir->get());
    if (listing_fd < 0) return failed_errno(where(folder), errno);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
    if (!listing) {
      const int e = errno;
      ::close(listing_fd);
      return failed_errno(where(folder), e);
    }
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(listing.get());
      if (!d) {
        if (errno != 0) return failed_errno(where(folder), errno);
        break;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      std::string rel = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
      const int fd = ::openat(dir->get(), d->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) {
        // Vanished, a link (not taken), or a socket: nothing to read.
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;
        return failed_errno(where(rel), errno);
      }
      const beneath::Fd file(fd);
      struct stat st {};
      if (::fstat(file.get(), &st) != 0) return failed_errno(where(rel), errno);
      if (S_ISDIR(st.st_mode)) {
        if (!snapshots::is_excluded_dir(name)) folders.push_back(std::move(rel));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      total += static_cast<std::uint64_t>(st.st_size);
      if (total > limit) return std::unexpected(std::string("workspace is larger than the capture limit"));
      FileEntry e;
      e.mode = st.st_mode;
      e.contents.resize(static_cast<std::size_t>(st.st_size));
      std::size_t got = 0;
      while (got < e.contents.size()) {
        const ssize_t n = ::read(file.get(), e.contents.data() + got, e.contents.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed_errno(where(rel), errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      e.contents.resize(got);
      e.path = tarn_domain::json::lossy_utf8(rel);
      out.push_back(std::move(e));
    }
  }
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return out;
}

}  // namespace tarn_engine::local_sandbox
