// What a killed or cancelled creation leaves: its "creating" record, undone
// at open or when the request goes, and, from older versions that
// registered a worktree only at its end, checkouts under the engine's own
// worktree root that no record names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/remove_tree.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/worktrees/common.hpp"
#include "tarn-engine/src/worktrees/files.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine::worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace beneath = workspace::beneath;
using tarn_domain::json::lossy_utf8;

namespace {

constexpr auto REMOVE_TIMEOUT = std::chrono::seconds(120);
// More than any keep count leaves; the rest wait for the next open.
constexpr std::size_t ORPHANS_MAX = 200;

bool is_checkout(fs::path& path, fs::path& repository) {
  return checked_checkout(path, repository).has_value();
}

// The reserved folder of a half-made creation goes unless its marker names
// another worktree: it was made by the creation (the marker follows the
// record, so it may be missing), and is emptied by descriptor.
bool drop_reserved(fs::path& checkout, std::string& id) {
  const fs::path folder = checkout.parent_path();
  beneath::Fd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errno == ENOENT;
  const std::string name = folder.filename().native();
  beneath::Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT;
  struct stat st {};
  if (::fstatat(dir.get(), std::string(MARKER_FILE).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    auto marker = read_marker(dir.get());
    if (!marker || marker->vireo_worktree != id) return false;
  }
  return util::remove_tree_at(parent.get(), name);
}

struct Orphan {
  std::string name;
  std::string source;
  // Checkouts inside, as paths, for git's side.
  std::vector<fs::path> checkouts;
};

// Folders directly under the root, themselves no link, holding a marker
// whose id no record names.
std::vector<Orphan> find_orphans(fs::path& root, std::set<std::string>& known) {
  std::vector<Orphan> out;
  beneath::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return out;
  const int listing = ::dup(dir.get());
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!d) {
    if (listing >= 0) ::close(listing);
    return out;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    if (out.size() >= ORPHANS_MAX) break;
    beneath::Fd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) continue;
    auto marker = read_marker(folder.get());
    if (!marker || known.contains(marker->vireo_worktree)) continue;
    Orphan orphan{.name = name, .source = marker->source, .checkouts = {}};
    const int inner = ::dup(folder.get());
    DIR* c = inner < 0 ? nullptr : ::fdopendir(inner);
    if (c) {
      while (const dirent* e = ::readdir(c)) {
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == ".." || entry == MARKER_FILE) continue;
        struct stat st {};
        const std::string git = std::string(entry) + "/.git";
        if (::fstatat(folder.get(), git.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          orphan.checkouts.push_back(root / name / std::string(entry));
      }
      ::closedir(c);
    } else if (inner >= 0) {
      ::close(inner);
    }
    out.push_back(std::move(orphan));
  }
  return out;
}

bool remove_orphan(fs::path& root, std::string& name) {
  beneath::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  return util::remove_tree_at(dir.get(), name);
}

}  // namespace

asio::awaitable<void> Worktrees::undo_creation(Record record) {
  auto program = github::git_path();
  const fs::path path = record.path;
  if (!record.workspace_id.empty()) engine_.workspaces().forget_cached_workspace(record.workspace_id);
  if (program) {
    auto checking = runtime::run_blocking(is_checkout, fs::path(path), fs::path(record.repository));
    // Twice forced: a checkout cut off while git made it is still locked.
    if (co_await std::move(checking)) {
      auto removing = git_in(*program, record.repository,
                             {"worktree", "remove", "--force", "--force", "--end-of-options", record.path},
                             {}, REMOVE_TIMEOUT);
      (void)co_await std::move(removing);
    }
  }
  auto dropping = runtime::run_blocking(drop_reserved, fs::path(path), std::string(record.id));
  const bool dropped = co_await std::move(dropping);
  if (program) {
    auto pruning = git_in(*program, record.repository, {"worktree", "prune"});
    (void)co_await std::move(pruning);
  }
  // A folder that could not go keeps its record, to be tried again.
  if (!dropped) co_return;
  auto reading = registry();
  Registry reg = co_await std::move(reading);
  std::erase_if(reg.worktrees, [&](const Record& r) { return r.id == record.id && half_made(r); });
  auto saving = save_registry(std::move(reg));
  (void)co_await std::move(saving);
}

asio::awaitable<Result<void>> Worktrees::recover_worktrees() {
  auto guard = co_await mu_.lock();
  auto reading = runtime::run_blocking([](fs::path& file) { return read_registry(file); }, registry_path());
  std::optional<Registry> read = co_await std::move(reading);
  // Without a registry that reads, every worktree would look unnamed.
  if (!read) co_return ok();
  Registry reg = std::move(*read);
  std::set<std::string> known;
  for (const Record& r : reg.worktrees) known.insert(r.id);
  for (Record& r : reg.worktrees) {
    if (!half_made(r)) continue;
    auto undoing = undo_creation(r);
    co_await std::move(undoing);
  }

  // Only the root in the data directory is the engine's alone: another
  // data directory may share a root the person chose, with worktrees its
  // own registry names.
  auto finding = runtime::run_blocking(find_orphans, default_worktree_root(), std::move(known));
  std::vector<Orphan> orphans = co_await std::move(finding);
  auto program = github::git_path();
  for (Orphan& orphan : orphans) {
    std::optional<std::string> source;
    for (fs::path& checkout : orphan.checkouts) {
      auto checking = runtime::run_blocking(is_checkout, fs::path(checkout), fs::path(orphan.source));
      if (co_await std::move(checking)) source = orphan.source;
    }
    auto removing = runtime::run_blocking(remove_orphan, default_worktree_root(), std::string(orphan.name));
    (void)co_await std::move(removing);
    // git's own note of a checkout is pruned only in the repository that
    // the checkout itself named.
    if (program && source) {
      auto pruning = git_in(*program, *source, {"worktree", "prune"});
      (void)co_await std::move(pruning);
    }
  }
  co_return ok();
}

}  // namespace tarn_engine::worktrees
