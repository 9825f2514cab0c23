// The task symbol index: which paths are source, and incremental updates.
#include "tarn-engine/src/agent/context/task_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/run.hpp"
#include "tests/unit/sce/sce_support.hpp"

namespace task_index_test {
namespace {

using namespace tarn_engine::agent;
using sce::TaskIndex;
using sce_test::tree_of;

std::vector<std::string> left_out(const tree::TaskTree& t) {
  const auto src = sce::source_paths(t);
  std::vector<std::string> out;
  for (const auto& [p, f] : t.files())
    if (!src.contains(p)) out.push_back(p);
  return out;
}

TEST(SourcePaths, BuildOutputFoldersNamedByTheProjectAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> out;
  };
  // The folders are ones the file policy keeps (dist, build and out it leaves out anyway).
  std::vector<Case> cases = {
      {"root package.json --outDir www",
       {{"package.json", R"({"scripts":{"build":"vite build --outDir www"}})"},
        {"www/a.js", ""},
        {"web/www/b.js", ""},
        {"src/c.js", ""}},
       {"www/a.js"}},
      {"web/package.json leaves out web/www only",
       {{"web/package.json", R"({"scripts":{"build":"vite build --outDir www"}})"},
        {"www/a.js", ""},
        {"web/www/b.js", ""}},
       {"web/www/b.js"}},
      {"--outDir=./gen",
       {{"package.json", R"({"scripts":{"build":"tsc --outDir=./gen"}})"},
        {"gen/x.js", ""},
        {"generated/y.js", ""}},
       {"gen/x.js"}},
      {"vite.config.ts outDir: 'site'",
       {{"vite.config.ts", "export default { build: { outDir: 'site' } }"},
        {"site/x.js", ""},
        {"src/y.ts", ""}},
       {"site/x.js"}},
      {"trailing slash fails the path check",
       {{"package.json", R"({"scripts":{"b":"x --outDir www/"}})"}, {"www/a.js", ""}},
       {}},
      {"dot-dot fails", {{"package.json", R"({"scripts":{"b":"x --outDir ../www"}})"}, {"www/a.js", ""}}, {}},
      {"leading slash fails",
       {{"package.json", R"({"scripts":{"b":"x --outDir /www"}})"}, {"www/a.js", ""}},
       {}},
      {"not JSON", {{"package.json", "{scripts: --outDir www"}, {"www/a.js", ""}}, {}},
      {"no scripts member", {{"package.json", R"({"build":"--outDir www"})"}, {"www/a.js", ""}}, {}},
      {"outDir outside scripts counts for nothing",
       {{"package.json", R"({"config":{"outDir":"www"},"scripts":{}})"}, {"www/a.js", ""}},
       {}},
      {"a short vite.config name is no config", {{"vite.config", "outDir: 'site'"}, {"site/x.js", ""}}, {}},
  };
  for (auto& c : cases) {
    auto t = tree_of(c.files);
    EXPECT_EQ(left_out(t), c.out) << c.name;
  }
}

// package.json and vite.config.ts as create-vite's templates ship them name
// no output folder; the react template's config given a build.outDir leaves
// that folder out.
TEST(SourcePaths, RealViteTemplates) {
  for (const char* tpl : {"vite-react-ts", "vite-vanilla"}) {
    auto t = sce_test::tree_from_dir(sce_test::FIXTURES / "templates" / tpl);
    ASSERT_FALSE(t.empty()) << tpl;
    t.put("www/assets/index.js", "x", 0644);
    EXPECT_EQ(left_out(t), std::vector<std::string>{}) << tpl;
  }
  auto t = sce_test::tree_from_dir(sce_test::FIXTURES / "templates" / "vite-react-ts");
  std::string config = *t.get("vite.config.ts");
  const auto at = config.find("plugins: [react()],");
  ASSERT_NE(at, std::string::npos);
  config.insert(at, "build: { outDir: \"www\" },\n  ");
  t.put("vite.config.ts", config, 0644);
  t.put("www/assets/index.js", "x", 0644);
  t.put("src/www/keep.ts", "x", 0644);
  EXPECT_EQ(left_out(t), std::vector<std::string>{"www/assets/index.js"});
}

TEST(TaskIndex, UpdatesOnlyWhatChanged) {
  auto t = tree_of({{"a.py", "def one():\n    return 1\n"},
                    {"b.py", "def two():\n    return 2\n"},
                    {"README.md", "# hi\n"},
                    {"node_modules/m/index.js", "function hidden() {}\n"},
                    {"big.rs", std::string(2 * 1024 * 1024, ' ')}});
  TaskIndex index;
  EXPECT_EQ(index.version(), 0u);
  EXPECT_TRUE(index.update_now(t));
  EXPECT_EQ(index.version(), 1u);
  std::vector<std::string> paths;
  for (const auto& [p, f] : index.files()) paths.push_back(p);
  // Markdown has no language; the policy keeps node_modules out; the large
  // file is indexed with no symbols.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.py", "b.py", "big.rs"}));
  EXPECT_TRUE(index.file("big.rs")->symbols.symbols.empty());
  ASSERT_EQ(index.file("a.py")->symbols.symbols.size(), 1u);

  EXPECT_FALSE(index.update_now(t));
  EXPECT_EQ(index.version(), 1u);

  const auto b_before = index.file("b.py")->symbols.symbols;
  t.put("a.py", "def one():\n    return 1\n\ndef uno():\n    return 1\n", 0644);
  EXPECT_TRUE(index.update_now(t));
  EXPECT_EQ(index.version(), 2u);
  ASSERT_EQ(index.file("a.py")->symbols.symbols.size(), 2u);
  EXPECT_EQ(index.file("a.py")->symbols.symbols[1].name, "uno");
  EXPECT_EQ(index.file("b.py")->symbols.symbols, b_before);

  t.remove("b.py");
  EXPECT_TRUE(index.update_now(t));
  EXPECT_EQ(index.version(), 3u);
  EXPECT_EQ(index.file("b.py"), nullptr);

  // A path the file policy excludes stays out even when the tree holds it.
  t.put("node_modules/m/index.js", "function hidden() {}\n", 0644);
  t.put(".env", "X=1\n", 0644);
  EXPECT_FALSE(sce::source_paths(t).contains("node_modules/m/index.js"));
  EXPECT_FALSE(index.update_now(t));
  EXPECT_EQ(index.file("node_modules/m/index.js"), nullptr);
}

// A large tree's files are extracted on several threads: each file keeps the
// symbols of its own contents, as one extraction of that file alone gives them.
TEST(TaskIndex, ManyFilesExtractedTogetherKeepTheirOwnSymbols) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 400; ++i) {
    std::string body;
    for (int f = 0; f <= i % 5; ++f)
      body += "def f" + std::to_string(i) + "_" + std::to_string(f) + "():\n    pass\n";
    if (i % 3 == 0)
      files.emplace_back("js/m" + std::to_string(i) + ".js", "function g" + std::to_string(i) + "() {}\n");
    else
      files.emplace_back("py/m" + std::to_string(i) + ".py", std::move(body));
  }
  const auto t = tree_of(files);
  TaskIndex index;
  ASSERT_TRUE(index.update_now(t));
  ASSERT_EQ(index.files().size(), files.size());
  for (const auto& [path, contents] : files) {
    const auto* got = index.file(path);
    ASSERT_NE(got, nullptr) << path;
    const auto lang = tarn_engine::index::cst::Lang::from_path(path);
    ASSERT_TRUE(lang.has_value());
    const auto alone =
        tarn_engine::index::cst::extract(*lang, std::string_view(contents), sce::EXTRACT_BUDGET);
    EXPECT_EQ(got->symbols.symbols, alone.symbols) << path;
    EXPECT_EQ(got->symbols.state, alone.state) << path;
    EXPECT_EQ(got->digest, tarn_engine::util::digest_hex(contents)) << path;
  }
}

// A new index over contents an earlier index already extracted (a new run on
// the same project) takes them without parsing, yet holds exactly what an
// extraction gives: per language, since the same bytes under another
// extension are another file, and counted as a change of the new index.
TEST(TaskIndex, ANewIndexOverContentsSeenBeforeHoldsWhatExtractionGives) {
  const std::string both = "function g() {}\nclass K:\n    def m(self):\n        pass\n";
  const std::string js = "export function seen() { return 1; }\n";
  TaskIndex first;
  ASSERT_TRUE(first.update_now(tree_of({{"a.js", js}, {"both.py", both}, {"other.ts", js}})));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.js", js}, {"moved/b.js", js}, {"both.js", both}, {"both.py", both}, {"other.ts", js}};
  TaskIndex second;
  EXPECT_TRUE(second.update_now(tree_of(files)));
  EXPECT_EQ(second.version(), 1u);
  ASSERT_EQ(second.files().size(), files.size());
  for (const auto& [path, contents] : files) {
    const auto* got = second.file(path);
    ASSERT_NE(got, nullptr) << path;
    const auto alone = tarn_engine::index::cst::extract(*tarn_engine::index::cst::Lang::from_path(path),
                                                        std::string_view(contents), sce::EXTRACT_BUDGET);
    EXPECT_EQ(got->symbols.symbols, alone.symbols) << path;
    EXPECT_EQ(got->symbols.lang, alone.lang) << path;
    EXPECT_EQ(got->symbols.state, alone.state) << path;
    EXPECT_EQ(got->digest, tarn_engine::util::digest_hex(contents)) << path;
  }
  EXPECT_NE(second.file("both.js")->symbols.symbols, second.file("both.py")->symbols.symbols);
  EXPECT_FALSE(second.update_now(tree_of(files)));
}

TEST(TaskIndex, RunsBuildItOnFirstUseOnTheBlockingPool) {
  boost::asio::io_context io;
  Work work;
  work.tree = tree_of({{"src/app.py", "def main():\n    pass\n"}});
  EXPECT_TRUE(tarn_test::run_to_end(io, Runs::task_index(work)));
  ASSERT_TRUE(work.index.has_value());
  EXPECT_EQ(work.index->version(), 1u);
  EXPECT_FALSE(tarn_test::run_to_end(io, Runs::task_index(work)));
  work.tree.put("src/app.py", "def main():\n    return 2\n", 0644);
  EXPECT_TRUE(tarn_test::run_to_end(io, Runs::task_index(work)));
  EXPECT_EQ(work.index->version(), 2u);
}

// Hashed on several threads or one, each digest is its own file's, in path
// order, and the tree's digest made from them is the one made from the bytes.
TEST(ContentDigests, EachFilesOwnInPathOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 500; ++i)
    many.emplace_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".py",
                      i % 50 == 0 ? std::string() : std::string(10'000 + i, static_cast<char>('a' + i % 26)));
  const std::vector<Case> cases = {
      {"empty tree", {}},
      {"a few files", {{"b.py", "x = 1\n"}, {"a.py", ""}, {"c/d.js", "let y;\n"}}},
      {"over 4 MiB in many files", many},
  };
  for (const auto& c : cases) {
    auto t = tree_of(c.files);
    boost::asio::io_context io;
    const auto made = tarn_test::run_to_end(io, sce::content_digests(t));
    ASSERT_TRUE(made) << c.name;
    const auto& digests = *made;
    ASSERT_EQ(digests.size(), t.size()) << c.name;
    std::size_t i = 0;
    for (const auto& [path, file] : t.files())
      EXPECT_EQ(digests[i++], tarn_engine::util::digest_hex(file.contents)) << c.name << " " << path;
    EXPECT_EQ(t.digest(digests), tree_of(c.files).digest()) << c.name;
  }
}

}  // namespace
}  // namespace task_index_test
