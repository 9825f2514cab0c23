// A tree's digest made from what the last one left (its chunks' and
// parents' hashes, where its lines start) after edits of every kind: each
// must be the value one pass of the plain BLAKE3 hasher over the whole line
// stream gives, for the tree and for every copy of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tree_digest_test {
namespace {

using tarn_engine::agent::tree::TaskTree;
using tarn_engine::sandbox::docker::FileEntry;
using tarn_engine::snapshots::SharedBytes;
using tarn_engine::util::digest_hex;

constexpr std::size_t CHUNK = 1024;
// A line's bytes besides its path: NUL, the content digest, the mode, "\n".
constexpr std::size_t LINE_EXTRA = 1 + 64 + 4 + 1;

std::string stream_of(const TaskTree& t) {
  std::string s;
  for (const auto& [path, file] : t.files()) {
    s += path;
    s += '\0';
    s += digest_hex(std::string_view(file.contents));
    for (int i = 0; i < 4; ++i) s += static_cast<char>((file.mode >> (8 * i)) & 0xff);
    s += '\n';
  }
  return s;
}

// The stream hashed in one piece, beside the digest of the same files in a
// tree built from nothing.
void expect_whole(const TaskTree& t, const std::string& digest) {
  EXPECT_EQ(digest, digest_hex(std::string_view(stream_of(t))));
  std::vector<FileEntry> entries;
  for (const auto& [path, file] : t.files()) entries.push_back(FileEntry{path, file.contents, file.mode});
  EXPECT_EQ(digest, TaskTree::from_entries(std::move(entries)).digest());
}

std::size_t chunks_of(const TaskTree& t) {
  const std::size_t size = stream_of(t).size();
  return std::max<std::size_t>(1, (size + CHUNK - 1) / CHUNK);
}

class Edits {
 public:
  explicit Edits(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string name(std::size_t len) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += static_cast<char>('a' + below(26));
    return s;
  }
  // Under "a/" sorts first, "m/" among the tree's own files, "z/" last.
  std::string path(std::size_t longest) {
    static const char* const places[] = {"a/", "m/", "m/", "z/"};
    // Now and then a line longer than a chunk, or than two.
    const std::size_t len = below(20) == 0 ? 900 + below(1500) : 1 + below(longest);
    return places[below(4)] + name(len) + ".txt";
  }
  std::string contents() { return name(below(40)); }
  // One existing path: the first, the last or one between, as often.
  std::string existing(const TaskTree& t) {
    const std::size_t n = t.size();
    const std::size_t at = below(3) == 0 ? 0 : below(2) == 0 ? n - 1 : below(n);
    return std::next(t.files().begin(), static_cast<std::ptrdiff_t>(at))->first;
  }

  // One random edit: contents, mode, a file added or removed, through the
  // tree's plain stores and its tools; with `same_paths`, no file comes or goes.
  void edit(TaskTree& t, std::size_t longest, bool same_paths) {
    static const std::size_t same[] = {0, 1, 2, 3, 8};
    const std::size_t kind = t.empty() ? 4 : same_paths ? same[below(5)] : below(9);
    switch (kind) {
      case 0:
        t.write_bytes(existing(t), contents());
        break;
      case 1: {
        // The model's tools, for the paths they take.
        const auto path = existing(t);
        if (path.size() > 200)
          t.write_bytes(path, contents());
        else
          ASSERT_TRUE(t.write(path, contents()));
        break;
      }
      case 2: {
        const auto path = existing(t);
        const auto& file = t.files().find(path)->second;
        t.put(path, SharedBytes(file.contents), file.mode == 0644 ? 0755 : 0644);
        break;
      }
      case 3: {
        // The same bytes again: no change at all.
        const auto path = existing(t);
        const auto file = t.files().find(path)->second;
        t.put(path, file.contents.str(), file.mode);
        break;
      }
      case 4:
      case 5:
        t.put(path(longest), contents(), below(2) ? 0644 : 0755);
        break;
      case 6:
        t.remove(existing(t));
        break;
      case 7: {
        const auto path = existing(t);
        if (path.size() > 200)
          t.remove(path);
        else
          ASSERT_TRUE(t.delete_(path));
        break;
      }
      default: {
        // Gone and back: the same line in the end.
        const auto path = existing(t);
        const auto file = t.files().find(path)->second;
        t.remove(path);
        t.put(path, file.contents, file.mode);
      }
    }
  }

 private:
  std::mt19937 rng_;
};

TaskTree random_tree(Edits& e, std::size_t files, std::size_t longest) {
  TaskTree t;
  for (std::size_t i = 0; i < files; ++i) {
    const std::size_t len = i % 25 == 24 ? 1100 + e.below(900) : 1 + e.below(longest);
    t.put("m/" + e.name(len), e.contents(), 0644);
  }
  return t;
}

// As a capture after a command: the files read back into a new tree, which
// takes the buffers (and the digest's layout) of the tree it was made beside.
TaskTree captured_beside(const TaskTree& was, const TaskTree& now) {
  std::vector<FileEntry> entries;
  for (const auto& [path, file] : now.files())
    entries.push_back(FileEntry{path, file.contents.str(), file.mode});
  auto read = TaskTree::from_entries(std::move(entries));
  read.share_equal(was);
  return read;
}

// Each step makes a few edits (to the tree, or to the files a capture reads
// back beside it), then asks for the digest one of the ways the engine does:
// each made from the last step's, never from nothing.
TEST(TreeDigest, AfterRandomEditsEqualsOnePassOverTheStream) {
  struct Case {
    const char* name;
    std::size_t files;    // at the start
    std::size_t longest;  // path length
    std::size_t steps;
    bool same_paths = false;
  };
  const std::vector<Case> cases = {
      {"empty at the start", 0, 30, 120},
      {"one file", 1, 30, 120},
      {"a few chunks", 40, 60, 200},
      {"short lines, many chunks", 400, 12, 150},
      {"long paths", 30, 400, 150},
      // Where the lines stay where they were: only the chunks they lie in change.
      {"contents and modes only", 300, 12, 300, true},
      {"contents and modes only, long paths", 40, 400, 150, true},
  };
  for (const auto& c : cases) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Edits e(seed);
      TaskTree t = random_tree(e, c.files, c.longest);
      expect_whole(t, t.digest());
      for (std::size_t step = 0; step < c.steps; ++step) {
        const std::size_t edits = 1 + e.below(e.below(4) == 0 ? 12 : 3);
        const bool capture = e.below(4) == 0;
        TaskTree read_back = capture ? t : TaskTree();
        for (std::size_t i = 0; i < edits; ++i) e.edit(capture ? read_back : t, c.longest, c.same_paths);
        if (capture) t = captured_beside(t, read_back);
        std::string digest;
        switch (step % 4) {
          case 0:
            digest = tarn_engine::snapshots::digest_now(t);
            break;
          case 1:
            digest = t.digest(tarn_engine::snapshots::content_digests(t));
            break;
          default:
            digest = t.digest();
        }
        expect_whole(t, digest);
        if (::testing::Test::HasFailure()) return;  // the first step that went wrong is the one to read
      }
    }
  }
}

// Lines of one length, 8 to a chunk: the tree grows a file at a time from
// nothing past 2, 4, 8, 16 and 32 chunks and shrinks back, its stream a whole
// number of chunks every eighth file.
TEST(TreeDigest, GrowingAndShrinkingPastPowersOfTwoChunks) {
  Edits e(7);
  constexpr std::size_t PATH = CHUNK / 8 - LINE_EXTRA;
  auto path = [&] { return e.name(PATH - 4) + ".txt"; };
  TaskTree t;
  std::set<std::size_t> seen;
  bool whole_chunks = false;
  auto check = [&] {
    expect_whole(t, t.digest());
    seen.insert(chunks_of(t));
    whole_chunks = whole_chunks || (t.size() > 8 && t.size() % 8 == 0);
  };
  check();
  while (chunks_of(t) < 40) {
    t.put(path(), e.contents(), 0644);
    check();
    if (e.below(3) == 0) {  // and one changed between
      t.write_bytes(e.existing(t), e.contents());
      check();
    }
  }
  while (!t.empty()) {
    t.remove(e.existing(t));
    check();
  }
  for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 32, 33}) EXPECT_TRUE(seen.contains(n)) << n;
  EXPECT_TRUE(whole_chunks);
}

// A copy shares the layout its tree's digest left, and neither sees the
// other's later changes, whichever changes and digests first.
TEST(TreeDigest, CopiesKeepTheirOwnDigests) {
  Edits e(11);
  const TaskTree base = random_tree(e, 300, 40);
  const auto first = base.files().begin()->first;
  const auto middle = std::next(base.files().begin(), 150)->first;
  const auto last = base.files().rbegin()->first;
  struct Case {
    const char* name;
    bool digest_before_copy;
  };
  for (const Case& c : {Case{"digest, then copy", true}, Case{"copy, then digest", false}}) {
    SCOPED_TRACE(c.name);
    TaskTree original = base;
    original.write_bytes(middle, "changed before the copy");
    if (c.digest_before_copy) expect_whole(original, original.digest());
    const std::string before = digest_hex(std::string_view(stream_of(original)));
    TaskTree copy = original;
    copy.write_bytes(middle, "the copy's");
    copy.remove(first);
    expect_whole(copy, copy.digest());
    EXPECT_EQ(original.digest(), before);
    // Each goes on from the layout they shared.
    original.put(last, "the original's", 0755);
    original.put("a/new.txt", "added", 0644);
    expect_whole(original, original.digest());
    copy.write_bytes(last, "the copy's too");
    expect_whole(copy, copy.digest());
    TaskTree assigned;
    assigned = copy;
    assigned.remove(last);
    expect_whole(assigned, assigned.digest());
    expect_whole(copy, copy.digest());
    TaskTree moved = std::move(copy);
    moved.write_bytes(middle, "moved");
    expect_whole(moved, moved.digest());
  }
}

// After a digest only the files changed since can lack their content digest:
// those are the ones handed out for hashing, and share_equal's buffers too.
TEST(TreeDigest, UnhashedBuffersAreTheChangedOnes) {
  Edits e(13);
  TaskTree t = random_tree(e, 200, 30);
  EXPECT_EQ(t.unhashed().size(), t.size());
  (void)t.digest();
  EXPECT_TRUE(t.unhashed().empty());
  const auto path = std::next(t.files().begin(), 70)->first;
  t.write_bytes(path, "new bytes");
  t.put("z/added.txt", "added", 0644);
  t.remove(t.files().begin()->first);
  const auto unhashed = t.unhashed();
  ASSERT_EQ(unhashed.size(), 2u);
  std::set<std::string> got = {unhashed[0]->str(), unhashed[1]->str()};
  EXPECT_EQ(got, (std::set<std::string>{"new bytes", "added"}));
  expect_whole(t, tarn_engine::snapshots::digest_now(t));
  EXPECT_TRUE(t.unhashed().empty());

  // Equal bytes from another tree, not hashed there: listed although no path changed.
  TaskTree other;
  for (const auto& [p, file] : t.files()) other.put(p, file.contents.str(), file.mode);
  t.share_equal(other);
  EXPECT_EQ(t.unhashed().size(), t.size());
  expect_whole(t, t.digest());
}

// A mode comes into a tree as its permission bits, however it came: a file
// read back from disk (with its file-type bits), one the model wrote, one put
// with a mode and put back. The same files give one digest.
TEST(TreeDigest, EveryWayInHoldsTheModeAsItsPermissionBits) {
  const TaskTree read =
      TaskTree::from_entries({FileEntry{"bin/run", "#!/bin/sh\n", 0100755}, FileEntry{"f", "x\n", 0100644}});
  EXPECT_EQ(read.mode("bin/run"), 0755u);
  EXPECT_EQ(read.mode("f"), 0644u);
  TaskTree written;
  written.put("bin/run", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(written.write("f", "x\n"));
  EXPECT_EQ(written.digest(), read.digest());
  // chmod 755 f; chmod 644 f, as read back after each command.
  TaskTree changed = read;
  changed.put("f", "x\n", 0100755);
  EXPECT_NE(changed.digest(), read.digest());
  changed.put("f", "x\n", 0100644);
  EXPECT_EQ(changed.mode("f"), 0644u);
  EXPECT_EQ(changed.digest(), read.digest());
  expect_whole(changed, changed.digest());
}

}  // namespace
}  // namespace tree_digest_test
