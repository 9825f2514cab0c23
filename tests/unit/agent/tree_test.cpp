// The task tree's file tools, comparison, digest and ignore rules, as tables.
#include "tarn-engine/src/agent/turns/tree.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "tarn-engine/src/agent/turns/gitignore.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace tree_test {
namespace {

using tarn_engine::agent::tree::TaskTree;
using tarn_engine::sandbox::docker::FileEntry;
namespace fs = std::filesystem;

// Builds a tree through from_entries with mode 0644 on each file, so a test that needs another
// mode calls put afterwards. Since from_entries applies the exclusion and duplicate rules, a
// secret or excluded path given here would not end up in the tree.
TaskTree tree_of(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<FileEntry> entries;
  for (auto& [p, c] : files) entries.push_back(FileEntry{p, c, 0644});
  return TaskTree::from_entries(std::move(entries));
}

// Makes numbered lines that each end in a newline, so the newline count equals n: lines(2) is
// "line1\nline2\n", and lines(0) is the empty string.
std::string lines(int n, std::string_view prefix = "line") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

// Folds success and refusal into one string, so a single table column can hold either. A wanted
// text starting with "ERR " means the tool refused.
std::string answer(const tarn_engine::agent::tree::Answer& a) { return a ? *a : "ERR " + a.error(); }

TEST(TaskTree, FromEntriesDropsExcludedAndLaterDuplicateWins) {
  // Four entries go in and one file comes out: node_modules/x.js falls to the directory rule and
  // .env to the secret rule. The second a.txt replaces the first whole, so both its bytes and its
  // 0755 must survive.
  auto t = TaskTree::from_entries({FileEntry{"a.txt", "one", 0644}, FileEntry{"node_modules/x.js", "x", 0644},
                                   FileEntry{".env", "SECRET=1", 0644}, FileEntry{"a.txt", "two", 0755}});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(*t.get("a.txt"), "two");
  EXPECT_EQ(*t.mode("a.txt"), 0755u);
}

TEST(TaskTree, ListCases) {
  // With no files at all the answer is the same whether or not a folder is named. In a tree with
  // files, a path that matches nothing gets "(no files under …)" instead.
  TaskTree empty;
  EXPECT_EQ(answer(empty.list("")), "(the workspace is empty)");
  EXPECT_EQ(answer(empty.list("src")), "(the workspace is empty)");
  // src2 sits next to src so that a bare prefix match would show up: listing "src" has to stop at
  // the folder boundary and leave src2/b.rs out.
  auto t = tree_of({{"src/a.rs", "12"}, {"src2/b.rs", "123"}, {"top.txt", ""}});
  // A lone "/" counts as the workspace root and trailing slashes are dropped, yet "/src" is
  // refused as absolute. Naming a file lists nothing under it, because the argument is taken as a
  // folder.
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", "src/a.rs (2 bytes)\nsrc2/b.rs (3 bytes)\ntop.txt (0 bytes)\n"},
      {"/", "src/a.rs (2 bytes)\nsrc2/b.rs (3 bytes)\ntop.txt (0 bytes)\n"},
      {"src//", "src/a.rs (2 bytes)\n"},
      {"src/a.rs", "(no files under src/a.rs)"},
      {"/src", "ERR path must be relative to the workspace"},
      {"../x", "ERR path may not contain '.' or '..'"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(t.list(c.arg)), c.want) << c.arg;
  std::vector<std::pair<std::string, std::string>> many;
  // One file more than the listing shows. Numbers from 10000 to 11000 all have five digits, so
  // sorting by text equals sorting by number and the thousandth file is f/10999.
  for (int i = 0; i < 1001; ++i) many.emplace_back("f/" + std::to_string(10000 + i), "");
  auto big = tree_of(std::move(many));
  auto listed = answer(big.list("f"));
  // 1000 file lines plus the line that tells how many were left out make 1001 newlines.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1001);
  EXPECT_TRUE(listed.ends_with("f/10999 (0 bytes)\n… 1 more files not shown\n"))
      << listed.substr(listed.size() - 80);
}

TEST(TaskTree, ReadCases) {
  std::string py601;
  for (int i = 0; i < 200; ++i) py601 += "def f" + std::to_string(i) + "():\n    return 1\n\n";
  py601 += "x = 1\n";
  ASSERT_EQ(std::count(py601.begin(), py601.end(), '\n'), 601);
  // three.txt has no newline after its last line and a CRLF in the middle: it must still count as
  // three lines, and the carriage return must come through. six00 and six01 stand on either side
  // of the 600-line limit.
  auto t = tree_of({{"empty.txt", ""},
                    {"three.txt", "a\nb\r\nc"},
                    {"six00.txt", lines(600)},
                    {"six01.txt", lines(601)},
                    {"big.py", py601},
                    {"bin.dat", std::string("\xff\xfe", 2)},
                    {"long.txt", lines(2500)}});
  struct Case {
    std::string path;
    std::optional<std::uint64_t> start, end;
    std::string want_prefix;
  } cases[] = {
      {"empty.txt", 2, 5, "empty.txt: (empty file)"},
      {"three.txt", 0, std::nullopt, "three.txt (lines 1-3 of 3):\n    1\ta\n    2\tb\r\n    3\tc\n"},
      {"three.txt", 1, std::nullopt, "three.txt (lines 1-3 of 3):\n"},
      {"three.txt", 2, 2, "three.txt (lines 2-2 of 3):\n    2\tb\r\n"},
      {"three.txt", 4, std::nullopt, "ERR three.txt has 3 lines"},
      {"three.txt", 3, 2, "three.txt (lines 3-2 of 3):\n"},
      {"missing.txt", std::nullopt, std::nullopt, "ERR missing.txt does not exist"},
      {"bin.dat", std::nullopt, std::nullopt, "ERR bin.dat is not UTF-8 text"},
      {".env", std::nullopt, std::nullopt, "ERR .env is excluded from the task"},
      {"", std::nullopt, std::nullopt, "ERR path is empty"},
      {"six00.txt", std::nullopt, std::nullopt, "six00.txt (lines 1-600 of 600):\n"},
      {"six01.txt", std::nullopt, std::nullopt, "six01.txt (lines 1-600 of 601):\n"},
      {"six01.txt", 1, std::nullopt, "six01.txt (lines 1-601 of 601):\n"},
      {"long.txt", std::nullopt, 2400, "long.txt (lines 1-2000 of 2500):\n"},
      {"big.py", std::nullopt, std::nullopt,
       "big.py has 601 lines, too long to read whole. Its definitions, with their lines:\n     1-2     "
       "function f0\n"},
  };
  for (const auto& c : cases) {
    auto got = answer(t.read(c.path, c.start, c.end));
    // Only the beginning is compared, which keeps the long files out of the table. What follows
    // the prefix is checked separately where it matters.
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.path << "\n" << got.substr(0, 200);
  }
  // The table would accept extra lines after the header, so the reversed range is compared in full
  // here: a header and no lines.
  EXPECT_EQ(answer(t.read("three.txt", 3, 2)), "three.txt (lines 3-2 of 3):\n");
  auto outline = answer(t.read("big.py", std::nullopt, std::nullopt));
  EXPECT_TRUE(outline.ends_with(
      "   598-599   function f199\nRead the lines you need with start_line and end_line.\n"))
      << outline.substr(outline.size() - 120);
}

TEST(TaskTree, WriteEditDeleteCases) {
  // a/b is a file where a write needs a folder, and d exists only as the folder of d/x. These two
  // set up both kinds of path clash.
  auto t =
      tree_of({{"a/b", "file"}, {"d/x", "x"}, {"aaa.txt", "aaa"}, {"two.txt", "x-x"}, {"keep.sh", "#!"}});
  // tree_of gives 0644, so the executable mode is put in here for the overwrite check further
  // down.
  t.put("keep.sh", "#!", 0755);
  EXPECT_EQ(answer(t.write("a/b/c.txt", "y")), "ERR a/b is a file");
  EXPECT_EQ(answer(t.write("d", "y")), "ERR d is a directory");
  EXPECT_EQ(answer(t.write(".env", "y")), "ERR .env is not writable (secret)");
  EXPECT_EQ(answer(t.write("build/x", "y")), "ERR build/x is not writable (excluded directory)");
  // The limit is inclusive: 1,048,576 bytes is exactly 1 MiB and is accepted, and one byte more is
  // refused.
  EXPECT_EQ(answer(t.write("max.bin", std::string(1'048'576, 'a'))), "created max.bin (1048576 bytes)");
  EXPECT_EQ(answer(t.write("over.bin", std::string(1'048'577, 'a'))), "ERR content exceeds 1 MiB");
  EXPECT_EQ(answer(t.write("keep.sh", "#!/bin/sh")), "overwrote keep.sh (9 bytes)");
  // Overwriting through the tool keeps the mode the file had, so a script stays executable. A file
  // the tool creates gets 0644.
  EXPECT_EQ(*t.mode("keep.sh"), 0755u);
  EXPECT_EQ(*t.mode("max.bin"), 0644u);

  // "aa" fits into "aaa" at offsets 0 and 1, but matches are counted without overlap. That makes
  // it one occurrence, so the edit is not ambiguous, and replacing the leftmost leaves "b" + "a".
  EXPECT_EQ(answer(t.edit("aaa.txt", "aa", "b", false)), "edited aaa.txt (1 replacement)");
  EXPECT_EQ(*t.get("aaa.txt"), "ba");
  EXPECT_EQ(
      answer(t.edit("two.txt", "x", "y", false)),
      "ERR old_string occurs 2 times in two.txt; add surrounding lines to make it unique or set replace_all");
  EXPECT_EQ(answer(t.edit("two.txt", "x", "y", true)), "edited two.txt (2 replacements)");
  EXPECT_EQ(*t.get("two.txt"), "y-y");
  EXPECT_EQ(answer(t.edit("two.txt", "q", "y", false)),
            "ERR old_string was not found in two.txt; read the file and copy it exactly");
  // An empty old_string and an edit that changes nothing get messages of their own, apart from the
  // not-found one.
  EXPECT_EQ(answer(t.edit("two.txt", "", "y", false)), "ERR old_string is empty");
  EXPECT_EQ(answer(t.edit("two.txt", "y", "y", false)), "ERR old_string and new_string are the same");
  EXPECT_EQ(answer(t.edit("nope.txt", "y", "z", false)), "ERR nope.txt does not exist; use write_file");
  // Ambiguity is reported with the full count even for a file at the size limit, where each
  // replacement would also make it too large.
  EXPECT_TRUE(answer(t.edit("max.bin", "a", "aa", false)).starts_with("ERR old_string occurs 1048576 times"));
  // 1,048,575 bytes plus the "b" fill the file to exactly 1 MiB. Turning "b" into "bc" would add
  // one byte, so the edit is refused, and the size check after it shows that the file was left
  // alone.
  t.put("grow.txt", std::string(1'048'575, 'a') + "b", 0644);
  EXPECT_EQ(answer(t.edit("grow.txt", "b", "bc", false)), "ERR the file would exceed 1 MiB");
  EXPECT_EQ(t.get("grow.txt")->size(), 1'048'576u);

  // Delete takes files only. A folder has no entry of its own in the tree, so "d" gets the same
  // answer as a path that was never there.
  EXPECT_EQ(answer(t.delete_("d")), "ERR d does not exist");
  EXPECT_EQ(answer(t.delete_("gone")), "ERR gone does not exist");
  EXPECT_EQ(answer(t.delete_("d/x")), "deleted d/x");
  // get returns null for a path that is absent, so callers have to check before they dereference.
  EXPECT_EQ(t.get("d/x"), nullptr);
}

TEST(TaskTree, SearchCases) {
  TaskTree empty;
  // Without a path an empty tree simply has no matches, but a named path that does not exist is an
  // error, so a mistyped folder is not mistaken for a search that found nothing.
  EXPECT_EQ(answer(empty.search("x", std::nullopt)), "no matches");
  EXPECT_EQ(answer(empty.search("x", "src")), "ERR src is neither a file nor a directory of the workspace");
  std::string wide = std::string(299, 'a') + "é" + std::string(100, 'b');  // é straddles byte 300
  auto t = tree_of({{"src/a.rs", "fn main() {}   \r\nlet x = 1;\nfn other()\n"},
                    {"src2/b.rs", "fn b()\n"},
                    {"bin", std::string("fn \xff", 4)},
                    {"w.txt", wide + "\n"}});
  // Only the fixed 20-character start is compared, since the rest is the detail given for the bad
  // pattern.
  EXPECT_EQ(answer(t.search("(", std::nullopt)).substr(0, 20), "ERR invalid pattern:");
  EXPECT_EQ(answer(t.search("^fn", "src/")), "src/a.rs:1: fn main() {}\nsrc/a.rs:3: fn other()\n");
  EXPECT_EQ(answer(t.search("(?i)LET", std::nullopt)), "src/a.rs:2: let x = 1;\n");
  EXPECT_EQ(answer(t.search("\\)$", "src2/b.rs")), "src2/b.rs:1: fn b()\n");
  EXPECT_EQ(answer(t.search("a", "nope")), "ERR nope is neither a file nor a directory of the workspace");
  // The pattern matches the b's at the end of the line, beyond the part that is shown, so matching
  // uses the whole line and only the display is cut. Cutting at byte 300 would leave half of the
  // two-byte é, so the text ends after the 299 a's.
  EXPECT_EQ(answer(t.search("b+$", "w.txt")), "w.txt:1: " + std::string(299, 'a') + "…\n");
  std::string many;
  for (int i = 0; i < 205; ++i) many += "hit\n";
  t.put("many.txt", many, 0644);
  auto got = answer(t.search("hit", "many.txt"));
  EXPECT_TRUE(got.ends_with("many.txt:200: hit\n… 5 more matches not shown; narrow the pattern\n"));
}

TEST(TaskTree, ChangedPathsAndChanges) {
  // One file for each fate: changed, removed, untouched, and one whose mode alone will change.
  auto base = tree_of({{"changed", "1"}, {"removed", "x"}, {"same", "s"}, {"mode", "m"}});
  auto now = base;
  now.put("changed", "2", 0644);
  now.remove("removed");
  now.put("added", "a", 0644);
  now.put("mode", "m", 0755);
  // Paths come back sorted, with added and removed files among them. "mode" is missing because
  // only contents are compared, so a change of permissions alone is not reported here.
  EXPECT_EQ(now.changed_paths(base), (std::vector<std::string>{"added", "changed", "removed"}));
  auto changes = now.changes_from(base);
  ASSERT_EQ(changes.size(), 3u);
  // Entries follow the same order as changed_paths: index 0 is the added file with its new
  // contents, and index 2 is the removed one, for which nullopt means deletion.
  EXPECT_EQ(changes[0].second, std::optional<std::string>("a"));
  EXPECT_EQ(changes[2].second, std::nullopt);
  // Both trees hold the same paths and bytes and differ only in the mode of one file. The digest
  // must tell them apart even though changed_paths does not.
  EXPECT_NE(now.digest(), tree_of({{"changed", "2"}, {"same", "s"}, {"mode", "m"}, {"added", "a"}}).digest());
  EXPECT_NE(base.digest(), [&] {
    auto m = base;
    m.put("mode", "m", 0755);
    return m.digest();
  }());
}

// A copy holds the original's buffers, not copies of the bytes; each way of
// changing the copy leaves the original's files, and the buffers it handed
// out, as they were, and parts only the changed path from the original.
TEST(TaskTree, CopiesShareBytesUntilChanged) {
  // Each case touches exactly one path, named in the case, so the loop can demand that the other
  // files still share their buffers.
  struct Case {
    const char* what;
    std::string path;  // the one path the change touches
    std::function<void(TaskTree&)> change;
  };
  // An ASSERT inside one of these lambdas returns from the lambda only. The failure is recorded
  // and the checks after the change still run.
  const std::vector<Case> cases = {
      {"put", "a.txt", [](TaskTree& t) { t.put("a.txt", "other", 0644); }},
      {"put new", "n.txt", [](TaskTree& t) { t.put("n.txt", "n", 0644); }},
      {"write_bytes", "a.txt", [](TaskTree& t) { t.write_bytes("a.txt", "other"); }},
      {"write tool", "a.txt", [](TaskTree& t) { ASSERT_TRUE(t.write("a.txt", "other")); }},
      {"edit tool", "a.txt", [](TaskTree& t) { ASSERT_TRUE(t.edit("a.txt", "alpha", "beta", false)); }},
      {"delete tool", "a.txt", [](TaskTree& t) { ASSERT_TRUE(t.delete_("a.txt")); }},
      {"remove", "d/b.txt", [](TaskTree& t) { t.remove("d/b.txt"); }},
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"}, {"d/b.txt", std::string(100'000, 'b')}, {"e.txt", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto original = tree_of(files);
    const std::string digest = original.digest();
    // Addresses of the original's strings, taken before the copy is made. Comparing against them
    // later shows whether a buffer was replaced, which comparing bytes could not.
    std::map<std::string, const std::string*> held;
    for (const auto& [path, bytes] : files) held[path] = original.get(path);

    TaskTree copy = original;
    for (const auto& [path, bytes] : files) {
      EXPECT_EQ(copy.get(path), held[path]) << path;
      EXPECT_TRUE(copy.files().at(path).contents.shares(original.files().at(path).contents)) << path;
    }
    EXPECT_EQ(copy, original);
    EXPECT_TRUE(copy.changed_paths(original).empty());

    c.change(copy);
    for (const auto& [path, bytes] : files) {
      // Both checks are needed: the address shows that the original still has its own buffer, and
      // the bytes show that nobody wrote into that buffer through the copy.
      EXPECT_EQ(original.get(path), held[path]) << path;
      EXPECT_EQ(*held[path], bytes) << path;
      if (path != c.path) {
        EXPECT_EQ(copy.get(path), held[path]) << path;
      }
    }
    // Holds for additions and removals as well, where one side is null and the other is not.
    EXPECT_NE(copy.get(c.path), original.get(c.path));
    EXPECT_EQ(original.digest(), digest);
    EXPECT_EQ(copy.changed_paths(original), std::vector<std::string>{c.path});
    // The difference reads the same from either side, so a path that exists only in the other tree
    // counts as changed too.
    EXPECT_EQ(original.changed_paths(copy), std::vector<std::string>{c.path});
    EXPECT_NE(copy, original);
  }
}

// Equal contents compare equal whether they share a buffer or not; a put of
// another tree's bytes shares them.
TEST(TaskTree, EqualityWithSharedAndSeparateBytes) {
  using tarn_engine::snapshots::SharedBytes;
  struct Case {
    const char* what;
    SharedBytes a, b;
    bool equal;
  };
  // 100,001 bytes whose last one decides the unequal case, so a comparison that looks only at
  // length or at the start would wrongly call the two equal.
  const SharedBytes big(std::string(100'000, 'x') + "1");
  const std::vector<Case> cases = {
      {"one buffer", big, big, true},
      {"separate, equal", big, SharedBytes(big.str()), true},
      {"separate, last byte differs", big, SharedBytes(std::string(100'000, 'x') + "2"), false},
      {"never set and set empty", SharedBytes(), SharedBytes(std::string()), true},
      {"empty and not", SharedBytes(), SharedBytes(std::string("x")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    // Compares with a plain string as well, which shares no buffer and has to be judged by its
    // bytes.
    EXPECT_EQ(c.a == c.b.str(), c.equal);
    TaskTree ta, tb;
    ta.put("f", c.a, 0644);
    // A file equal on both sides, so that the expected difference is exactly "f" or nothing.
    ta.put("same", "s", 0644);
    tb.put("f", c.b, 0644);
    tb.put("same", "s", 0644);
    EXPECT_EQ(ta == tb, c.equal);
    EXPECT_EQ(ta.digest() == tb.digest(), c.equal);
    EXPECT_EQ(ta.changed_paths(tb), c.equal ? std::vector<std::string>{} : std::vector<std::string>{"f"});
    EXPECT_EQ(ta.changes_from(tb).size(), c.equal ? 0u : 1u);
    // The address is that of the buffer passed in: putting shared bytes into a tree takes hold of
    // them and does not copy.
    EXPECT_EQ(ta.get("f"), &c.a.str());
  }
}

// A tree read afresh takes another's buffers where the bytes match, path by
// path, and is still the same tree: the comparisons after skip those files.
TEST(TaskTree, ShareEqualTakesMatchingBuffers) {
  // The two trees differ in every way that matters: b has other bytes, c exists only in run, d
  // only in read, and a, e and m match. m gets a different mode next, to show that sharing depends
  // on the bytes alone.
  const auto run = tree_of({{"a", "same"}, {"b", "old"}, {"c", "gone"}, {"e", ""}, {"m", "mode"}});
  auto read = tree_of({{"a", "same"}, {"b", "new"}, {"d", "added"}, {"e", ""}, {"m", "mode"}});
  read.put("m", "mode", 0755);
  // This copy keeps the buffers read had before sharing, so the pointer checks below can show that
  // b and d were left as they were.
  const auto before = read;
  const std::string digest = read.digest();
  const std::vector<std::string> changed = read.changed_paths(run);
  read.share_equal(run);
  EXPECT_EQ(read, before);
  EXPECT_EQ(read.digest(), digest);
  EXPECT_EQ(read.changed_paths(run), changed);
  EXPECT_EQ(changed, (std::vector<std::string>{"b", "c", "d"}));
  // Matching files now point into run's buffers, the empty one included. m is among them although
  // its mode differs, and the last check shows that taking the buffer did not take run's mode.
  for (const char* path : {"a", "e", "m"}) EXPECT_EQ(read.get(path), run.get(path)) << path;
  for (const char* path : {"b", "d"}) EXPECT_EQ(read.get(path), before.get(path)) << path;
  EXPECT_EQ(*read.mode("m"), 0755u);
}

// The digest as b3sum computes it over the same bytes: content digests from
// b3sum, then b3sum of the fed stream.
TEST(TaskTree, DigestMatchesB3sum) {
  tarn_test::TempDir dir("tree-digest");
  std::vector<std::pair<std::string, std::string>> files = {
      {"b/x.txt", "hello\n"}, {"a.txt", ""}, {"z", "\x01\x02"}};
  auto t = tree_of(files);
  auto reversed = files;
  std::reverse(reversed.begin(), reversed.end());
  // Entries handed over in the opposite order give the same digest, so it depends on the files and
  // not on how the tree was built.
  EXPECT_EQ(tree_of(reversed).digest(), t.digest());
  t.put("z", "\x01\x02", 0755);
  std::string stream;
  // Rebuilds the hashed stream by hand, one record per file in the tree's own order: path, a zero
  // byte, 64 hex digits of the content digest, four mode bytes, a newline. Changing this layout
  // changes every digest.
  for (const auto& [path, file] : t.files()) {
    tarn_test::write_file(dir / "content", file.contents);
    auto content = tarn_test::shell_output("b3sum --no-names " + (dir / "content").string());
    // Keeps the 64 hex digits and drops the newline that b3sum prints after them.
    content.resize(64);
    stream += path;
    stream += '\0';
    stream += content;
    // The mode goes in as four bytes, lowest first: 0755 is 0x1ED, which gives ED 01 00 00.
    for (int i = 0; i < 4; ++i) stream += static_cast<char>((file.mode >> (8 * i)) & 0xFF);
    stream += '\n';
  }
  tarn_test::write_file(dir / "stream", stream);
  auto want = tarn_test::shell_output("b3sum --no-names " + (dir / "stream").string()).substr(0, 64);
  EXPECT_EQ(t.digest(), want);
  // A tree without files feeds nothing into the hash, so its digest is that of empty input.
  auto empty = tarn_test::shell_output("b3sum --no-names /dev/null").substr(0, 64);
  EXPECT_EQ(TaskTree().digest(), empty);
}

// A digest asked for before a change never answers for the tree after it:
// each way of changing the files, then copies and moves of a tree whose
// digest is known.
TEST(TaskTree, DigestFollowsEveryChange) {
  // The yardstick for this test: rebuilds a tree from the current files and asks that one, so no
  // digest remembered by the tree under test can reach the answer.
  auto fresh = [](const TaskTree& t) {
    std::vector<FileEntry> entries;
    for (const auto& [path, file] : t.files()) entries.push_back(FileEntry{path, file.contents, file.mode});
    return TaskTree::from_entries(std::move(entries)).digest();
  };
  // The flag says whether the digest should differ afterwards. Refused tools, a put of identical
  // data and removing a missing path must leave it equal.
  struct Case {
    const char* what;
    std::function<void(TaskTree&)> change;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"put new", [](TaskTree& t) { t.put("n.txt", "n", 0644); }, true},
      {"put mode", [](TaskTree& t) { t.put("a.txt", "alpha\n", 0755); }, true},
      {"put same", [](TaskTree& t) { t.put("a.txt", "alpha\n", 0644); }, false},
      {"write_bytes", [](TaskTree& t) { t.write_bytes("a.txt", "other"); }, true},
      {"write_bytes new", [](TaskTree& t) { t.write_bytes("w.txt", "w"); }, true},
      {"remove", [](TaskTree& t) { t.remove("d/b.txt"); }, true},
      {"remove missing", [](TaskTree& t) { t.remove("nope"); }, false},
      {"write tool", [](TaskTree& t) { ASSERT_TRUE(t.write("a.txt", "new")); }, true},
      {"write tool new", [](TaskTree& t) { ASSERT_TRUE(t.write("d/c.txt", "c")); }, true},
      {"write tool refused", [](TaskTree& t) { ASSERT_FALSE(t.write("d", "x")); }, false},
      {"edit tool", [](TaskTree& t) { ASSERT_TRUE(t.edit("a.txt", "alpha", "beta", false)); }, true},
      {"edit tool refused", [](TaskTree& t) { ASSERT_FALSE(t.edit("a.txt", "zeta", "beta", false)); }, false},
      {"delete tool", [](TaskTree& t) { ASSERT_TRUE(t.delete_("a.txt")); }, true},
      {"delete tool refused", [](TaskTree& t) { ASSERT_FALSE(t.delete_("gone.txt")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = tree_of({{"a.txt", "alpha\n"}, {"d/b.txt", "bee\n"}});
    // Asking before the change is the point: if the tree remembers this value and fails to drop
    // it, the comparison with fresh below catches it.
    const std::string before = t.digest();
    c.change(t);
    EXPECT_EQ(t.digest(), fresh(t));
    EXPECT_EQ(t.digest() != before, c.changes);
  }

  auto known = tree_of({{"a.txt", "alpha\n"}});
  const std::string digest = known.digest();
  TaskTree copy = known;
  copy.put("a.txt", "changed", 0644);
  // Changing the copy must neither alter the remembered digest of the source nor let the copy go
  // on using it.
  EXPECT_EQ(known.digest(), digest);
  EXPECT_EQ(copy.digest(), fresh(copy));
  TaskTree assigned;
  assigned = known;
  EXPECT_EQ(assigned.digest(), digest);
  TaskTree moved = std::move(known);
  EXPECT_EQ(moved.digest(), digest);
  // Whatever files a moved-from tree still has, its digest must describe those and not the ones
  // that moved away.
  EXPECT_EQ(known.digest(),
            fresh(known));  // NOLINT(bugprone-use-after-move): a moved-from tree is still usable
  // copy already has a digest of its own for other contents, so the move has to replace that along
  // with the files.
  copy = std::move(moved);
  EXPECT_EQ(copy.digest(), digest);
  EXPECT_EQ(moved.digest(), fresh(moved));  // NOLINT(bugprone-use-after-move)
  // Given the contents' digests, the same answer, and the one kept after.
  auto hinted = tree_of({{"a.txt", "alpha\n"}, {"d/b.txt", "bee\n"}});
  std::vector<std::string> contents;
  // One hex digest per file, in the order files() iterates. The hints carry no paths, so that
  // order is what ties each to its file.
  for (const auto& [path, file] : hinted.files())
    contents.push_back(tarn_engine::util::digest_hex(file.contents));
  const std::string from_contents = hinted.digest(contents);
  EXPECT_EQ(from_contents, fresh(hinted));
  EXPECT_EQ(hinted.digest(), from_contents);
}

TEST(TaskTree, IgnoredCases) {
  // The unclosed bracket must not spoil the rules around it, and the CRLF in the nested file must
  // not become part of the name. Later rules win, which is how keep.log escapes *.log.
  auto t = tree_of({{".gitignore", "build/\n*.log\n!keep.log\n/root-only.txt\ndocs/**/gen\n# c\n[oops\n"},
                    {"sub/.gitignore", "local.txt\r\n"}});
  // A pattern with a leading slash holds only at the root, so x/root-only.txt is free. "**" may
  // stand for no folder at all, so docs/gen matches. Rules in sub/.gitignore reach only paths
  // below sub.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"build/x.js", true},       {"src/build/x.js", true}, {"a.log", true},
      {"deep/a/b.log", true},     {"keep.log", false},      {"root-only.txt", true},
      {"x/root-only.txt", false}, {"docs/a/b/gen", true},   {"docs/gen", true},
      {"sub/local.txt", true},    {"local.txt", false},     {"src/main.rs", false},
  };
  tarn_test::TempDir dir("tree-ignore");
  // Where git is installed, each expectation is also put to git itself. Without it the table still
  // runs against the tree alone.
  bool have_git = tarn_test::shell_output("git --version").starts_with("git version");
  if (have_git) {
    tarn_test::shell_output("git init -q " + dir.path().string());
    for (const auto& [path, file] : t.files()) tarn_test::write_file(dir / path, file.contents);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(t.ignored(c.path), c.want) << c.path;
    if (have_git) {
      // check-ignore exits with 0 for an ignored path and 1 for one that is not, and the echo
      // turns that status into text to compare. The paths themselves are never created; only the
      // .gitignore files are on disk.
      auto out = tarn_test::shell_output("cd " + dir.path().string() +
                                         " && git check-ignore -q --no-index '" + c.path + "'; echo $?");
      EXPECT_EQ(out == "0\n", c.want) << "git check-ignore " << c.path;
    }
  }
  // As in git, a file inside an excluded folder is not read: its negation
  // re-includes nothing.
  t.put("build/.gitignore", "!x.js\n", 0644);
  EXPECT_TRUE(t.ignored("build/x.js"));
}

TEST(Gitignore, WildmatchTable) {
  using tarn_engine::agent::gitignore::wildmatch;
  struct Case {
    std::string glob, text;
    bool want;
  } cases[] = {
      {"*.js", "a.js", true},         {"*.js", "a/b.js", false}, {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},    {"**/b", "x/b", true},     {"a/**", "a/x/y", true},
      {"?.c", "a.c", true},           {"?.c", "/.c", false},     {"[a-c].txt", "b.txt", true},
      {"[!a-c].txt", "b.txt", false}, {"\\*x", "*x", true},      {"a*b*c", "axxbyyc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.glob, c.text), c.want) << c.glob << " " << c.text;
}

}  // namespace
}  // namespace tree_test
