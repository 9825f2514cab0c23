// Whole-tree passes made on the blocking pool: each answer is the one the
// tree gives on the calling thread, the lent trees come back whole, and a
// digest kept from the pool never answers for a tree changed after it.
#include "tarn-engine/src/snapshots/tree_passes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/context/task_index.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/run.hpp"

namespace tree_passes_test {
namespace {

namespace snapshots = tarn_engine::snapshots;
using tarn_engine::agent::tree::TaskTree;
using tarn_engine::sandbox::docker::FileEntry;

// Runs one awaitable to its end on an io_context of its own and hands back the result, so a tree
// lent to the pool is back before the next line looks at it.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  return tarn_test::run_to_end(io, std::move(aw));
}

// The digest of a tree made afresh from the same files, on this thread.
std::string fresh_digest(const TaskTree& t) {
  // Built from entries and not copied, since a copy would bring along the digest the tree keeps
  // and could hide a stale one.
  std::vector<FileEntry> entries;
  for (const auto& [path, file] : t.files()) entries.push_back(FileEntry{path, file.contents, file.mode});
  return TaskTree::from_entries(std::move(entries)).digest();
}

std::vector<FileEntry> many_files() {
  // Over the 4 MiB from which pool threads share the hashing.
  std::vector<FileEntry> out;
  // 600 files of 10,000 to 10,599 bytes come to 6,179,700, past 4 MiB (4,194,304). No two have the
  // same length, so no two are equal. File i lies in d(i % 9) and repeats one letter: 10 gives
  // d1/f10.ts, full of k. The tests below name files by this rule.
  for (int i = 0; i < 600; ++i)
    out.push_back(FileEntry{"d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".ts",
                            std::string(10'000 + i, static_cast<char>('a' + i % 26)), i % 5 ? 0644u : 0755u});
  return out;
}

std::string all_bytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  // The length 3 is needed: the literal begins with NUL, and without a length the string made from
  // it would be empty.
  return s + std::string("\0\xff\xfe", 3);
}

struct Trees {
  const char* name;
  std::vector<FileEntry> files;
};

const std::vector<Trees>& tree_cases() {
  // Built once and shared. The digest test takes entries 1 and 4 by index as a pair that differs
  // only in mode, so a new case belongs at the end.
  static const std::vector<Trees> cases = {
      {"empty", {}},
      {"one file", {{"a.txt", "alpha\n", 0644}}},
      {"many files", many_files()},
      {"binary contents", {{"bin/blob", all_bytes(), 0644}, {"bin/empty", "", 0644}}},
      {"one mode differs", {{"a.txt", "alpha\n", 0755}}},
  };
  return cases;
}

TEST(TreePasses, DigestsMadeOnThePoolAreTheOnesMadeHere) {
  for (const auto& c : tree_cases()) {
    SCOPED_TRACE(c.name);
    const TaskTree original = TaskTree::from_entries(c.files);
    // This copy is the one lent out; the original stays behind to show whether it came back
    // changed.
    TaskTree t = original;
    const std::string digest = run(snapshots::digest(t));
    EXPECT_EQ(digest, fresh_digest(original));
    EXPECT_EQ(t, original);  // lent and given back whole
    EXPECT_EQ(t.kept_digest(), digest);

    const auto contents = run(tarn_engine::agent::sce::content_digests(t));
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->size(), original.size());
    // The digests come in the order of files(), one for each file, so a plain counter pairs them.
    std::size_t i = 0;
    for (const auto& [path, file] : original.files())
      EXPECT_EQ((*contents)[i++], tarn_engine::util::digest_hex(file.contents)) << path;

    // A capture's tree comes with the same digest kept.
    const TaskTree captured = run(tarn_engine::agent::hashed_tree(c.files));
    EXPECT_EQ(captured, original);
    EXPECT_EQ(captured.kept_digest(), digest);
  }
  // The mode is part of the digest.
  EXPECT_NE(fresh_digest(TaskTree::from_entries(tree_cases()[1].files)),
            fresh_digest(TaskTree::from_entries(tree_cases()[4].files)));
}

TEST(TreePasses, ComparisonsMadeOnThePoolAreTheOnesMadeHere) {
  const TaskTree base = TaskTree::from_entries(many_files());
  struct Case {
    const char* name;
    std::function<void(TaskTree&)> change;
    bool keep_digests;  // both trees hashed before, as captures come
  };
  const std::vector<Case> cases = {
      {"the same, digests kept", [](TaskTree&) {}, true},
      {"the same, no digests", [](TaskTree&) {}, false},
      {"one file changed, digests kept", [](TaskTree& t) { t.put("d1/f10.ts", "changed", 0644); }, true},
      {"added and removed",
       [](TaskTree& t) {
         t.put("new/file.bin", all_bytes(), 0644);
         t.remove("d0/f0.ts");
       },
       false},
      {"a mode only: no changed contents", [](TaskTree& t) { t.put("d1/f1.ts", *t.get("d1/f1.ts"), 0600); },
       true},
      {"everything removed", [](TaskTree& t) { t = TaskTree(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskTree now = base;
    c.change(now);
    TaskTree then = base;
    // digest() leaves its value in the tree, so both sides then hold one. The answers must be
    // right with and without it.
    if (c.keep_digests) {
      now.digest();
      then.digest();
    }
    // Copied before the trees are lent: the expected answers come from the copies, and the lent
    // trees are checked against them afterwards.
    const TaskTree now_copy = now, then_copy = then;
    EXPECT_EQ(run(snapshots::changed_paths(now, then)), now_copy.changed_paths(then_copy));
    EXPECT_EQ(run(snapshots::changes_from(now, then)), now_copy.changes_from(then_copy));
    EXPECT_EQ(now, now_copy);
    EXPECT_EQ(then, then_copy);
  }
  // One tree lent as both sides at once must still compare equal to itself.
  TaskTree one = base;
  EXPECT_TRUE(run(snapshots::changed_paths(one, one)).empty());
}

// A tree made afresh from the same files: compared with another, every file is looked at.
TaskTree fresh(const TaskTree& t) {
  std::vector<FileEntry> entries;
  for (const auto& [path, file] : t.files()) entries.push_back(FileEntry{path, file.contents, file.mode});
  return TaskTree::from_entries(std::move(entries));
}

TEST(TreePasses, CopiesOfOneTreeCompareAsTheirFilesDo) {
  // Copies of one tree look only at what either changed since; each answer
  // must be the one a comparison of every file gives.
  const TaskTree origin = TaskTree::from_entries(many_files());
  struct Case {
    const char* name;
    std::function<void(TaskTree& now, TaskTree& base)> change;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](TaskTree&, TaskTree&) {}},
      {"the write, edit and delete tools",
       [](TaskTree& now, TaskTree&) {
         // A failed ASSERT leaves only this lambda; the comparisons after it still run. f11.ts is
         // the letter l 10,011 times, so "lll" is there to be found.
         ASSERT_TRUE(now.write("d1/f10.ts", "written"));
         ASSERT_TRUE(now.write("new/made.ts", "new"));
         ASSERT_TRUE(now.edit("d2/f11.ts", "lll", "L", true));
         ASSERT_TRUE(now.delete_("d3/f12.ts"));
       }},
      {"changed back to what it was",
       [](TaskTree& now, TaskTree&) {
         // The bytes are copied out first, as the write replaces them. Both paths end as they
         // began, so neither may be listed.
         const std::string was = *now.get("d4/f13.ts");
         ASSERT_TRUE(now.write("d4/f13.ts", "other"));
         ASSERT_TRUE(now.write("d4/f13.ts", was));
         ASSERT_TRUE(now.write("gone/again.ts", "x"));
         ASSERT_TRUE(now.delete_("gone/again.ts"));
       }},
      {"removed and put back with another mode",
       [](TaskTree& now, TaskTree&) {
         // 14 % 5 is 4, so the file starts as 0644 and comes back with the same bytes and only its
         // mode different.
         const std::string was = *now.get("d5/f14.ts");
         now.remove("d5/f14.ts");
         now.put("d5/f14.ts", was, 0755);
       }},
      {"the base changed too",
       [](TaskTree& now, TaskTree& base) {
         // f15, f16 and f17 are each changed on one side only, so the sides differ there. both.ts
         // is added to both with equal bytes and mode, so it must not be listed.
         now.write_bytes("d6/f15.ts", "now");
         base.write_bytes("d7/f16.ts", "base");
         base.remove("d8/f17.ts");
         now.put("both.ts", "same bytes", 0644);
         base.put("both.ts", "same bytes", 0644);
       }},
      {"a capture read back after a change",
       [](TaskTree& now, TaskTree&) {
         ASSERT_TRUE(now.write("d0/f18.ts", "before the command"));
         // Made from entries, this tree is no copy of origin. share_equal has to run while `now`
         // still holds the files from before the command; the move then replaces them.
         TaskTree captured = fresh(now);
         captured.put("d0/f18.ts", "the command wrote this", 0644);
         captured.remove("d1/f19.ts");
         captured.put("made/by_command.js", "built", 0644);
         captured.share_equal(now);
         now = std::move(captured);
       }},
      {"more changes than are noted",
       [](TaskTree& now, TaskTree&) {
         // The delete comes after the 6,000 additions, so a change made once the notes are full
         // must be found too.
         for (int i = 0; i < 6000; ++i) now.put("many/" + std::to_string(i), "m", 0644);
         ASSERT_TRUE(now.delete_("d0/f0.ts"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskTree now = origin, base = origin;
    c.change(now, base);
    const auto expected = fresh(now).changed_paths(fresh(base));
    EXPECT_EQ(now.changed_paths(base), expected);
    EXPECT_EQ(base.changed_paths(now), fresh(base).changed_paths(fresh(now)));
    EXPECT_EQ(run(snapshots::changed_paths(now, base)), expected);
    EXPECT_EQ(now.changes_from(base), fresh(now).changes_from(fresh(base)));
    // A copy of the changed tree compares as it does.
    const TaskTree copy = now;
    EXPECT_EQ(copy.changed_paths(base), expected);
    EXPECT_TRUE(copy.changed_paths(now).empty());
  }
}

TEST(TreePasses, ADigestKeptFromThePoolGoesWithTheFirstChange) {
  struct Case {
    const char* what;
    std::function<void(TaskTree&)> change;
  };
  // Each change must really alter the files, as the digest is expected to differ afterwards. f2.ts
  // starts as 0644 (2 % 5 isn't 0), so 0755 is new to it.
  const std::vector<Case> cases = {
      {"put", [](TaskTree& t) { t.put("d2/f2.ts", "other", 0644); }},
      {"put mode", [](TaskTree& t) { t.put("d2/f2.ts", *t.get("d2/f2.ts"), 0755); }},
      {"write_bytes", [](TaskTree& t) { t.write_bytes("d3/f3.ts", "x"); }},
      {"remove", [](TaskTree& t) { t.remove("d4/f4.ts"); }},
      {"write tool", [](TaskTree& t) { ASSERT_TRUE(t.write("d5/f5.ts", "new")); }},
      {"edit tool", [](TaskTree& t) { ASSERT_TRUE(t.edit("d6/f6.ts", "ggg", "G", true)); }},
      {"delete tool", [](TaskTree& t) { ASSERT_TRUE(t.delete_("d7/f7.ts")); }},
      {"a new file", [](TaskTree& t) { ASSERT_TRUE(t.write("a/new.ts", "new")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaskTree t = TaskTree::from_entries(many_files());
    const std::string before = run(snapshots::digest(t));
    // Taken after the digest and before the change, so it carries the kept digest and must not
    // lose it when `t` does.
    const TaskTree copy = t;
    c.change(t);
    EXPECT_EQ(t.kept_digest(), std::nullopt);
    const std::string after = run(snapshots::digest(t));
    EXPECT_EQ(after, fresh_digest(t));
    EXPECT_NE(after, before);
    // The copy made before the change keeps the digest of what it holds.
    EXPECT_EQ(copy.kept_digest(), before);
    // Changed back, the digest is the first one again.
    t = copy;
    t.put("d0/f9.ts", "changing", 0644);
    // Bytes and mode both come from the copy. The kept digest went with the put before, so the
    // first value must come again from the files being equal.
    t.put("d0/f9.ts", *copy.get("d0/f9.ts"), *copy.mode("d0/f9.ts"));
    EXPECT_EQ(run(snapshots::digest(t)), before);
  }
}

}  // namespace
}  // namespace tree_passes_test
