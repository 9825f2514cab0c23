/*
 * Copies or deletes chosen relative paths inside a checkout. Both operations open the checkout
 * folder once, split each path with components and reach the parent folder through beneath::open
 * from that descriptor, then act on the last name alone. copy_files stops at the first failure and
 * returns it, while delete_beneath carries on with the next path.
 */
#include "tarn-engine/src/worktrees/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>

#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"

namespace tarn_engine::worktrees {

namespace fs = std::filesystem;
namespace beneath = workspace::beneath;

namespace {

// Empty parts are kept so that callers can refuse them: "a//b" gives "a", "" and "b". Even an
// empty path gives one part, so parts.back() always exists.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string reason(const workspace::FsError& e) {
  if (e.escape) return "the path leaves the worktree";
  return error::os_error_text(e.code.value());
}

// The parent folder of a path beneath root, made where missing.
std::expected<beneath::Fd, std::string> parent_of(int root, const std::vector<std::string>& parts) {
  // For "a/b/c.txt" this makes "a" in the root, then "b" in "a", and returns "a/b"; the last part
  // is never made. Each round opens the grown prefix again from the root, so every folder passes
  // the confinement check before something is made in it.
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto dir = beneath::open(root, prefix, O_DIRECTORY | O_RDONLY, 0, true);
    if (!dir) return std::unexpected(reason(dir.error()));
    // An existing name is fine at this point; if it isn't a folder, the next open fails on
    // O_DIRECTORY.
    if (::mkdirat(dir->get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(error::os_error_text(errno));
    prefix += (prefix.empty() ? "" : "/") + parts[i];
  }
  auto dir = beneath::open(root, prefix, O_DIRECTORY | O_RDONLY, 0, true);
  if (!dir) return std::unexpected(reason(dir.error()));
  return std::move(*dir);
}

// None means copied or skipped alike; only a string is a failure.
std::optional<std::string> copy_one(const fs::path& source, int target, const std::string& rel,
                                    const std::vector<std::string>& parts) {
  const fs::path from = source / rel;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::nullopt;
  // Folders and special files are skipped. This comes before parent_of, so a skipped entry leaves
  // no new folders in the target.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
  auto fail = [&](std::string why) { return fmt::format("Couldn't copy {}: {}", rel, why); };
  auto parent = parent_of(target, parts);
  if (!parent) return fail(parent.error());
  const std::string& name = parts.back();
  if (S_ISLNK(st.st_mode)) {
    // readlink adds no terminator and returns the length, to which the string is then cut.
    // symlinkat doesn't replace an existing name, and its result is ignored, so whatever is
    // already there stays.
    std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), link.data(), link.size());
    if (n < 0) return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    (void)::symlinkat(link.c_str(), parent->get(), name.c_str());
    return std::nullopt;
  }
  // If the source has become a link since lstat, O_NOFOLLOW makes this a reported failure.
  beneath::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail(error::os_error_text(errno));
  // A link already at the name is replaced, never written through.
  struct stat existing {};
  // Without the removal, the O_NOFOLLOW open below would fail on the link.
  if (::fstatat(parent->get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(existing.st_mode))
    (void)::unlinkat(parent->get(), name.c_str(), 0);
  beneath::Fd out(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                           st.st_mode & 07777));
  if (!out) return fail(error::os_error_text(errno));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::os_error_text(errno));
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest of the buffer is offered again until it
    // is used up.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(error::os_error_text(errno));
      }
      done += w;
    }
  }
  // The mode given to openat is narrowed by the umask and ignored for a file that already exists.
  // With umask 022 a 0775 source would be created as 0755; this restores 0775.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(error::os_error_text(errno));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> copy_files(const fs::path& source, const fs::path& target,
                                      const std::vector<std::string>& paths) {
  beneath::Fd root(::open(target.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!root) {
    // With nothing to copy, a target that can't be opened is no failure.
    if (paths.empty()) return std::nullopt;
    return fmt::format("Couldn't copy {}: {}", paths.front(), error::os_error_text(errno));
  }
  for (const std::string& rel : paths) {
    auto parts = components(rel);
    bool skip = false;
    // Tested on every part, so "sub/.git/config" is skipped as well as a ".git" at the top.
    for (const auto& p : parts) skip = skip || p.empty() || p == ".." || p == ".git";
    if (skip) continue;
    // Files copied before the failure stay in the target.
    if (auto failed = copy_one(source, root.get(), rel, parts)) return failed;
  }
  return std::nullopt;
}

void delete_beneath(const fs::path& folder, const std::vector<std::string>& paths) {
  beneath::Fd root(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!root) return;
  for (const std::string& rel : paths) {
    auto parts = components(rel);
    bool skip = false;
    for (const auto& p : parts) skip = skip || p == ".." || p.empty() || p == ".";
    if (skip) continue;
    std::string parent;
    // "a/b/c" gives "a/b"; a bare name gives an empty parent, which stands for the folder itself.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (parent.empty() ? "" : "/") + parts[i];
    // If the parent can't be opened, the path is passed over. The unlinkat below has no flags, so
    // it removes a file or the link itself, not a link's target, and leaves folders in place.
    auto dir = beneath::open(root.get(), parent, O_DIRECTORY | O_RDONLY, 0, true);
    if (!dir) continue;
    (void)::unlinkat(dir->get(), parts.back().c_str(), 0);
  }
}

}  // namespace tarn_engine::worktrees
