#include "tarn-engine/src/util/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace tarn_engine::util {

namespace {

// How deep a removal descends before it moves the rest up: a folder can be
// nested deeper than the descriptors one may hold.
constexpr int REMOVE_DEPTH = 64;

// Empties the folder `dir`. A folder below REMOVE_DEPTH is renamed into `top`
// (the folder being removed) and its name queued in `moved`.
void empty_folder(int top, int dir, int depth, std::vector<std::string>& moved) {
  const int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (depth >= REMOVE_DEPTH) {
      for (std::size_t n = moved.size();; ++n) {
        std::string up = ".deep-" + std::to_string(n);
        if (::renameat2(dir, name.c_str(), top, up.c_str(), RENAME_NOREPLACE) == 0) {
          moved.push_back(std::move(up));
          break;
        }
        if (errno != EEXIST) break;
      }
      continue;
    }
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    empty_folder(top, sub, depth + 1, moved);
    ::close(sub);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool remove_tree_at(int parent, std::string_view name_view) {
  const std::string name(name_view);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  const int top = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return errno == ENOENT;
  std::vector<std::string> moved;
  empty_folder(top, top, 0, moved);
  // Each moved folder is emptied from the top again, so this ends: every pass
  // removes what lies within REMOVE_DEPTH of it.
  while (!moved.empty()) {
    const std::string next = std::move(moved.back());
    moved.pop_back();
    const int sub = ::openat(top, next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    empty_folder(top, sub, 1, moved);
    ::close(sub);
    ::unlinkat(top, next.c_str(), AT_REMOVEDIR);
  }
  ::close(top);
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool remove_tree(const std::filesystem::path& folder) {
  const int parent = ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return errno == ENOENT;
  const bool gone = remove_tree_at(parent, folder.filename().native());
  ::close(parent);
  return gone;
}

}  // namespace tarn_engine::util
