/*
 * Turns inotify's per-folder events into batches of changed paths for a whole folder tree. An
 * inotify watch covers a single folder, so two maps, inverses of each other and guarded by one
 * mutex, tie each watch descriptor to its folder and are updated as folders appear, move or
 * vanish. The first successful watch_recursive starts a thread that walks the tree and then loops
 * over poll and read. Each read is folded into at most one FileEvent, handed over after the
 * watches are brought up to date. Destruction wakes the thread through an eventfd and joins it.
 */
#include "tarn-engine/src/platform/file_events.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tarn-engine/src/runtime/error.hpp"

namespace tarn_engine::platform {

namespace fs = std::filesystem;

namespace {

// Changes only: no IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE.
constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                               IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string errno_text(int e) { return error::os_error_text(e); }

// Uses lstat, so a symbolic link to a folder is not a folder here, and neither is a path that is
// missing.
bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct FileWatcher::State {
  int fd = -1;
  int stop_fd = -1;
  Handler handler;
  SkipFolder skip;
  std::thread thread;

  mutable std::mutex mu;            // the two maps and first_walk_done
  std::map<int, fs::path> dirs;     // watch descriptor -> folder
  std::map<fs::path, int> by_path;  // folder -> watch descriptor
  // Starts true so that watched() does not block on a watcher that was never given a root.
  bool first_walk_done = true;
  std::condition_variable first_walk_cv;
  std::atomic<bool> stopping = false;

  ~State() {
    // The flag ends a walk in progress and the eventfd write wakes a blocked poll. The join must
    // come before the closes below, since the thread uses both descriptors until it ends.
    if (thread.joinable()) {
      stopping.store(true);
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches one folder and records it; the descriptor, or -1 with errno set.
  int add_watch(const fs::path& d) {
    const int wd = inotify_add_watch(fd, d.c_str(), MASK);
    if (wd < 0) return wd;
    std::lock_guard lock(mu);
    // inotify returns the same descriptor when a folder is watched again. If it was known under
    // another path, that path's entry has to go, or by_path would keep two names for one watch.
    if (auto old = dirs.find(wd); old != dirs.end()) by_path.erase(old->second);
    dirs[wd] = d;
    by_path[d] = wd;
    return wd;
  }

  static void push_subfolders(const fs::path& d, std::vector<fs::path>& stack) {
    DIR* stream = ::opendir(d.c_str());
    if (!stream) return;
    while (const dirent* e = ::readdir(stream)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      const fs::path child = d / e->d_name;
      // Some file systems leave the type unknown, and then lstat decides. Links have a type of
      // their own and are not followed.
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_real_dir(child))) stack.push_back(child);
    }
    ::closedir(stream);
  }

  // Adds a watch on `dir` and every folder below it (only below it, when
  // `dir` is watched already); the first failure's text. Stops early when
  // the watcher is being stopped.
  std::optional<std::string> add_tree(const fs::path& dir, bool below_only = false) {
    std::optional<std::string> failure;
    std::vector<fs::path> stack;
    if (below_only)
      push_subfolders(dir, stack);
    else
      stack.push_back(dir);
    while (!stack.empty() && !stopping.load(std::memory_order_relaxed)) {
      fs::path d = std::move(stack.back());
      stack.pop_back();
      // A refused folder is not listed either, so its whole subtree stays unwatched.
      if (skip && skip(d)) continue;
      if (add_watch(d) < 0) {
        // Gone or replaced by a link meanwhile: nothing to watch there.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
        if (!failure) failure = fmt::format("cannot watch {}: {}", d.string(), errno_text(errno));
        continue;
      }
      // Listing comes after watching: a subfolder created between the two steps is in the listing,
      // while one created later raises an event. In the reverse order it could be missed by both.
      push_subfolders(d, stack);
    }
    return failure;
  }

  // The first tree, walked on the watcher's thread before it reads events:
  // a large tree costs its caller only the root's watch. Events of folders
  // already watched wait in the queue meanwhile.
  void walk_first(const fs::path& root, const std::function<void()>& walked) {
    std::optional<std::string> failure = add_tree(root, true);
    {
      std::lock_guard lock(mu);
      first_walk_done = true;
    }
    // Reached even when the walk was cut short by stopping, so a waiter in watched() is released.
    first_walk_cv.notify_all();
    if (stopping.load()) return;
    // Below the root a folder that could not be watched is a watcher error.
    if (failure) handler(std::unexpected(std::move(*failure)));
    if (walked) walked();
  }

  // Forgets the watches of `dir` and below (the kernel drops removed ones itself).
  void forget_tree(const fs::path& dir, bool remove) {
    std::lock_guard lock(mu);
    // Paths compare component by component, so a folder and its descendants are neighbours in the
    // map, starting at lower_bound. The first entry outside ends the scan: for /r/a, the entry
    // /r/a/x gives "x", while /r/b gives "../b".
    for (auto it = by_path.lower_bound(dir); it != by_path.end();) {
      const auto rel = it->first.lexically_relative(dir);
      if (rel.empty() || *rel.begin() == "..") break;
      if (remove) inotify_rm_watch(fd, it->second);
      dirs.erase(it->second);
      it = by_path.erase(it);
    }
  }

  // The watches of a folder moved inside the tree follow it: only names change.
  void move_tree(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mu);
    std::vector<std::pair<fs::path, int>> moved;
    for (auto it = by_path.lower_bound(from); it != by_path.end();) {
      const auto rel = it->first.lexically_relative(from);
      if (rel.empty() || *rel.begin() == "..") break;
      // The folder itself has the relative path ".", mapped straight to the new name to avoid a
      // trailing "/.". Moving /r/a to /r/b turns /r/a/x into /r/b/x under the same descriptor.
      moved.emplace_back(rel == "." ? to : to / rel, it->second);
      it = by_path.erase(it);
    }
    // Reinserted only after the scan, so the loop above never meets an entry it has just renamed.
    for (auto& [p, wd] : moved) {
      dirs[wd] = p;
      by_path[p] = wd;
    }
  }

  // Returns a copy, so the path stays valid once the lock is released.
  std::optional<fs::path> dir_of(int wd) const {
    std::lock_guard lock(mu);
    auto it = dirs.find(wd);
    if (it == dirs.end()) return std::nullopt;
    return it->second;
  }

  void loop() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler(std::unexpected(fmt::format("waiting for file events: {}", errno_text(errno))));
        return;
      }
      // Stopping is checked before reading, so events still queued at that moment are dropped.
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(std::unexpected(fmt::format("reading file events: {}", errno_text(errno))));
        return;
      }
      handle(buf, static_cast<std::size_t>(n));
    }
  }

  // Works in two passes: the events are decoded in order, then watches are dropped or added, and
  // the handler is called last with the mutex free.
  void handle(const char* buf, std::size_t n) {
    FileEvent event;
    std::set<fs::path> seen;
    std::map<std::uint32_t, fs::path> moved_from;  // cookie -> folder moved away
    std::vector<fs::path> new_dirs;
    std::optional<std::string> failure;
    bool overflow = false;
    auto add = [&](const fs::path& p) {
      // Keeps first-seen order without repeats: creating, writing and closing one file in a batch
      // yields its path once.
      if (seen.insert(p).second) event.paths.push_back(p);
    };
    for (std::size_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      // The name's length varies and includes its padding, so the step to the next record must be
      // computed from each event.
      off += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto dir = dir_of(e->wd);
      // The kernel has ended this watch, after a deletion or an explicit removal. Entries already
      // erased by forget_tree are simply not found.
      if (e->mask & IN_IGNORED) {
        std::lock_guard lock(mu);
        if (auto it = dirs.find(e->wd); it != dirs.end()) {
          by_path.erase(it->second);
          dirs.erase(it);
        }
        continue;
      }
      if (!dir) continue;
      if (e->len == 0) continue;  // the folder itself: its parent reports it
      const fs::path path = *dir / e->name;
      const bool is_dir = e->mask & IN_ISDIR;
      if (is_dir && (e->mask & IN_MOVED_FROM)) moved_from[e->cookie] = path;
      if (is_dir && (e->mask & IN_MOVED_TO)) {
        // Both halves of a rename carry the same cookie. A match means the folder stayed inside
        // the tree; without one in this batch, it is treated as newly arrived.
        if (auto it = moved_from.find(e->cookie); it != moved_from.end()) {
          move_tree(it->second, path);
          moved_from.erase(it);
        } else {
          new_dirs.push_back(path);
        }
      }
      if (is_dir && (e->mask & IN_CREATE)) new_dirs.push_back(path);
      add(path);
    }
    // Moved out of the tree: nothing there is ours to watch any more.
    for (const auto& [cookie, path] : moved_from) forget_tree(path, true);
    for (const auto& d : new_dirs)
      if (auto f = add_tree(d); f && !failure) failure = std::move(f);
    if (overflow) {
      // Makes the event go out below even with no paths, after the error, so the receiver learns
      // that its view may be incomplete.
      event.rescan = true;
      handler(std::unexpected(std::string("the file event queue overflowed")));
    }
    if (failure) handler(std::unexpected(std::move(*failure)));
    if (!event.paths.empty() || event.rescan) handler(std::move(event));
  }
};

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileWatcher::~FileWatcher() = default;

std::expected<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(Handler handler,
                                                                             SkipFolder skip) {
  // On an early return State's destructor closes whichever descriptor was opened; those still at
  // -1 are skipped.
  auto state = std::make_unique<State>();
  state->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0)
    return std::unexpected(fmt::format("cannot create the file watcher: {}", errno_text(errno)));
  state->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0)
    return std::unexpected(fmt::format("cannot create the file watcher: {}", errno_text(errno)));
  state->handler = std::move(handler);
  state->skip = std::move(skip);
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

std::expected<void, std::string> FileWatcher::watch_recursive(const fs::path& root,
                                                              std::function<void()> walked) {
  if (!is_real_dir(root))
    return std::unexpected(fmt::format("cannot watch {}: not a directory", root.string()));
  State& s = *state_;
  // The root is watched on the caller's thread so that its failure can be returned directly.
  if (s.add_watch(root) < 0)
    return std::unexpected(fmt::format("cannot watch {}: {}", root.string(), errno_text(errno)));
  if (!s.thread.joinable()) {
    {
      std::lock_guard lock(s.mu);
      // Cleared before the thread starts; otherwise watched() could return before the first walk
      // has finished.
      s.first_walk_done = false;
    }
    // Capturing the state by reference holds because State lives on the heap and its destructor
    // joins this thread.
    s.thread = std::thread([&s, root, walked = std::move(walked)] {
      s.walk_first(root, walked);
      if (!s.stopping.load()) s.loop();
    });
    return {};
  }
  // A later root is walked within this call, so walked, and the handler on a failure, run on the
  // caller's thread.
  std::optional<std::string> failure = s.add_tree(root, true);
  if (failure) s.handler(std::unexpected(std::move(*failure)));
  if (walked) walked();
  return {};
}

std::size_t FileWatcher::watched() const {
  std::unique_lock lock(state_->mu);
  state_->first_walk_cv.wait(lock, [&] { return state_->first_walk_done; });
  return state_->dirs.size();
}

}  // namespace tarn_engine::platform
