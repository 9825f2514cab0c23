// Context blocks, the project map, and the candidates, ranking and budget of
// a selection, as tables and golden texts on small trees.
#include "tarn-engine/src/agent/context/select.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/unit/sce/sce_support.hpp"

namespace select_test {
namespace {

using namespace tarn_engine::agent;
using sce::TaskIndex;
using sce_test::tree_of;
using tarn_domain::api::ContextSegment;

// The fixed text around the map. The map itself ends without a newline, which is why the next
// constant starts with two.
constexpr std::string_view HEAD = "## Project map (from the app's syntax index)\n";
constexpr std::string_view CODE =
    "\n\n## Code selected by the app\nExact source, chosen for the reasons given. A segment marked "
    "[signature] "
    "shows only the signature; read the whole definition with read_symbol before changing it.\n";

// Keeps a tree together with an index built from it, so the two match in each test.
struct Indexed {
  tree::TaskTree tree;
  TaskIndex index;
  // The index is updated from the member and not from the parameter, which has been moved from by
  // then.
  explicit Indexed(tree::TaskTree t) : tree(std::move(t)) { index.update_now(tree); }
  sce::Selection select(std::string_view request, std::optional<std::string_view> output = std::nullopt,
                        std::uint32_t budget = 8000) const {
    return sce::select(tree, index, request, output, budget);
  }
};

// "reason" per segment label, in rank order.
std::vector<std::string> picked(const sce::Selection& s) {
  std::vector<std::string> out;
  // Follows the manifest, which is in rank order; the rendered text groups segments by file and so
  // can differ.
  for (const auto& seg : s.manifest.segments)
    out.push_back(fmt::format("{} {} [{}]{}", seg.path, seg.label, seg.inclusion_reason,
                              seg.detail_level == "signature" ? " sig" : ""));
  return out;
}

// The map names files one by one up to 60 and falls back to counts per directory at 61.
TEST(ProjectMap, FilesThenDirectories) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 60; ++i) files.emplace_back(fmt::format("d{}/f{:02}.txt", i % 3, i), "x");
  auto sixty = tree_of(files);
  // An index that was never updated knows no symbols, so only the paths appear.
  TaskIndex none;
  const auto map60 = sce::project_map(sixty, none);
  // 59 newlines for 60 lines, as the last line has none.
  EXPECT_EQ(std::count(map60.begin(), map60.end(), '\n'), 59);
  EXPECT_TRUE(map60.starts_with("d0/f00.txt\nd0/f03.txt\n"));
  files.emplace_back("top.txt", "x");
  // A file at the root stands as a group of its own, and the word "files" does not change for a
  // count of one.
  EXPECT_EQ(sce::project_map(tree_of(files), none),
            "d0 (20 files)\nd1 (20 files)\nd2 (20 files)\ntop.txt (1 files)");

  Indexed ix(tree_of({{"a.py", "import os\nclass A:\n    def inner(self):\n        pass\n"},
                      {"b.py", "import os\nfrom x import y\n"},
                      {"c.py", "def c1(): pass\ndef c2(): pass\n"},
                      {"e.txt", ""}}));
  // Only top-level names are listed, so `inner` is missing. A file without definitions of its own,
  // such as b.py with only imports, shows its bare path.
  EXPECT_EQ(sce::project_map(ix.tree, ix.index), "a.py: A\nb.py\nc.py: c1, c2\ne.txt");
  EXPECT_EQ(sce::project_map(tree_of({}), none), "The workspace is empty: there is no code yet.");
}

// Calls render with handmade segments, so the layout is tested apart from indexing and ranking.
TEST(Render, SegmentsByFileInByteOrder) {
  // The change from 'a' to 'b' at byte 200 makes a wrong offset visible: bytes 200 to 210 must
  // print ten b's. The other two files end in newlines and in spaces, to show which of them are
  // trimmed.
  auto tree = tree_of({{"src/lib.rs", std::string(200, 'a') + std::string(100, 'b')},
                       {"Cargo.toml", "[package]\nname = \"x\"\n\n\n"},
                       {"setup.cfg", "[x]\n  "}});
  // The line numbers are fixed at 1, so the headers must read 1-1 whatever the byte range; render
  // takes the lines from the segment and does not work them out.
  auto seg = [](std::string path, std::uint32_t s, std::uint32_t e, std::string label, bool sig = false) {
    ContextSegment c;
    c.path = std::move(path);
    c.start_byte = s;
    c.end_byte = e;
    c.start_line = 1;
    c.end_line = 1;
    c.label = std::move(label);
    c.detail_level = sig ? "signature" : "full";
    c.inclusion_reason = "why";
    return c;
  };
  // Given in an order that differs from the output. Files keep the order of their first segment,
  // so src/lib.rs comes before Cargo.toml, and within a file the lower start byte comes first.
  const std::vector<ContextSegment> segs = {
      seg("src/lib.rs", 200, 210, "fn b", true), seg("Cargo.toml", 0, 23, "Cargo.toml"),
      seg("src/lib.rs", 0, 5, "fn a"), seg("setup.cfg", 0, 6, "setup.cfg")};
  std::vector<std::string> omitted;
  for (int i = 0; i < 41; ++i) omitted.push_back(fmt::format("o{}", i));
  const std::string out = sce::render(tree, "MAP", segs, omitted);
  // Trailing newlines are dropped before the closing fence, as in Cargo.toml, but the two spaces
  // at the end of setup.cfg stay. An extension without a known language gets a bare fence.
  std::string want = std::string(HEAD) + "MAP" + std::string(CODE) +
                     "\n### src/lib.rs:1-1 \u2014 fn a (why)\n```rust\naaaaa\n```\n"
                     "\n### src/lib.rs:1-1 \u2014 fn b [signature] (why)\n```rust\nbbbbbbbbbb\n```\n"
                     "\n### Cargo.toml:1-1 \u2014 Cargo.toml (why)\n```toml\n[package]\nname = \"x\"\n```\n"
                     "\n### setup.cfg:1-1 \u2014 setup.cfg (why)\n```\n[x]\n  \n```\n"
                     "\nNot included (context budget): ";
  for (int i = 0; i < 40; ++i) want += fmt::format("{}o{}", i ? ", " : "", i);
  // 40 of the 41 omitted entries are listed and the last is only counted.
  want += ", and 1 more lower-ranked matches (find them with search or read_symbol)\n";
  EXPECT_EQ(out, want);
  // Without omitted entries the "Not included" line is missing altogether.
  EXPECT_EQ(sce::render(tree, "MAP", {}, {}), std::string(HEAD) + "MAP" + std::string(CODE));
}

// An empty tree still gives a complete block and manifest, so a caller needs no special case for
// it.
TEST(Select, EmptyTree) {
  Indexed ix(tree_of({}));
  const auto s = ix.select("fix it");
  EXPECT_EQ(s.text, std::string(HEAD) + "The workspace is empty: there is no code yet." + std::string(CODE));
  EXPECT_TRUE(s.manifest.segments.empty());
  EXPECT_TRUE(s.manifest.omitted.empty());
  // The message that stands in for the map counts as its one line.
  EXPECT_EQ(s.manifest.map_lines, 1u);
  // Updating an empty index from an empty tree changes nothing.
  EXPECT_EQ(s.manifest.index_version, "0");
  EXPECT_EQ(s.manifest.budget_tokens, 8000u);
  EXPECT_EQ(s.manifest.estimated_tokens, (s.text.size() + 3) / 4);
  EXPECT_EQ(
      s.manifest.estimate_method,
      "bytes/4 estimate; budget uses \u00d71.7 (measured undercount); the provider reports the real size");
  EXPECT_EQ(s.manifest.tree_digest, ix.tree.digest());
}

// A golden block and manifest for a small Python project and a request that
// names a function, with a traceback pointing into another.
TEST(Select, GoldenBlockForARequestAndATraceback) {
  // Each file plays one part: the named function and its helper, a caller that fails, a test, a
  // configuration file, and a README that appears in the map but is not selected.
  Indexed ix(tree_of({
      {"app/core.py",
       "def total(items):\n    return sum(price(i) for i in items)\n\n\ndef price(item):\n    return "
       "item.cost\n"},
      {"app/report.py",
       "from app.core import total\n\n\ndef summary(items):\n    return f\"{total(items)}\"\n"},
      {"tests/test_core.py",
       "from app.core import total\n\n\ndef test_total():\n    assert total([]) == 0\n"},
      {"pyproject.toml", "[project]\nname = \"shop\"\n"},
      {"README.md", "# shop\n"},
  }));
  const std::string output = "  File \"/workspace/app/report.py\", line 5, in summary\nTypeError: boom\n";
  const auto s = ix.select("Make `total()` skip free items", output, 8000);
  // A candidate found in more than one way is listed once with its reasons joined. `price` is
  // selected because `total` calls it.
  EXPECT_EQ(picked(s),
            (std::vector<std::string>{
                "app/core.py function total [named in the request]",
                "app/report.py function summary [named in the test output; where the failure points]",
                "tests/test_core.py function test_total [a test of the code in question; matches words of "
                "the request]",
                "app/core.py function price [used by the code in question]",
                "pyproject.toml pyproject.toml [project configuration]",
            }));
  const auto& seg = s.manifest.segments[0];
  EXPECT_EQ(seg.start_byte, 0u);
  EXPECT_EQ(seg.start_line, 1u);
  EXPECT_EQ(seg.end_line, 2u);
  EXPECT_EQ(seg.kind, "symbol");
  // The segment starts at byte 0, so its end is also its length. The cost is a quarter of that,
  // rounded up, plus a flat 20 tokens.
  EXPECT_EQ(seg.estimated_tokens, (seg.end_byte + 3) / 4 + 20);
  EXPECT_EQ(seg.source_digest.size(), 64u);
  // `price` ranks fourth but is printed second, since segments of one file are kept together at
  // the place of its best one.
  EXPECT_EQ(
      s.text,
      std::string(HEAD) +
          "README.md\napp/core.py: total, price\napp/report.py: summary\npyproject.toml\ntests/test_core.py: "
          "test_total" +
          std::string(CODE) +
          "\n### app/core.py:1-2 \u2014 function total (named in the request)\n```python\ndef total(items):\n"
          "    return sum(price(i) for i in items)\n```\n"
          "\n### app/core.py:5-6 \u2014 function price (used by the code in question)\n```python\ndef "
          "price(item):\n    return item.cost\n```\n"
          "\n### app/report.py:4-5 \u2014 function summary (named in the test output; where the failure "
          "points)\n```python\ndef "
          "summary(items):\n    return f\"{total(items)}\"\n```\n"
          "\n### tests/test_core.py:4-5 \u2014 function test_total (a test of the code in question; matches "
          "words of the request)\n```python\n"
          "def test_total():\n    assert total([]) == 0\n```\n"
          "\n### pyproject.toml:1-2 \u2014 pyproject.toml (project configuration)\n```toml\n[project]\nname "
          "= "
          "\"shop\"\n```\n");
  EXPECT_EQ(s.manifest.map_lines, 5u);
}

// A name borne by many symbols says little about which one is meant, and in a large index even a
// rare plain word does not count as naming a symbol.
TEST(Select, CommonNamesAndLargeIndexes) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 6; ++i)
    files.emplace_back(fmt::format("m{}.py", i),
                       "def handle():\n    pass\n\nclass K:\n    def run(self):\n        pass\n");
  files.emplace_back("solo.py", "def lonely():\n    pass\n");
  Indexed small(tree_of(files));
  // Six bear `handle`: common, 25 for the top-level ones; lonely is named.
  auto s = small.select("call handle_it? no: handle and lonely");
  auto p = picked(s);
  // The single bearer of its name ranks above the six common ones, though the request mentions it
  // last.
  EXPECT_EQ(p.front(), "solo.py function lonely [named in the request]");
  EXPECT_EQ(
      std::count_if(p.begin(), p.end(),
                    [](auto& l) { return l.find("[a common name in the request]") != std::string::npos; }),
      6);
  // `run` is common and nested: nothing, not even with backticks.
  s = small.select("fix `run` now");
  EXPECT_TRUE(s.manifest.segments.empty()) << picked(s).size();

  std::string big;
  for (int i = 0; i < 3001; ++i) big += fmt::format("def f{}():\n    pass\n", i);
  big += "def lonely_big():\n    pass\n";
  Indexed large(tree_of({{"big.py", big}, {"solo.py", "def lonely():\n    pass\n"}}));
  // Fatal, because the checks below mean nothing on an index that isn't large.
  ASSERT_TRUE(sce::is_large(large.index));
  EXPECT_FALSE(sce::is_large(small.index));
  // The bare word only matches as a word here; written as a call, "lonely()", it counts as named
  // again.
  p = picked(large.select("lonely"));
  EXPECT_NE(std::find(p.begin(), p.end(), "solo.py function lonely [matches words of the request]"), p.end());
  for (const auto& l : p) EXPECT_EQ(l.find("[named in the request]"), std::string::npos) << l;
  p = picked(large.select("lonely()"));
  EXPECT_EQ(p.front(), "solo.py function lonely [named in the request]");
}

TEST(Select, NameParts) {
  Indexed ix(tree_of({{"x.ts", "export class XMLReader {}\nexport function xml_helper() {}\n"}}));
  // The class name splits into XML and Reader, and the comparison ignores case, so "reader" is
  // enough to find it.
  EXPECT_EQ(picked(ix.select("the reader breaks")),
            std::vector<std::string>{"x.ts class XMLReader [matches words of the request]"});
  // Parts of 3 bytes or fewer never match.
  EXPECT_TRUE(picked(ix.select("the xml breaks")).empty());
}

// Tests, data files and used names are found the same in code that is not
// all ASCII (read through a replacing copy) as in ASCII code.
TEST(Select, CodeWithAndWithoutNonAsciiText) {
  // The arrow in core.py and the accent in test_accents.py make those files non-ASCII, while
  // test_plain.py is pure ASCII. In `9price` the digit is skipped and the name still found, as
  // sce::words does with "9abcd".
  Indexed ix(tree_of({
      {"app/core.py",
       "def total(items):  # prix \xE2\x86\x92 rates.csv\n    return sum(9price(i) for i in items)\n\n\n"
       "def price(item):\n    return item.cost\n"},
      {"app/rates.csv", "a,b\n"},
      {"app/fees.csv", "a,b\n"},
      {"tests/test_plain.py",
       "def test_one():\n    assert total([]) == 0\n\n\ndef test_two():\n    assert fees.csv\n"},
      {"tests/test_accents.py",
       "# caf\xC3\xA9\ndef test_three():\n    assert total([1]) == 1\n\n\ndef test_four():\n    assert "
       "tota\n"},
  }));
  // test_two and test_four are missing because neither uses `total`; "tota" is no match. rates.csv
  // is picked because the text of `total` names it, whereas fees.csv is named only in a test that
  // was not picked.
  EXPECT_EQ(picked(ix.select("Make `total()` skip free items")),
            (std::vector<std::string>{
                "app/core.py function total [named in the request]",
                "tests/test_accents.py function test_three [a test of the code in question]",
                "tests/test_plain.py function test_one [a test of the code in question]",
                "app/rates.csv app/rates.csv [a data file the code names]",
                "app/core.py function price [used by the code in question]",
            }));
}

TEST(Select, NamedFilesThirdPartyAndMerges) {
  // big.txt is one byte over 8192 and is left out although the request names it; at about 2070
  // tokens it would still have fitted the budget. The other files cover a third-party folder, a
  // minified script and code without definitions.
  Indexed ix(tree_of({
      {"data/big.txt", std::string(8193, 'x')},
      {"data/small.txt", "hello\n"},
      {"vendor/lib.py", "def vend():\n    pass\n"},
      {"web/app.min.js", "function mini(){}\n"},
      {"only_imports.py", "import os\n"},
      {"touch.js", "function aaa(){}function bbb(){}\n"},
      {"nest.py", "class Outer:\n    def inner(self):\n        return 1\n"},
  }));
  auto s = ix.select(
      "see data/big.txt, data/small.txt, only_imports.py, vendor/lib.py and web/app.min.js: vend mini");
  EXPECT_EQ(picked(s),
            std::vector<std::string>{
                "data/small.txt data/small.txt [a data file the code names; a file the task names]"});
  // Third-party files are kept out of the selection but stay in the map with their symbols.
  EXPECT_NE(s.text.find("vendor/lib.py: vend"), std::string::npos);
  // Ranges that only touch stay apart.
  EXPECT_EQ(picked(ix.select("aaa() and bbb()")),
            (std::vector<std::string>{"touch.js function aaa [named in the request]",
                                      "touch.js function bbb [named in the request]"}));
  // A nested symbol inside a named file's class folds into it.
  s = ix.select("change inner() in nest.py");
  // The label keeps the outer symbol and marks the merge with a plus sign, and the reasons of both
  // candidates are joined.
  EXPECT_EQ(picked(s), std::vector<std::string>{"nest.py class Outer + \u2026 [in a file the task names; "
                                                "named in the request; used by the code in question]"});
}

TEST(Select, BudgetEdgesAndSignatures) {
  // Map "a.txt\nb.txt": 3 tokens; a.txt costs 2020; b.txt must cost 330 to reach 2353.
  for (auto [size, fits] : {std::pair{1240, true}, std::pair{1241, false}}) {
    // Costs are multiplied by 1.7 before they meet the budget. 1240 bytes cost 310 + 20 = 330, and
    // 3 + 2020 + 330 = 2353 becomes 4000.1, which still passes for 4000. 1241 bytes round up to
    // 311, and 2354 becomes 4001.8, which does not.
    Indexed ix(tree_of({{"a.txt", std::string(8000, 'a')}, {"b.txt", std::string(size, 'b')}}));
    const auto s = ix.select("read a.txt and b.txt", std::nullopt, 4000);
    EXPECT_EQ(s.manifest.segments.size(), fits ? 2u : 1u) << size;
    if (!fits) {
      // An omitted entry gives the path, the start line and the label, enough to look it up later.
      EXPECT_EQ(s.manifest.omitted, std::vector<std::string>{"b.txt:1 (b.txt)"});
    }
  }
  // Strong and too big as a whole: its signature only.
  std::string body = "def huge(a, b):\n";
  // The body comes to roughly 13,600 bytes, or 3400 tokens. Times 1.7 that is more than the 4000
  // allowed below, so the whole function cannot fit.
  for (int i = 0; i < 600; ++i) body += fmt::format("    x{} = a + b + {}\n", i, i);
  Indexed ix(tree_of({{"h.py", body}}));
  auto s = ix.select("huge()", std::nullopt, 4000);
  ASSERT_EQ(s.manifest.segments.size(), 1u);
  const auto& seg = s.manifest.segments[0];
  EXPECT_EQ(seg.detail_level, "signature");
  EXPECT_TRUE(seg.truncated);
  // The segment ends where the indexed signature ends, so none of the body is included.
  EXPECT_EQ(seg.end_byte, ix.index.file("h.py")->symbols.symbols[0].sig.end_byte);
  EXPECT_NE(s.text.find("function huge [signature] (named in the request)"), std::string::npos);
}

TEST(Select, WeakCandidatesTakeAQuarterAtMost) {
  std::string src;
  // Each function costs about 78 tokens. All 40 would take some 5300 of the 8000 after scaling, so
  // it is the limit on weak matches, and not the budget as a whole, that leaves some out.
  for (int i = 0; i < 40; ++i)
    src += fmt::format("def render_{}():\n    return '{}'\n\n", i, std::string(200, 'x'));
  Indexed ix(tree_of({{"views.py", src}}));
  const auto s = ix.select("rendering is slow; render faster", std::nullopt, 8000);
  std::uint64_t weak = 0;
  for (const auto& seg : s.manifest.segments) {
    EXPECT_EQ(seg.inclusion_reason, "matches words of the request");
    weak += seg.estimated_tokens;
  }
  EXPECT_GT(weak, 0u);
  // A quarter of 8000 is 2000, compared after the factor 1.7. The cast drops the fraction.
  EXPECT_LE(static_cast<std::uint64_t>(weak * 1.7), 2000u);
  EXPECT_FALSE(s.manifest.omitted.empty());
}

TEST(Select, OmittedListsAreCut) {
  std::string src;
  for (int i = 0; i < 450; ++i) src += fmt::format("def fn_{}():\n    pass\n", i);
  std::string request;
  for (int i = 0; i < 450; ++i) request += fmt::format("fn_{} ", i);
  Indexed ix(tree_of({{"m.py", src}}));
  // With a budget of 0 nothing fits, so all 450 named functions end up omitted.
  const auto s = ix.select(request, std::nullopt, 0);
  // The manifest keeps 400 entries and adds one line for the other 50.
  ASSERT_EQ(s.manifest.omitted.size(), 401u);
  EXPECT_EQ(s.manifest.omitted[0], "m.py:1 (function fn_0)");
  EXPECT_EQ(s.manifest.omitted[400], "\u2026 and 50 more");
  // The text lists only 40 and counts the rest from the full number, 450 - 40 = 410, not from the
  // shortened list of 401.
  EXPECT_TRUE(
      s.text.ends_with(", and 410 more lower-ranked matches (find them with search or read_symbol)\n"));
}

TEST(Words, ThirdParty) {
  // A word has at least three bytes, so "a" and "ab" are dropped. A leading digit is skipped, not
  // the whole word, and an underscore joins while '.' and '(' separate.
  EXPECT_EQ(sce::words("a ab abc 9abcd x_1 foo.bar(baz)"),
            (std::vector<std::string>{"abc", "abcd", "x_1", "foo", "bar", "baz"}));
  // A folder has to match by its whole name, at any depth and in any case: "vendors" and "distro"
  // are not third party, "Vendor" is. The ending .min.js is also matched without regard to case.
  for (auto [path, want] : std::vector<std::pair<std::string, bool>>{{"Vendor/x.py", true},
                                                                     {"a/vendor/x.py", true},
                                                                     {"a/vendors/x.py", false},
                                                                     {"x/node_modules/y.js", true},
                                                                     {"third_party/z.c", true},
                                                                     {"dist/a.js", true},
                                                                     {"a/dist/b.js", true},
                                                                     {"distro/a.js", false},
                                                                     {"a.MIN.JS", true}})
    EXPECT_EQ(sce::third_party(path), want) << path;
}

}  // namespace
}  // namespace select_test
