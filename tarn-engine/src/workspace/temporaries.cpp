// The sweep for temporaries of atomic writes that never reached their rename.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/policy.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::workspace {

namespace {

constexpr std::string_view PREFIX = ".tarn-tmp-w_";
// A whole name is 28 characters: the 12 of PREFIX and 16 lower-case hex digits.
constexpr std::size_t DIGITS = 16;

// Exactly the names write_atomic gives: a person's own ".tarn-tmp-notes" stays.
bool own_temporary(std::string_view name) {
  if (name.size() != PREFIX.size() + DIGITS || !name.starts_with(PREFIX)) return false;
  for (char c : name.substr(PREFIX.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Strictly older: with before at 100 s 500 ns, a file of 100 s 499 ns is older and one of exactly
// 100 s 500 ns is not.
bool older(const struct stat& st, FileTime before) {
  if (st.st_mtim.tv_sec != before.seconds) return st.st_mtim.tv_sec < before.seconds;
  return static_cast<std::uint32_t>(st.st_mtim.tv_nsec) < before.nanoseconds;
}

}  // namespace

// Walks the tree with a stack of root-relative folders, "" being the root. Whatever cannot be
// opened or read is skipped, so the count covers only files really removed.
std::uint64_t Workspace::remove_stale_temporaries(FileTime before) const {
  std::uint64_t removed = 0;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    if (folder.size() >= PATH_MAX) continue;
    // Each folder from the root's handle: one swapped for a link meanwhile is not entered.
    auto dir = beneath::open(dir_.get(), folder, O_RDONLY | O_DIRECTORY, 0, false);
    if (!dir) continue;
    // closedir closes the descriptor it was given, while dir still needs its own for fstatat and
    // unlinkat.
    const int listing_fd = ::dup(dir->get());
    if (listing_fd < 0) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
    if (!listing) {
      ::close(listing_fd);
      continue;
    }
    while (const dirent* d = ::readdir(listing.get())) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      const bool candidate = own_temporary(name);
      // Saves a stat for most files. Some file systems report DT_UNKNOWN, and then fstatat
      // decides.
      if (!candidate && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      // A link is seen as a link, so it is neither entered nor removed.
      if (::fstatat(dir->get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!snapshots::is_excluded_dir(name)) folders.push_back(paths::join(folder, name));
        continue;
      }
      if (candidate && S_ISREG(st.st_mode) && older(st, before) && ::unlinkat(dir->get(), d->d_name, 0) == 0)
        ++removed;
    }
  }
  return removed;
}

}  // namespace tarn_engine::workspace
