// File events: a recursive watcher of one folder tree over inotify, the
// Linux stand-in for the file-system events service. It reports changes only
// (creation, removal, writes, renames, attribute changes), never reads, so a
// reader of the tree does not wake itself. It never watches through a
// symbolic link, skips the folders the caller's filter refuses, follows a
// folder moved inside the tree with its watches, and reports a new folder
// once it is watched, so that anything created in it meanwhile is found by
// whoever lists it. A lost event queue or a folder that could not be watched
// is reported as an error. The handler runs on the watcher's own thread.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn_engine::platform {

struct FileEvent {
  std::vector<std::filesystem::path> paths;  // absolute; files or folders, present or gone
  bool access_only = false;                  // never set by this layer
  bool rescan = false;                       // events below some folder were lost or merged
};

class FileWatcher {
 public:
  // An error text stands for a watcher error.
  using Handler = std::function<void(std::expected<FileEvent, std::string>)>;
  // True for a folder (absolute path) that must not be watched.
  using SkipFolder = std::function<bool(const std::filesystem::path&)>;

  static std::expected<std::unique_ptr<FileWatcher>, std::string> create(Handler handler, SkipFolder skip);

  // Watches `root` and every folder below it. Fails when the root itself
  // cannot be watched; a folder below it that cannot is a watcher error.
  // The folders below the root are watched on the watcher's thread, the
  // first time: `walked` is called there once they all are (and at once for
  // a later root).
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& root,
                                                   std::function<void()> walked = {});

  // Stops the thread; no handler call runs after it returns.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Folders watched now, once the first tree is (for tests).
  std::size_t watched() const;

  struct State;

 private:
  explicit FileWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarn_engine::platform
