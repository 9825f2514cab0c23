// Task copies: workspace specs, writes and deletions that never leave the
// copy (links and ".." included), and reading a copy back under its size limit.
#include "tarn-engine/src/sandbox/local/copies.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "tests/unit/local_sandbox/same_tick_changes.hpp"

namespace copies_test {
namespace {

namespace fs = std::filesystem;
namespace local = tarn_engine::local_sandbox;
using local::FileEntry;

FileEntry entry(std::string path, std::string text, std::uint32_t mode = 0100644) {
  return FileEntry{std::move(path), std::move(text), mode};
}

TEST(WorkspaceSpec, NamesItsFolder) {
  EXPECT_EQ(local::macos_copy_path("macos:/a/b"), fs::path("/a/b"));
  EXPECT_EQ(local::macos_copy_path("bind:/a/b"), std::nullopt);
  EXPECT_EQ(local::macos_copy_path("vol1"), std::nullopt);
  EXPECT_EQ(local::macos_copy_path("MACOS:/a"), std::nullopt);
  EXPECT_EQ(local::macos_workdir("bind:/a/b"), fs::path("/a/b"));
  EXPECT_EQ(local::macos_workdir("macos:/c"), fs::path("/c"));
  EXPECT_EQ(local::macos_workdir("vol1"), std::nullopt);
  EXPECT_EQ(local::macos_copy_path("macos:"), fs::path(""));
}

TEST(WriteCopy, WritesAndDeletesInsideTheRoot) {
  tarn_test::TempDir dir;
  fs::path root = dir / "copy";  // missing: made with the first file's folders
  ASSERT_TRUE(local::write_copy(root, {entry("a/b/c.txt", "c", 0100755), entry("x", "1")}, {"missing"}));
  EXPECT_EQ(tarn_test::read_file(root / "a/b/c.txt"), "c");
  EXPECT_EQ(fs::status(root / "a/b/c.txt").permissions(), fs::perms(0755));
  // Deletions come first, so a path both deleted and written ends up written.
  ASSERT_TRUE(local::write_copy(root, {entry("x", "2")}, {"x", "a/b/c.txt"}));
  EXPECT_EQ(tarn_test::read_file(root / "x"), "2");
  EXPECT_FALSE(fs::exists(root / "a/b/c.txt"));
}

TEST(WriteCopy, RefusesPathsAndLinksThatLeaveTheRoot) {
  tarn_test::TempDir dir;
  fs::path root = dir / "copy", outside = dir / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  tarn_test::write_file(outside / "victim", "keep");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_symlink(outside / "victim", root / "victim-link");
  fs::create_symlink("inside.txt", root / "inner-link");

  auto dotdot = local::write_copy(root, {entry("later", "x")}, {"../outside/victim"});
  ASSERT_FALSE(dotdot);
  EXPECT_FALSE(fs::exists(root / "later"));  // nothing after the refusal is applied
  for (const auto& [writes, deletions] :
       std::vector<std::pair<std::vector<FileEntry>, std::vector<std::string>>>{
           {{entry("out/victim", "x")}, {}},
           {{entry("out/new/file", "x")}, {}},
           {{}, {"out/victim"}},
           {{}, {"victim-link"}},
           {{entry("/abs", "x")}, {}},
           {{entry("a/./b", "x")}, {}}}) {
    EXPECT_FALSE(local::write_copy(root, writes, deletions));
  }
  EXPECT_EQ(tarn_test::read_file(outside / "victim"), "keep");
  EXPECT_FALSE(fs::exists(outside / "new"));
}

// What stands at a write's path is replaced and never opened or written
// through: a link (out of the root or inside it), a FIFO, a file; a folder
// there, or something else than a folder on the way, keeps the write out,
// and the writes after it go on.
TEST(WriteCopy, ReplacesWhatStandsAtThePathAndReportsWhatKeepsAWriteOut) {
  tarn_test::TempDir dir;
  fs::path root = dir / "copy", outside = dir / "outside";
  fs::create_directories(root / "folder");
  fs::create_directories(outside);
  tarn_test::write_file(outside / "victim", "keep");
  tarn_test::write_file(root / "inside.txt", "inside");
  tarn_test::write_file(root / "plain", "old");
  fs::create_symlink(outside / "victim", root / "victim-link");
  fs::create_symlink("inside.txt", root / "inner-link");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  auto out = local::write_copy(
      root,
      {entry("victim-link", "1"), entry("inner-link", "2"), entry("fifo", "3", 0100755), entry("plain", "4"),
       entry("folder", "5"), entry("pipe/x", "6"), entry("inside.txt/y", "7"), entry("last", "8")},
      {});
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> why;
  for (const auto& u : *out) why.push_back(u.path + ": " + u.why);
  EXPECT_EQ(why, (std::vector<std::string>{"folder: folder is a directory", "pipe/x: pipe is not a directory",
                                           "inside.txt/y: inside.txt is not a directory"}));
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"victim-link", "1"}, {"inner-link", "2"}, {"fifo", "3"}, {"plain", "4"}, {"last", "8"}}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / name))) << name;
    EXPECT_EQ(tarn_test::read_file(root / name), bytes) << name;
  }
  EXPECT_EQ(fs::status(root / "fifo").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root / "plain").permissions(), fs::perms(0644));
  EXPECT_EQ(tarn_test::read_file(outside / "victim"), "keep");
  EXPECT_EQ(tarn_test::read_file(root / "inside.txt"), "inside");
  EXPECT_TRUE(fs::is_empty(root / "folder"));
  EXPECT_TRUE(fs::is_fifo(root / "pipe"));
  // No temporary is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "folder", "inner-link", "inside.txt", "last", "pipe",
                                             "plain", "victim-link"}));
}

TEST(ReadCopy, ReadsRegularFilesSortedWithTheirModes) {
  tarn_test::TempDir dir;
  fs::path root = dir / "copy";
  ASSERT_TRUE(
      local::write_copy(root, {entry("b/z", "z"), entry(".git/HEAD", "h"), entry("a", "a", 0755)}, {}));
  fs::create_symlink("/etc/passwd", root / "link");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  auto files = local::read_copy(root);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // The git folder, like every excluded folder, is not entered.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b/z"}));
  EXPECT_EQ((*files)[0].mode, 0100755u);
  EXPECT_EQ((*files)[1].contents, "z");

  fs::create_directories(dir / "empty");
  EXPECT_TRUE(local::read_copy(dir / "empty")->empty());
  auto missing = local::read_copy(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(ReadCopy, StopsPastTheLimitBeforeReading) {
  tarn_test::TempDir dir;
  fs::path root = dir / "copy";
  ASSERT_TRUE(
      local::write_copy(root, {entry("a", std::string(600, 'a')), entry("b", std::string(400, 'b'))}, {}));
  EXPECT_TRUE(local::read_copy(root, 1000));
  auto over = local::read_copy(root, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "workspace is larger than the capture limit");
  // The real limit: a sparse file one byte past 1 GiB is refused from its
  // size alone, without being read.
  fs::path big = dir / "big";
  tarn_test::write_file(big / "f", "");
  fs::resize_file(big / "f", local::COPY_READ_LIMIT + 1);
  auto refused = local::read_copy(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "workspace is larger than the capture limit");
}

// Many folders, one wider than a thread's share of it: every file comes back
// once, with its own contents.
TEST(ReadCopy, AWideAndDeepCopyIsReadWhole) {
  tarn_test::TempDir dir;
  const fs::path root = dir / "copy";
  std::vector<FileEntry> written;
  for (int i = 0; i < 700; ++i)
    written.push_back(entry(fmt::format("wide/f{:04}", i), fmt::format("wide {}", i)));
  std::string deep;
  for (int i = 0; i < 40; ++i) {
    deep += fmt::format("d{}/", i);
    written.push_back(entry(deep + "f", fmt::format("deep {}", i)));
    written.push_back(entry(fmt::format("side{}/g", i), fmt::format("side {}", i)));
  }
  ASSERT_TRUE(local::write_copy(root, written, {}));
  std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (int round = 0; round < 3; ++round) {
    local::CopyStamps stamps;
    auto files = local::read_copy(root, local::COPY_READ_LIMIT, round == 0 ? nullptr : &stamps);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, written);
  }
}

// A file's kept contents stand for it only while its stamp is unchanged and
// was already settled at the read that kept it. Each change is made right
// after a read (within the same second as the stamp it kept) or as if long
// after it, and every one is read anew; an unchanged file is taken from what
// was kept only once that stamp was settled.
TEST(ReadCopy, KeptContentsStandForAFileOnlyWhileItsSettledStampHolds) {
  const auto cases = tarn_test::same_tick_changes();
  for (const bool long_after : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(
          fmt::format("{}, {}", c.name, long_after ? "long after the read" : "right after the read"));
      tarn_test::TempDir dir;
      const fs::path root = dir / "copy";
      ASSERT_TRUE(local::write_copy(root, {entry("f", "aaaa")}, {}));
      fs::create_hard_link(root / "f", dir / "other-link");
      local::CopyStamps stamps;
      ASSERT_TRUE(local::read_copy(root, local::COPY_READ_LIMIT, &stamps));
      ASSERT_TRUE(stamps.files.contains("f"));
      auto& kept = stamps.files.at("f");
      kept.contents = "kept";
      if (long_after) {
        kept.read_at += std::chrono::hours(1);
        // A change can only come after the file system's clock has passed
        // the kept stamp, as it has by then.
        const auto changed = kept.stamp.changed;
        for (;;) {
          tarn_test::write_file(dir / "tick", "");
          struct stat st {};
          ASSERT_EQ(::stat((dir / "tick").c_str(), &st), 0);
          if (std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) >
              std::pair(changed.seconds, static_cast<long>(changed.nanoseconds)))
            break;
        }
      }
      c.change(root / "f", dir / "other-link");
      auto files = local::read_copy(root, local::COPY_READ_LIMIT, &stamps);
      ASSERT_TRUE(files) << files.error();
      ASSERT_EQ(files->size(), 1u);
      const bool unchanged = std::string_view(c.name) == "unchanged";
      EXPECT_EQ((*files)[0].contents, unchanged ? (long_after ? "kept" : "aaaa") : "bbbb");
      EXPECT_EQ((*files)[0].mode, 0100644u);
    }
  }
}

// A process in the copy swaps a folder and a link to a folder outside, over
// and over, while the copy is read: no read may follow the link.
TEST(ReadCopy, AFolderSwappedForALinkMidWalkLeadsNowhereOutside) {
  tarn_test::TempDir dir;
  const fs::path root = dir / "copy";
  ASSERT_TRUE(local::write_copy(root, {entry("d/f", "inside"), entry("d/e/g", "inside too")}, {}));
  tarn_test::write_file(dir / "outside/f", "OUTSIDE");
  tarn_test::write_file(dir / "outside/e/g", "OUTSIDE");
  fs::create_directory_symlink(dir / "outside", root / "l");
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop)
      ::syscall(SYS_renameat2, AT_FDCWD, (root / "d").c_str(), AT_FDCWD, (root / "l").c_str(),
                RENAME_EXCHANGE);
  });
  int failures = 0;
  for (int i = 0; i < 500; ++i) {
    auto files = local::read_copy(root);
    if (!files) {
      ADD_FAILURE() << files.error();
      if (++failures > 3) break;
      continue;
    }
    for (const auto& f : *files) ASSERT_NE(f.contents, "OUTSIDE") << f.path << " on read " << i;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace copies_test
