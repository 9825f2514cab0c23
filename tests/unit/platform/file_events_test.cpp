// The inotify watcher on a real folder tree: changes below the root are
// reported (reads are not), links are never followed, refused folders are not
// watched, a new folder is watched before it is reported and a folder moved
// inside the tree keeps its watches under its new name.
#include "tarn-engine/src/platform/file_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace file_events_test {
namespace {

namespace fs = std::filesystem;
using tarn_engine::platform::FileEvent;
using tarn_engine::platform::FileWatcher;
using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::set<fs::path> paths;
  int errors = 0;

  void add(std::expected<FileEvent, std::string> e) {
    std::lock_guard lock(mu);
    if (!e)
      ++errors;
    else
      paths.insert(e->paths.begin(), e->paths.end());
    cv.notify_all();
  }
  bool wait_for(const fs::path& p, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return paths.contains(p); });
  }
  bool has(const fs::path& p) {
    std::lock_guard lock(mu);
    return paths.contains(p);
  }
};

TEST(FileWatcher, ChangesLinksSkippedAndMovedFolders) {
  tarn_test::TempDir tmp("watch");
  tarn_test::TempDir outside("watch-out");
  const fs::path root = tmp.path();
  tarn_test::write_file(root / "a/file.rs", "x");
  tarn_test::write_file(root / "skip/inner/file.rs", "x");
  tarn_test::write_file(outside / "far.rs", "x");
  fs::create_directory_symlink(outside.path(), root / "link");

  Seen seen;
  auto w = FileWatcher::create([&](auto e) { seen.add(std::move(e)); },
                               [&](const fs::path& d) { return d.filename() == "skip"; });
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE((*w)->watch_recursive(root));
  EXPECT_EQ((*w)->watched(), 2u);  // the root and "a": not "skip", not through "link"

  // A read is no change.
  {
    std::ifstream in(root / "a/file.rs");
    std::string s;
    in >> s;
  }
  tarn_test::write_file(root / "a/file.rs", "y");
  EXPECT_TRUE(seen.wait_for(root / "a/file.rs"));

  tarn_test::write_file(outside / "far.rs", "changed");
  tarn_test::write_file(root / "skip/inner/file.rs", "changed");
  // A new folder: reported once watched, so a file made in it right after is seen too.
  fs::create_directory(root / "fresh");
  EXPECT_TRUE(seen.wait_for(root / "fresh"));
  tarn_test::write_file(root / "fresh/new.rs", "x");
  EXPECT_TRUE(seen.wait_for(root / "fresh/new.rs"));
  // Moved inside the tree: the folder's watch reports under the new name.
  fs::rename(root / "fresh", root / "moved");
  EXPECT_TRUE(seen.wait_for(root / "moved"));
  tarn_test::write_file(root / "moved/new.rs", "y");
  EXPECT_TRUE(seen.wait_for(root / "moved/new.rs"));

  EXPECT_FALSE(seen.has(outside / "far.rs"));
  EXPECT_FALSE(seen.has(root / "link/far.rs"));
  EXPECT_FALSE(seen.has(root / "skip/inner/file.rs"));
  EXPECT_EQ(seen.errors, 0);
}

// The folders below the root are watched on the watcher's own thread: its
// `walked` call comes there once every one is, so a change in the deepest
// folder right after it is seen; a watcher dropped during its walk stops.
TEST(FileWatcher, TheTreeIsWatchedOnTheWatchersThreadBeforeWalkedIsCalled) {
  tarn_test::TempDir tmp("watch-walk");
  const fs::path root = tmp.path();
  fs::path deep = root;
  for (int i = 0; i < 40; ++i) deep /= "d" + std::to_string(i);
  for (int i = 0; i < 200; ++i) fs::create_directories(root / ("wide" + std::to_string(i)) / "inner");
  fs::create_directories(deep);

  Seen seen;
  auto w = FileWatcher::create([&](auto e) { seen.add(std::move(e)); }, nullptr);
  ASSERT_TRUE(w) << w.error();
  std::mutex mu;
  std::condition_variable cv;
  int walked = 0;
  std::thread::id walked_on;
  ASSERT_TRUE((*w)->watch_recursive(root, [&] {
    std::lock_guard lock(mu);
    ++walked;
    walked_on = std::this_thread::get_id();
    cv.notify_all();
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return walked > 0; }));
    EXPECT_NE(walked_on, std::this_thread::get_id());
  }
  EXPECT_EQ((*w)->watched(), 1u + 40u + 400u);
  tarn_test::write_file(deep / "new.rs", "x");
  EXPECT_TRUE(seen.wait_for(deep / "new.rs"));
  tarn_test::write_file(root / "wide199/inner/new.rs", "x");
  EXPECT_TRUE(seen.wait_for(root / "wide199/inner/new.rs"));
  EXPECT_EQ(seen.errors, 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(walked, 1);
  }

  // Dropped at once: the walk stops, and no call comes after the drop.
  auto dropped = FileWatcher::create([](auto) {}, nullptr);
  ASSERT_TRUE(dropped);
  std::atomic<bool> called_after = false, gone = false;
  ASSERT_TRUE((*dropped)->watch_recursive(root, [&] { called_after = gone.load(); }));
  dropped->reset();
  gone = true;
  EXPECT_FALSE(called_after);
}

TEST(FileWatcher, RootThatCannotBeWatched) {
  auto w = FileWatcher::create([](auto) {}, nullptr);
  ASSERT_TRUE(w);
  auto r = (*w)->watch_recursive("/nonexistent/folder");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot watch"), std::string::npos);
}

}  // namespace
}  // namespace file_events_test
