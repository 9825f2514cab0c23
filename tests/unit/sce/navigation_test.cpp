// Code navigation by name: definitions, references and failure locations.
#include "tarn-engine/src/agent/tools/navigation.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "tarn-engine/src/agent/context/text.hpp"
#include "tests/support/processes.hpp"
#include "tests/unit/sce/sce_support.hpp"

namespace navigation_test {
namespace {

using namespace tarn_engine::agent;
using sce::TaskIndex;
using sce_test::tree_of;

// Checks the lookups by name over an in-memory file tree, mostly by comparing whole answers as
// text. text() folds a result and its error into one string, with "ERR " in front of an error, so
// one comparison covers both outcomes. Indexed keeps a tree together with the index built from it,
// and lookups take both. Hand-written trees pin down the format and the edge cases, while ripgrep
// and captured tool output give results from outside to compare with.
std::string text(const sce::Answer& a) { return a ? *a : "ERR " + a.error(); }

// The index is filled from the tree member after the argument has been moved into it, so both
// describe the same files once the constructor returns.
struct Indexed {
  tree::TaskTree tree;
  TaskIndex index;
  explicit Indexed(tree::TaskTree t) : tree(std::move(t)) { index.update_now(tree); }
};

TEST(ReadSymbol, DefinitionsByNameAndPath) {
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "def dup():\n    return " + std::to_string(i) + "\n\n";
  Indexed ix(tree_of({
      {"a.py", "def shared():\n    return 'a'\n"},
      {"b.py", "import os\n\ndef shared():\n    return 'b'\n"},
      {"c.py", seven},
      {"d.py", "from x import only_imported\n"},
      {"lib.rs",
       "const X: i32 = 1;\n\n/// Adds one.\n/// Really.\npub fn documented(a: i32) -> i32 {\n    a + 1\n}\n"},
  }));
  EXPECT_EQ(text(sce::read_symbol(ix.tree, ix.index, "shared", std::nullopt)),
            "a.py:1-2 function shared\ndef shared():\n    return 'a'\n\n"
            "b.py:3-4 function shared\ndef shared():\n    return 'b'\n\n");
  EXPECT_EQ(text(sce::read_symbol(ix.tree, ix.index, "shared", std::string_view("b.py"))),
            "b.py:3-4 function shared\ndef shared():\n    return 'b'\n\n");
  const std::string dups = text(sce::read_symbol(ix.tree, ix.index, "dup", std::nullopt));
  EXPECT_EQ(std::count(dups.begin(), dups.end(), '\n') > 0, true);
  // Five definitions are shown. The fifth, i = 4, starts at 3 * 4 + 1 = 13; the sixth would start
  // at 16 and is only counted, which leaves 7 - 5 = 2 more.
  EXPECT_NE(dups.find("c.py:13-14 function dup\n"), std::string::npos) << dups;
  EXPECT_EQ(dups.find("c.py:16-17"), std::string::npos) << dups;
  EXPECT_TRUE(dups.ends_with("\n\n\u2026 2 more definitions with this name; pass path to narrow\n")) << dups;
  // An import mentions the name but does not define it.
  EXPECT_EQ(text(sce::read_symbol(ix.tree, ix.index, "only_imported", std::nullopt)),
            "ERR no definition named \"only_imported\"");
  EXPECT_EQ(text(sce::read_symbol(ix.tree, ix.index, "shared", std::string_view("z.py"))),
            "ERR no definition named \"shared\" in z.py");
  // The name is escaped in the message, so a quote or line break in it cannot break the line.
  EXPECT_EQ(text(sce::read_symbol(ix.tree, ix.index, "a\"b\n", std::nullopt)),
            "ERR no definition named \"a\\\"b\\n\"");
  // The doc comment opens the shown text and its start line.
  EXPECT_EQ(text(sce::read_symbol(ix.tree, ix.index, "documented", std::nullopt)),
            "lib.rs:3-7 function documented\n/// Adds one.\n/// Really.\npub fn documented(a: i32) -> i32 "
            "{\n    a + "
            "1\n}\n\n");
}

TEST(ReadSymbol, LongDefinitionShowsSignatureAndMembers) {
  std::string cls = "class Big:\n";
  for (int i = 0; i < 201; ++i) cls += "    def m" + std::to_string(i) + "(self):\n        return 1\n\n";
  Indexed ix(tree_of({{"big.py", cls}}));
  const std::string out = text(sce::read_symbol(ix.tree, ix.index, "Big", std::nullopt));
  EXPECT_TRUE(out.starts_with(
      "big.py:1-603 class Big (603 lines, too long to show whole). Its signature:\nclass Big"))
      << out.substr(0, 200);
  EXPECT_NE(out.find("\nIts members, with their lines (read the ones you need with read_file):\n     2-3     "
                     "method Big.m0\n"),
            std::string::npos)
      << out.substr(0, 400);
  // m199 is the 200th member and the last one listed, although the class has 201.
  EXPECT_TRUE(out.ends_with("   599-600   method Big.m199\n\n")) << out.substr(out.size() - 200);
}

TEST(FindReferences, WholeWordsGroupedByEnclosingDefinition) {
  Indexed ix(tree_of({
      {"m.py",
       "def foo():\n    return 1\n\n\ndef bar():\n    x = foobar()\n    return foo() + a.b\n\nfoo()\n"},
      {"n.md", "foo\n"},
      {"o.js", "const ab = 1;\n// a.b\n"},
  }));
  EXPECT_EQ(text(sce::find_references(ix.tree, ix.index, "foo")),
            "3 occurrences of \"foo\" (by name, not type-checked):\n"
            "m.py (top level): lines 9\n"
            "m.py in function bar: lines 7\n"
            "m.py in function foo: lines 1\n");
  // The dot is taken literally, so "ab" in o.js does not match, while the "a.b" in its comment
  // does.
  EXPECT_EQ(text(sce::find_references(ix.tree, ix.index, "a.b")),
            "2 occurrences of \"a.b\" (by name, not type-checked):\n"
            "m.py in function bar: lines 7\n"
            "o.js (top level): lines 2\n");
  EXPECT_EQ(text(sce::find_references(ix.tree, ix.index, "unused")), "no occurrences of \"unused\"");
}

// The lines found are the lines `rg -w -F` finds in the same files.
TEST(FindReferences, SameLinesAsRipgrep) {
  const auto root = sce_test::FIXTURES / "refs_project";
  Indexed ix(sce_test::tree_from_dir(root));
  // The names differ in case or contain one another, so a search that ignored case or word edges
  // would find other lines than ripgrep.
  for (const char* name : {"parse", "parse_all", "Parser", "PARSE", "reparse", "text", "x"}) {
    std::set<std::string> rg;
    // sed drops the leading "./" and cut keeps path:line, the form in which the answer's lines are
    // collected below.
    const std::string out = tarn_test::shell_output("cd '" + root.string() +
                                                    "' && rg -n -w -F --no-heading -g '*.py' -g '*.js' '" +
                                                    name + "' . | sed 's|^\\./||' | cut -d: -f1,2");
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto nl = out.find('\n', pos);
      rg.insert(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // Without this, a missing rg or a name that is not in the fixture could pass as two empty sets
    // that agree.
    ASSERT_FALSE(rg.empty()) << name;
    std::set<std::string> ours;
    const std::string answer = text(sce::find_references(ix.tree, ix.index, name));
    // Skips the first line, which holds the total rather than a group.
    pos = answer.find('\n') + 1;
    while (pos < answer.size()) {
      auto nl = answer.find('\n', pos);
      const std::string line = answer.substr(pos, nl - pos);
      pos = nl + 1;
      const auto colon = line.find(": lines ");
      ASSERT_NE(colon, std::string::npos) << line;
      // The path ends at the first space, both before "(top level)" and before "in function", so
      // paths in the fixture must not contain spaces.
      const std::string path = line.substr(0, line.find(' '));
      std::string nums = line.substr(colon + 8);
      std::size_t q = 0;
      while (q < nums.size()) {
        auto comma = nums.find(", ", q);
        ours.insert(path + ":" + nums.substr(q, comma == std::string::npos ? std::string::npos : comma - q));
        q = comma == std::string::npos ? nums.size() : comma + 2;
      }
    }
    EXPECT_EQ(ours, rg) << name;
    // The total counts matching lines, not single matches: rg prints a line once however often the
    // name occurs in it.
    EXPECT_TRUE(answer.starts_with(std::to_string(rg.size()) + " occurrences of")) << answer;
  }
}

TEST(ErrorLocations, PicksTreeFilesOutOfOutput) {
  const auto tree = tree_of({{"src/app.py", ""}, {"src/lib.rs", ""}, {"src/helper.py", ""}});
  using Locs = std::vector<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(sce::error_locations(
                "  File \"src/app.py\", line 12, in x\n  File \"src/app.py\", line 12, in x\n", tree),
            (Locs{{"src/app.py", 11}}));
  // The leading "./" is dropped to match the tree's path, and the column 5 is ignored.
  EXPECT_EQ(sce::error_locations("error at ./src/lib.rs:3:5", tree), (Locs{{"src/lib.rs", 2}}));
  EXPECT_EQ(sce::error_locations("src/other.py:3 and src/app.py:0", tree), Locs{});
  // The number is larger than 4294967295, the most a 32-bit line can hold, so the location is
  // dropped rather than wrapped round to another line.
  EXPECT_EQ(sce::error_locations("src/app.py:99999999999", tree), Locs{});
  EXPECT_EQ(sce::error_locations("src/app.py:7 first", tree), (Locs{{"src/app.py", 6}}));
}

// Output captured from python3, node and rustc run in a sandbox folder
// mounted at /workspace on the fixture project.
TEST(ErrorLocations, RealTracebacksAndCompilerOutput) {
  const auto tree = sce_test::tree_from_dir(sce_test::FIXTURES / "traceback_project");
  using Locs = std::vector<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(sce::error_locations(sce_test::slurp(sce_test::FIXTURES / "python.txt"), tree),
            (Locs{{"src/app.py", 8}, {"src/app.py", 4}, {"src/helper.py", 2}}));
  EXPECT_EQ(sce::error_locations(sce_test::slurp(sce_test::FIXTURES / "node.txt"), tree),
            (Locs{{"src/lib.js", 1}, {"src/main.js", 1}}));
  EXPECT_EQ(sce::error_locations(sce_test::slurp(sce_test::FIXTURES / "rustc.txt"), tree),
            (Locs{{"src/lib.rs", 2}}));
}

TEST(Quoted, EscapesLikeAStringLiteral) {
  EXPECT_EQ(sce::quoted("a\"b\\c\t\n\r"), "\"a\\\"b\\\\c\\t\\n\\r\"");
  // The length of 3 carries the null byte into the string, where it must be shown as \0 and not
  // end the text.
  EXPECT_EQ(sce::quoted(std::string("x\0y", 3)), "\"x\\0y\"");
  // A control character with no short escape is written as its hex code in braces, while a
  // printable letter outside ASCII stays as it is.
  EXPECT_EQ(sce::quoted("\x01\u00e9"), "\"\\u{1}\u00e9\"");
}

}  // namespace
}  // namespace navigation_test
