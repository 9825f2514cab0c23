// Filling a task copy from the blob store on several threads: the copy holds
// exactly the source's bytes and modes (checked with b3sum, an outside
// reader), and a bad blob or path stops it with the first failure in order.
#include "tarn-engine/src/sandbox/local/fill.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace fill_test {
namespace {

namespace fs = std::filesystem;
namespace local = tarn_engine::local_sandbox;
using local::CopySource;
using tarn_engine::blobs::BlobStore;

// b3sum of every file under `dir`, by relative path, with its permission bits.
std::string b3sum_tree(const fs::path& dir) {
  const std::string cmd = "cd '" + dir.string() +
                          "' && find . -type f -printf '%m %p\\n' | sort && "
                          "find . -type f -print0 | sort -z | xargs -0 -r b3sum";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "b3sum failed: " + out;
}

std::string bytes(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(seed * 2654435761u + 1);
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Tree {
  std::vector<CopySource> sources;  // in path order, as a manifest holds them
};

// Stores each file of `src` as a blob and lists it as a manifest would.
Tree store(const fs::path& src, const BlobStore& blobs) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    t.sources.push_back({.path = fs::relative(e.path(), src).string(),
                         .blob_digest = blobs.put(tarn_test::read_file(e.path())).value(),
                         .mode = st.st_mode});
  }
  std::sort(t.sources.begin(), t.sources.end(),
            [](const CopySource& a, const CopySource& b) { return a.path < b.path; });
  return t;
}

TEST(FillCopy, AParallelFillHoldsTheSourcesBytesAndModes) {
  tarn_test::TempDir dir;
  const fs::path src = dir / "src";
  // Files around the size where a blob stops being read whole, empty ones,
  // deep and shallow folders, several modes, and enough files for every thread.
  const std::vector<std::size_t> sizes = {0,        1, 4095, 65536, (1 << 20) - 1, 1 << 20, (1 << 20) + 1,
                                          3'500'000};
  for (std::size_t i = 0; i < 150; ++i) {
    const fs::path folder =
        i % 7 == 0 ? src : src / ("d" + std::to_string(i % 13)) / ("e" + std::to_string(i % 3));
    const std::size_t size = i < sizes.size() ? sizes[i] : 10 + i * 37 % 5000;
    tarn_test::write_file(folder / ("f" + std::to_string(i)), bytes(size, i));
    fs::permissions(folder / ("f" + std::to_string(i)), fs::perms(i % 5 == 0   ? 0755
                                                                  : i % 5 == 1 ? 0600
                                                                               : 0644));
  }
  tarn_test::write_file(src / "a/b/c/d/e/deep", "deep");

  // Files a read leaves out: inside an excluded folder, at any depth.
  tarn_test::write_file(src / "node_modules/dep/index.js", "dep");
  tarn_test::write_file(src / "a/.git/HEAD", "ref");
  auto blobs = BlobStore::open(dir / "blobs").value();
  const Tree t = store(src, blobs);

  const fs::path copy = dir / "copy";
  std::optional<std::vector<local::FileEntry>> known;
  ASSERT_TRUE(local::fill_copy(copy, blobs, t.sources, 8, &known));
  EXPECT_EQ(b3sum_tree(copy), b3sum_tree(src));
  // What the fill tells is what a read of the copy gives.
  const auto read = local::read_copy(copy);
  ASSERT_TRUE(read && known);
  ASSERT_EQ(known->size(), read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    EXPECT_EQ((*known)[i].path, (*read)[i].path);
    EXPECT_EQ((*known)[i].contents, (*read)[i].contents) << (*read)[i].path;
    EXPECT_EQ((*known)[i].mode, (*read)[i].mode) << (*read)[i].path;
  }

  // Of a path listed twice the later one is written, as in order, and told.
  const std::string first = blobs.put(std::string_view("first")).value();
  const std::string later = blobs.put(std::string_view("later")).value();
  ASSERT_TRUE(local::fill_copy(dir / "twice", blobs, {{"p", first}, {"q", first}, {"p", later}}, 4, &known));
  EXPECT_EQ(tarn_test::read_file(dir / "twice/p"), "later");
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 2u);
  EXPECT_EQ((*known)[0].path, "p");
  EXPECT_EQ((*known)[0].contents, "later");

  // A failed fill tells nothing.
  ASSERT_FALSE(
      local::fill_copy(dir / "failed", blobs, {{"a", first}, {"b", std::string(64, 'a')}}, 2, &known));
  EXPECT_FALSE(known);
}

// Nor does a fill whose files hold more than a copy's kept contents may: the
// copy is read back instead of held twice.
TEST(FillCopy, ACopyPastTheKeptBudgetIsNotTold) {
  tarn_test::TempDir dir;
  auto blobs = BlobStore::open(dir / "blobs").value();
  const std::string big = blobs.put(std::string(local::KEPT_BYTES / 2 + 1, 'x')).value();
  const std::string small = blobs.put(std::string_view("small")).value();
  std::optional<std::vector<local::FileEntry>> known;
  ASSERT_TRUE(local::fill_copy(dir / "big", blobs, {{"a", big}, {"b", big}, {"c", small}}, 4, &known));
  EXPECT_FALSE(known);
  EXPECT_EQ(fs::file_size(dir / "big/b"), local::KEPT_BYTES / 2 + 1);
  EXPECT_EQ(tarn_test::read_file(dir / "big/c"), "small");
}

TEST(FillCopy, StopsAtTheFirstFailureInOrder) {
  tarn_test::TempDir dir;
  auto blobs = BlobStore::open(dir / "blobs").value();
  const std::string small = blobs.put(std::string_view("small")).value();
  const std::string large = blobs.put(std::string_view(bytes(2'000'000, 1))).value();
  // A blob whose file no longer holds its bytes, small and large.
  const std::string bad_small = blobs.put(std::string_view("bad small")).value();
  const std::string bad_large = blobs.put(std::string_view(bytes(1'500'000, 2))).value();
  for (const auto& d : {bad_small, bad_large}) {
    fs::permissions(blobs.path_of(d), fs::perms(0644));
    std::fstream f(blobs.path_of(d), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('!');
  }
  const std::string missing(64, 'a');

  struct Case {
    std::string name;
    std::vector<CopySource> files;
    std::string error;  // a part of the failure's text
    bool blob;          // the blob store's own error rather than a write's
    std::vector<std::string> written, not_written;
  };
  const std::vector<Case> cases = {
      {"a missing blob", {{"a", small}, {"b", missing}}, "is missing", true, {"a"}, {}},
      {"a small blob changed on disk", {{"x/a", bad_small}}, "does not match its digest", true, {}, {"x/a"}},
      {"a large blob changed on disk", {{"x/a", bad_large}}, "does not match its digest", true, {}, {"x/a"}},
      {"a path the rule refuses",
       {{"a", small}, {"b/../c", small}, {"d", small}},
       "path may not contain '.' or '..'",
       false,
       {"a"},
       {"c", "d"}},
      {"a folder where a file was written",
       {{"a", small}, {"a/b", small}, {"c", large}},
       "a/b: Not a directory",
       false,
       {"a"},
       {"a/b", "c"}},
      // Both found while the threads write: the first in order is told.
      {"a file where a folder was made",
       {{"x/y", small}, {"x", small}, {"z/w", small}, {"z", small}},
       "x: Is a directory",
       false,
       {"x/y"},
       {}},
      {"a blob's failure comes before a write's",
       {{"c", bad_small}, {"x/y", small}, {"x", small}},
       "does not match its digest",
       true,
       {},
       {"c"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path copy = dir / ("copy" + std::to_string(i));
    auto filled = local::fill_copy(copy, blobs, c.files, 4);
    ASSERT_FALSE(filled);
    if (c.blob) {
      const auto* e = std::get_if<tarn_engine::error::EngineError>(&filled.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code, tarn_domain::protocol::ErrorCode::Corruption);
      EXPECT_NE(e->message.find(c.error), std::string::npos) << e->message;
    } else {
      const auto* text = std::get_if<std::string>(&filled.error());
      ASSERT_NE(text, nullptr);
      EXPECT_NE(text->find(c.error), std::string::npos) << *text;
    }
    for (const auto& p : c.written) EXPECT_TRUE(fs::exists(copy / p)) << p;
    for (const auto& p : c.not_written) EXPECT_FALSE(fs::exists(copy / p)) << p;
  }
}

}  // namespace
}  // namespace fill_test
