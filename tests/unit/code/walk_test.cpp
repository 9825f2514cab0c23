// The workspace walk, the manifest digest and the in-memory tree on real
// folders: what is taken, what is listed as left out, and the limits.
#include "tarn-engine/src/snapshots/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/temp_dir.hpp"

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
  EXPECT_EQ(paths_of(*w), (std::vector<std::string>{"big/exact.bin", "bin.dat", "lib/node_modules",
                                                    "pkg/foo.egg-info/PKG-INFO", "src/main.rs",
                                                    "tsconfig.tsbuildinfo"}));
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
  EXPECT_EQ(tree_paths, (std::vector<std::string>{"bin.dat", "tsconfig.tsbuildinfo", "src/main.rs",
                                                  "pkg/foo.egg-info/PKG-INFO", "lib/node_modules",
                                                  "big/exact.bin"}));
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

TEST_F(WalkTest, FileCountLimit) {
  for (int i = 0; i < static_cast<int>(MAX_FILES); ++i) write_file(root() / fmt::format("d{}/f{}", i % 50, i), "");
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

}  // namespace
