// The workspace walk, the manifest digest and the in-memory tree on real
// folders: what is taken, what is listed as left out, and the limits.
#include "tarn-engine/src/snapshots/walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "tarn-engine/src/blobs/batch.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/temp_dir.hpp"

namespace walk_test {
namespace {

namespace fs = std::filesystem;
using namespace tarn_engine::snapshots;
using tarn_engine::blobs::BlobStore;
using tarn_engine::workspace::Workspace;
using tarn_test::TempDir;
using tarn_test::write_file;

class WalkTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "ws"; }
  std::shared_ptr<Workspace> ws() {
    fs::create_directories(root());
    return Workspace::open("ws_1", "ws", root()).value();
  }
  BlobStore blobs() { return BlobStore::open(tmp_ / "blobs").value(); }
  void sized(const fs::path& p, std::uint64_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p).close();
    fs::resize_file(p, n);
  }
  TempDir tmp_{"tarn-walk"};
};

timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

void set_mtime(const fs::path& p, timespec t) {
  const timespec times[2] = {t, t};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::map<std::string, std::string> digests_of(const Walk& w) {
  std::map<std::string, std::string> out;
  for (const auto& e : w.entries) out[e.path] = e.blob_digest;
  return out;
}

std::vector<std::string> paths_of(const Walk& w) {
  std::vector<std::string> out;
  for (const auto& e : w.entries) out.push_back(e.path);
  return out;
}

TEST_F(WalkTest, TakesFilesAndListsWhatItLeavesOut) {
  write_file(root() / "src/main.rs", "fn main() {}\n");
  write_file(root() / "a/b/c/node_modules/x/deep.js", "x");
  write_file(root() / "node_modules/top.js", "x");
  write_file(root() / "lib/node_modules", "a regular file named like the folder");
  write_file(root() / "pkg/foo.egg-info/PKG-INFO", "info");
  write_file(root() / "tsconfig.tsbuildinfo", "{}");
  write_file(root() / ".env", "SECRET=1");
  write_file(root() / "docs/.DS_Store", "junk");
  write_file(root() / "docs/.tarn-tmp-abc", "junk");
  write_file(root() / "bin.dat", std::string("\0\1\2", 3));
  fs::create_symlink("src/main.rs", root() / "link.rs");
  ASSERT_EQ(mkfifo((root() / "pipe").c_str(), 0644), 0);
  sized(root() / "big/exact.bin", MAX_FILE_BYTES);
  sized(root() / "big/over.bin", MAX_FILE_BYTES + 1);
  chmod((root() / "src/main.rs").c_str(), 0755);

  auto w = walk(*ws(), blobs(), {});
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(paths_of(*w),
            (std::vector<std::string>{"big/exact.bin", "bin.dat", "lib/node_modules",
                                      "pkg/foo.egg-info/PKG-INFO", "src/main.rs", "tsconfig.tsbuildinfo"}));
  std::map<std::string, std::string> excluded;
  for (const auto& e : w->excluded) excluded[e.path] = e.reason;
  EXPECT_EQ(excluded, (std::map<std::string, std::string>{{"a/b/c/node_modules", "excluded directory"},
                                                          {"node_modules", "excluded directory"},
                                                          {".env", "secret"},
                                                          {"link.rs", "symlink"},
                                                          {"pipe", "not a regular file"},
                                                          {"big/over.bin", "too large"}}));
  EXPECT_EQ(w->excluded.size(), 6u) << "each left-out path once";
  const auto& main = w->entries[4];
  EXPECT_EQ(main.file_mode, 0755u);
  EXPECT_EQ(main.encoding, "utf-8");
  EXPECT_EQ(main.source_kind, "disk");
  EXPECT_EQ(main.blob_digest, tarn_engine::util::digest_hex(std::string_view("fn main() {}\n")));
  EXPECT_EQ(w->entries[1].encoding, "binary");
  EXPECT_EQ(w->total_bytes, MAX_FILE_BYTES + 13 + 3 + 36 + 4 + 2);
  EXPECT_TRUE(fs::exists(tmp_ / "blobs" / main.blob_digest.substr(0, 2) / main.blob_digest));

  auto tree = read_tree(*ws());
  ASSERT_TRUE(tree) << tree.error().message;
  std::vector<std::string> tree_paths;
  for (const auto& f : *tree) tree_paths.push_back(f.path);
  // Root first, then the last-listed folder first.
  EXPECT_EQ(tree_paths,
            (std::vector<std::string>{"bin.dat", "tsconfig.tsbuildinfo", "src/main.rs",
                                      "pkg/foo.egg-info/PKG-INFO", "lib/node_modules", "big/exact.bin"}));
}

TEST_F(WalkTest, BuffersReplaceDiskContentsAndAddUnsavedFiles) {
  write_file(root() / "a.txt", "disk");
  write_file(root() / ".env", "disk secret");
  chmod((root() / "a.txt").c_str(), 0600);
  BufferMap buffers;
  buffers["a.txt"] = {{'b', 'u', 'f'}, 7};
  buffers["new/b.txt"] = {{'n'}, 3};
  buffers[".env"] = {{'x'}, 2};
  auto w = walk(*ws(), blobs(), std::move(buffers));
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_EQ(paths_of(*w), (std::vector<std::string>{"a.txt", "new/b.txt"}));
  EXPECT_EQ(w->entries[0].file_mode, 0600u);
  EXPECT_EQ(w->entries[0].buffer_revision, 7);
  EXPECT_EQ(w->entries[0].source_kind, "buffer");
  EXPECT_EQ(w->entries[0].blob_digest, tarn_engine::util::digest_hex(std::string_view("buf")));
  EXPECT_EQ(w->entries[1].file_mode, 0644u);
  EXPECT_EQ(w->entries[1].buffer_revision, 3);
  ASSERT_EQ(w->excluded.size(), 1u);
  EXPECT_EQ(w->excluded[0].reason, "secret");
}

// A walk that leaves its new blobs to the caller's flush takes what a
// flushed walk takes, names no blob that is not whole on disk until the
// flush, and leaves nothing behind when its batch is dropped unflushed.
TEST_F(WalkTest, UnflushedWalkNamesItsBlobsOnlyAfterTheFlush) {
  write_file(root() / "kept.txt", "stored before");
  write_file(root() / "src/new.txt", "new on disk");
  BufferMap buffers;
  buffers["unsaved.txt"] = {{'u'}, 4};
  const BlobStore store = blobs();
  ASSERT_TRUE(store.put(std::string_view("stored before")));
  // A batch's unflushed blobs, wherever the store keeps them.
  auto files_in_tmp = [&] {
    std::ptrdiff_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp_ / "blobs"))
      n += e.path().filename().string().starts_with(BlobStore::TEMP_PREFIX) ||
           e.path().parent_path().filename() == "tmp";
    return n;
  };

  {
    tarn_engine::blobs::BlobBatch dropped(store);
    auto w = walk_into(*ws(), dropped, buffers);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(files_in_tmp(), 2);
  }
  EXPECT_EQ(files_in_tmp(), 0);

  tarn_engine::blobs::BlobBatch batch(store);
  auto w = walk_into(*ws(), batch, buffers);
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_EQ(paths_of(*w), (std::vector<std::string>{"kept.txt", "src/new.txt", "unsaved.txt"}));
  EXPECT_TRUE(fs::exists(store.path_of(w->entries[0].blob_digest)));
  for (std::size_t i : {1u, 2u}) EXPECT_FALSE(fs::exists(store.path_of(w->entries[i].blob_digest))) << i;
  ASSERT_TRUE(batch.flush());
  for (const auto& e : w->entries) EXPECT_TRUE(store.get(e.blob_digest)) << e.path;
  EXPECT_EQ(files_in_tmp(), 0);

  auto flushed = walk(*ws(), store, buffers);
  ASSERT_TRUE(flushed) << flushed.error().message;
  EXPECT_EQ(flushed->entries, w->entries);
  EXPECT_EQ(flushed->total_bytes, w->total_bytes);
}

TEST_F(WalkTest, AFileChangedBehindTheSameSizeAndTimeIsReadAgain) {
  const fs::path links = tmp_ / "links";  // beside the workspace, on the same file system
  fs::create_directories(links);
  const std::string before = "aaaa", after = "bbbb";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;  // before the first walk
    std::function<void(const fs::path&)> change;   // between the walks; size and time stay
  };
  auto none = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"rewritten in place", none,
       [&](const fs::path& p) {
         const timespec t = mtime_of(p);
         write_file(p, after);
         set_mtime(p, t);
       }},
      {"replaced by rename", none,
       [&](const fs::path& p) {
         const timespec t = mtime_of(p);
         const fs::path next = links / "next";
         write_file(next, after);
         set_mtime(next, t);
         fs::rename(next, p);
       }},
      {"written through another hard link",
       [&](const fs::path& p) { fs::create_hard_link(p, links / "other"); },
       [&](const fs::path& p) {
         const timespec t = mtime_of(p);
         write_file(links / "other", after);
         set_mtime(p, t);
       }},
      {"replaced by a hard link to a twin",
       [&](const fs::path& p) {
         write_file(links / "twin", after);
         set_mtime(links / "twin", mtime_of(p));
       },
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_hard_link(links / "twin", p);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = root() / ("f" + std::to_string(i));
    write_file(p, before);
    cases[i].prepare(p);
  }
  write_file(root() / "same", before);
  write_file(root() / "recent", before);
  auto first = walk(*ws(), blobs(), {});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->cache.size(), cases.size() + 2);

  // As if every file had been left alone long before it was read, but for
  // "recent", whose stamp was as new as its read.
  StatCache known = first->cache;
  for (std::size_t i = 0; i < cases.size(); ++i)
    known.edit("f" + std::to_string(i))->read_at += std::chrono::hours(1);
  known.edit("same")->read_at += std::chrono::hours(1);
  // Digests no file has: a walk that trusts an entry hands them on.
  const std::string planted = tarn_engine::util::digest_hex(std::string_view("planted"));
  known.edit("same")->blob_digest = planted;
  known.edit("recent")->blob_digest = planted;
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].change(root() / ("f" + std::to_string(i)));

  auto second = walk(*ws(), blobs(), {}, &known);
  ASSERT_TRUE(second) << second.error().message;
  const auto digests = digests_of(*second);
  const std::string new_digest = tarn_engine::util::digest_hex(std::string_view(after));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(digests.at("f" + std::to_string(i)), new_digest) << cases[i].name;
  EXPECT_EQ(digests.at("same"), planted) << "an unchanged settled file is not read";
  EXPECT_EQ(digests.at("recent"), tarn_engine::util::digest_hex(std::string_view(before)))
      << "a stamp as new as its read is not trusted";
}

// The cache passes from walk to walk folder by folder: a folder left alone
// hands its record on whole, one with a file added, removed or changed gets
// a record of what it holds now, and each entry says whether its digest came
// from the cache, across the sort from walk order ("mixed" is walked before
// "keep") into path order.
TEST_F(WalkTest, EachFolderHandsOnTheEntriesOfWhatItHoldsNow) {
  for (const char* p : {"keep/a", "keep/b", "mixed/changed", "mixed/gone", "mixed/same"})
    write_file(root() / p, p);
  auto first = walk(*ws(), blobs(), {});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->cache.size(), 5u);
  EXPECT_EQ(first->registered, std::vector<bool>(5, false));
  // Settled long before, and with digests no file has: a walk that trusts an
  // entry hands them on.
  StatCache known = first->cache;
  const std::string planted = tarn_engine::util::digest_hex(std::string_view("planted"));
  for (const char* p : {"keep/a", "keep/b", "mixed/changed", "mixed/gone", "mixed/same"}) {
    known.edit(p)->read_at += std::chrono::hours(1);
    known.edit(p)->blob_digest = planted;
  }
  ASSERT_EQ(known.find("mixed/changed")->blob_digest, planted);
  ASSERT_EQ(first->cache.find("mixed/changed")->blob_digest,
            tarn_engine::util::digest_hex(std::string_view("mixed/changed")))
      << "an edit leaves the record it copied alone";
  write_file(root() / "mixed/changed", "changed!");
  fs::remove(root() / "mixed/gone");
  write_file(root() / "mixed/added", "added");

  const std::map<std::string, std::string> now = {
      {"keep/a", planted},
      {"keep/b", planted},
      {"mixed/added", tarn_engine::util::digest_hex(std::string_view("added"))},
      {"mixed/changed", tarn_engine::util::digest_hex(std::string_view("changed!"))},
      {"mixed/same", planted}};
  const std::vector<bool> from_cache = {true, true, false, false, true};
  auto second = walk(*ws(), blobs(), {}, &known);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(digests_of(*second), now);
  EXPECT_EQ(second->registered, from_cache);
  EXPECT_EQ(second->cache.size(), 5u);
  EXPECT_EQ(second->cache.find("mixed/gone"), nullptr);

  // The files read just now are too new to trust and are read again; the
  // rest keep their entries through a second hand-on.
  auto third = walk(*ws(), blobs(), {}, &second->cache);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(digests_of(*third), now);
  EXPECT_EQ(third->registered, from_cache);
  EXPECT_EQ(third->cache.size(), 5u);
}

// Files are read several at a time and in rounds; what the walk returns is
// still in its order: folders depth first, the last-listed one first, names
// in order within a folder, across more files than one round holds.
TEST_F(WalkTest, FilesReadTogetherComeOutInWalkOrder) {
  constexpr int folders = 6, files = 500;
  for (int d = 0; d < folders; ++d) {
    const fs::path dir = root() / fmt::format("d{}", d);
    for (int f = 0; f < files; ++f) write_file(dir / fmt::format("f{:03}", f), fmt::format("{}/{}", d, f));
    fs::create_symlink("f000", dir / "ln");
    sized(dir / "zz_big", MAX_FILE_BYTES + 1);
  }
  auto w = walk(*ws(), blobs(), {});
  ASSERT_TRUE(w) << w.error().message;
  std::vector<std::pair<std::string, std::string>> expected;
  for (int d = folders - 1; d >= 0; --d) {
    expected.emplace_back(fmt::format("d{}/ln", d), "symlink");
    expected.emplace_back(fmt::format("d{}/zz_big", d), "too large");
  }
  std::vector<std::pair<std::string, std::string>> excluded;
  for (const auto& e : w->excluded) excluded.emplace_back(e.path, e.reason);
  EXPECT_EQ(excluded, expected);
  ASSERT_EQ(w->entries.size(), static_cast<std::size_t>(folders * files));
  std::uint64_t total = 0;
  for (const auto& e : w->entries) {
    const std::string contents = e.path.substr(1, 1) + "/" + std::to_string(std::stoi(e.path.substr(4)));
    EXPECT_EQ(e.blob_digest, tarn_engine::util::digest_hex(std::string_view(contents))) << e.path;
    EXPECT_EQ(blobs().get(e.blob_digest).value().size(), contents.size()) << e.path;
    total += contents.size();
  }
  EXPECT_EQ(w->total_bytes, total);
  EXPECT_EQ(w->cache.size(), static_cast<std::size_t>(folders * files));
}

// What a walk leaves out, as one folder after the other meets it: the
// last-listed subfolder first, names in order. Links and excluded folders are
// left out by the walk itself; `file_reason` names the reason for any other
// entry that is not a folder, or none for a file that is kept.
std::vector<std::pair<std::string, std::string>> serial_left_out(
    const fs::path& root, const std::function<const char*(const fs::directory_entry&)>& file_reason) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string folder = stack.back();
    stack.pop_back();
    std::vector<fs::directory_entry> names(fs::directory_iterator(root / folder), {});
    std::sort(names.begin(), names.end());
    for (const auto& e : names) {
      const std::string name = e.path().filename().string();
      const std::string path = folder.empty() ? name : folder + "/" + name;
      if (e.is_symlink())
        out.emplace_back(path, "symlink");
      else if (name == "node_modules")
        out.emplace_back(path, "excluded directory");
      else if (e.is_directory())
        stack.push_back(path);
      else if (const char* reason = file_reason(e))
        out.emplace_back(path, reason);
    }
  }
  return out;
}

// Folders are listed ahead of the walk on other threads; what the walk meets
// is still in the order of one listing after the other, and an excluded
// folder is not entered, at any depth.
TEST_F(WalkTest, FoldersListedAheadComeOutInWalkOrder) {
  std::function<void(const fs::path&, int)> grow = [&](const fs::path& dir, int depth) {
    write_file(dir / "f", dir.string());
    fs::create_symlink("f", dir / "ln");
    write_file(dir / "node_modules" / "x", "");
    if (depth == 0) return;
    for (int i = 0; i < 4; ++i) grow(dir / fmt::format("d{}", i), depth - 1);
  };
  grow(root(), 3);
  const auto expected =
      serial_left_out(root(), [](const fs::directory_entry&) -> const char* { return nullptr; });
  auto w = walk(*ws(), blobs(), {});
  ASSERT_TRUE(w) << w.error().message;
  std::vector<std::pair<std::string, std::string>> excluded;
  for (const auto& e : w->excluded) excluded.emplace_back(e.path, e.reason);
  EXPECT_EQ(excluded, expected);
  EXPECT_EQ(w->entries.size(), 85u);
}

// Folders are listed and sorted out on several threads at once. A deep tree
// holding every kind of entry in each folder still comes out as one folder
// after the other gives it, cold and warm, with a buffer among the files;
// and warm, each file meets its own folder's record: a settled one hands on
// its digest, one as new as its read ("a0" and below) is read again.
TEST_F(WalkTest, ADeepMixedTreeWalksAsOneFolderAfterTheOther) {
  std::function<void(const fs::path&, int)> grow = [&](const fs::path& dir, int depth) {
    write_file(dir / "a.h", dir.string());
    write_file(dir / "z", "z" + dir.string());
    write_file(dir / ".env", "S=1");
    write_file(dir / ".tarn-tmp-x", "t");
    write_file(dir / "bad\xff", "a name that is not text");  // no file by its listed name
    fs::create_symlink("a.h", dir / "ln");
    fs::create_symlink("missing", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    write_file(dir / "node_modules" / "x", "");
    if (depth == 0) {
      sized(dir / "big", MAX_FILE_BYTES + 1);
      return;
    }
    fs::create_directory_symlink("a0", dir / "lnd");
    for (int i = 0; i < 3; ++i) grow(dir / fmt::format("a{}", i), depth - 1);
  };
  grow(root(), 3);
  const auto expected = serial_left_out(root(), [](const fs::directory_entry& e) -> const char* {
    if (!e.is_regular_file()) return "not a regular file";
    if (e.path().filename() == ".env") return "secret";
    if (e.file_size() > MAX_FILE_BYTES) return "too large";
    return nullptr;
  });
  const std::string buffered = "a1/a2/a.h";
  BufferMap buffers;
  buffers[buffered] = {{'b'}, 5};
  auto excluded_of = [](const Walk& w) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : w.excluded) out.emplace_back(e.path, e.reason);
    return out;
  };

  auto cold = walk(*ws(), blobs(), buffers);
  ASSERT_TRUE(cold) << cold.error().message;
  EXPECT_EQ(excluded_of(*cold), expected);
  ASSERT_EQ(cold->entries.size(), 80u);
  EXPECT_TRUE(std::is_sorted(cold->entries.begin(), cold->entries.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));

  StatCache known = cold->cache;
  const std::string planted = tarn_engine::util::digest_hex(std::string_view("planted"));
  for (const auto& e : cold->entries) {
    if (e.path == buffered) continue;
    StatCache::Entry* entry = known.edit(e.path);
    ASSERT_NE(entry, nullptr) << e.path;
    entry->blob_digest = planted;
    if (!e.path.starts_with("a0/")) entry->read_at += std::chrono::hours(1);
  }
  auto warm = walk(*ws(), blobs(), buffers, &known);
  ASSERT_TRUE(warm) << warm.error().message;
  EXPECT_EQ(excluded_of(*warm), expected);
  ASSERT_EQ(paths_of(*warm), paths_of(*cold));
  for (std::size_t i = 0; i < warm->entries.size(); ++i) {
    const auto& e = warm->entries[i];
    const bool settled = e.path != buffered && !e.path.starts_with("a0/");
    EXPECT_EQ(e.blob_digest, settled ? planted : cold->entries[i].blob_digest) << e.path;
    EXPECT_EQ(warm->registered[i], settled) << e.path;
    EXPECT_EQ(e.source_kind, e.path == buffered ? "buffer" : "disk") << e.path;
    // The next walk finds each file under its own folder.
    const StatCache::Entry* next = warm->cache.find(e.path);
    if (e.path == buffered) {
      EXPECT_EQ(next, nullptr);
    } else {
      ASSERT_NE(next, nullptr) << e.path;
      EXPECT_EQ(next->blob_digest, e.blob_digest) << e.path;
    }
  }
  EXPECT_EQ(warm->cache.size(), cold->cache.size());
}

TEST_F(WalkTest, FileCountLimit) {
  for (int i = 0; i < static_cast<int>(MAX_FILES); ++i)
    write_file(root() / fmt::format("d{}/f{}", i % 50, i), "");
  auto w = walk(*ws(), blobs(), {});
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->entries.size(), MAX_FILES);
  EXPECT_TRUE(read_tree(*ws()));
  write_file(root() / "one-more", "");
  auto over = walk(*ws(), blobs(), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, tarn_domain::protocol::ErrorCode::LimitExceeded);
  EXPECT_EQ(over.error().message, "more than 20000 files");
  auto tree = read_tree(*ws());
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message, "the project is larger than the agent can hold");
}

TEST_F(WalkTest, EmptyWorkspaceAndDigestForm) {
  auto w = walk(*ws(), blobs(), {});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->entries.empty());
  EXPECT_EQ(manifest_digest({}), tarn_engine::util::digest_hex(std::string_view("")));

  ManifestEntry a{.path = "b", .blob_digest = std::string(64, 'a'), .byte_length = 0, .file_mode = 0};
  ManifestEntry b{.path = "a/x", .blob_digest = std::string(64, 'b'), .byte_length = 12, .file_mode = 0755};
  const std::string text = "a/x" + std::string(1, '\0') + std::string(64, 'b') + std::string(1, '\0') + "12" +
                           std::string(1, '\0') + "755\nb" + std::string(1, '\0') + std::string(64, 'a') +
                           std::string(1, '\0') + "0" + std::string(1, '\0') + "0\n";
  EXPECT_EQ(manifest_digest({a, b}), manifest_digest({b, a}));
  // The peer's digest of the same text.
  TempDir tmp("tarn-b3");
  write_file(tmp / "manifest", text);
  FILE* p = popen(("b3sum --no-names " + (tmp / "manifest").string()).c_str(), "r");
  ASSERT_TRUE(p);
  char buf[128] = {};
  ASSERT_TRUE(fgets(buf, sizeof buf, p));
  pclose(p);
  EXPECT_EQ(manifest_digest({a, b}), std::string(buf, 64));

  ManifestEntry c = b;
  c.encoding = "binary";
  c.buffer_revision = 4;
  c.source_kind = "buffer";
  EXPECT_EQ(manifest_digest({a, c}), manifest_digest({a, b}));
  c.file_mode = 0644;
  EXPECT_NE(manifest_digest({a, c}), manifest_digest({a, b}));
}

// A manifest whose text spans many of the pieces it is hashed in, listed in
// order, reversed, and with paths listed twice (kept in their listed order),
// digests as its whole text does.
TEST_F(WalkTest, LargeManifestDigestsAsItsText) {
  std::vector<ManifestEntry> sorted;
  for (int i = 0; i < 3000; ++i)
    sorted.push_back(ManifestEntry{.path = fmt::format("pkg{}/f{:04}.ts", i / 1000, i),
                                   .blob_digest = std::string(64, "0123456789abcdef"[i % 16]),
                                   .byte_length = static_cast<std::uint64_t>(i) * 977,
                                   .file_mode = i % 7 == 0 ? 0755u : 0644u});
  const auto text_of = [](const std::vector<ManifestEntry>& in_order) {
    std::string text;
    for (const auto& e : in_order)
      text += e.path + '\0' + e.blob_digest + '\0' + std::to_string(e.byte_length) + '\0' +
              fmt::format("{:o}", e.file_mode) + '\n';
    return text;
  };
  const std::string expected = tarn_engine::util::digest_hex(std::string_view(text_of(sorted)));
  EXPECT_GT(text_of(sorted).size(), 3u * 64 * 1024);
  EXPECT_EQ(manifest_digest(sorted), expected);
  std::vector<ManifestEntry> reversed(sorted.rbegin(), sorted.rend());
  EXPECT_EQ(manifest_digest(reversed), expected);

  // Twice listed: the later entry of a path follows the earlier one.
  std::vector<ManifestEntry> twice = sorted;
  ManifestEntry again = sorted[1500];
  again.byte_length = 1;
  twice.push_back(again);
  std::vector<ManifestEntry> in_order(sorted.begin(), sorted.begin() + 1501);
  in_order.push_back(again);
  in_order.insert(in_order.end(), sorted.begin() + 1501, sorted.end());
  EXPECT_EQ(manifest_digest(twice), tarn_engine::util::digest_hex(std::string_view(text_of(in_order))));
}

}  // namespace
}  // namespace walk_test
