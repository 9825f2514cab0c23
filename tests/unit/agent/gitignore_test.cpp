// Ignore-file verdicts as tables checked against git itself, and the cost of
// patterns crafted to make a backtracking matcher take exponential time.
#include "tarn-engine/src/agent/turns/gitignore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace gitignore_test {
namespace {

using tarn_engine::agent::gitignore::wildmatch;
using tarn_engine::agent::tree::TaskTree;

// Single quotes keep the shell from acting on names such as "#hash", "!bang" and "trail " with its
// final space. The text itself must not contain a single quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One set of ignore files with the verdicts expected from it. The same expected value is held
// against git and against the engine, so a wrong entry in the table shows up as a mismatch with
// git.
struct Scene {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // the ".gitignore" files
  std::vector<std::pair<std::string, bool>> paths;         // each path and whether it is ignored
};

TEST(Gitignore, VerdictsAgreeWithGit) {
  // Without git its output would be empty and each path expected to be ignored would fail for the
  // wrong reason, so the test stops here instead.
  ASSERT_TRUE(tarn_test::shell_output("git --version").starts_with("git version"))
      << "these cases are checked against git";
  const std::vector<Scene> scenes = {
      {"a file under an excluded folder stays excluded",
       {{".gitignore", "build/\n!build/keep.txt\n"}, {"build/.gitignore", "!x.js\n"}},
       {{"build/keep.txt", true}, {"build/x.js", true}, {"build/a/b.txt", true}, {"keep.txt", false}}},
      {"a folder re-included, then its contents excluded again",
       {{".gitignore", "/*\n!/foo\n/foo/*\n!/foo/bar\n"}},
       {{"x", true}, {"foo/baz", true}, {"foo/bar/x", false}, {"foo/bar", false}, {"foo/baz/x", true}}},
      {"a folder rule negated whole",
       {{".gitignore", "logs/\n!logs/\n*.tmp\n"}},
       {{"logs/a.txt", false}, {"logs/a.tmp", true}}},
      {"anchoring by an inner slash",
       {{".gitignore", "*.log\n!important/*.log\ndoc/*.txt\n"}},
       {{"a.log", true},
        {"important/a.log", false},
        {"x/important/a.log", true},
        {"doc/a.txt", true},
        {"doc/sub/a.txt", false},
        {"x/doc/a.txt", false}}},
      {"double stars",
       {{".gitignore", "**/gen\na/**/b\nabc/**\nx**y\n"}},
       {{"gen", true},
        {"p/q/gen", true},
        {"a/b", true},
        {"a/x/y/b", true},
        {"abc/d/e", true},
        {"abc", false},
        {"xqqy", true},
        {"xq/qy", false}}},
      {"bracket expressions",
       {{".gitignore", "[[:digit:]]*.txt\n[!a-c]x\n[]]y\n[a-]z\n[[:bogus:]]w\n"}},
       {{"1a.txt", true},
        {"a1.txt", false},
        {"dx", true},
        {"bx", false},
        {"]y", true},
        {"-z", true},
        {"bz", false},
        {"bw", false}}},
      {"escapes and trailing spaces",
       {{".gitignore", "\\#hash\n\\!bang\ntrail\\ \nspaced   \n# comment\n"}},
       {{"#hash", true}, {"!bang", true}, {"trail ", true}, {"spaced", true}, {"# comment", false}}},
      {"a deeper file decides for its own folder",
       {{".gitignore", "*.gen\ntmp/\n"}, {"sub/.gitignore", "!keep.gen\n*.tmp\n/only-here\n"}},
       {{"keep.gen", true},
        {"sub/keep.gen", false},
        {"sub/other.gen", true},
        {"sub/a.tmp", true},
        {"sub/deep/a.tmp", true},
        {"a.tmp", false},
        {"sub/only-here", true},
        {"sub/deep/only-here", false},
        {"tmp", false},
        {"sub/tmp/x", true}}},
      {"a deeper file may re-include a folder its parent excludes",
       {{".gitignore", "sub/cache/\n"}, {"sub/.gitignore", "!cache/\n"}},
       {{"sub/cache/x", false}, {"other/cache/x", false}}},
      {"a crafted pattern, on names short enough for git",
       {{".gitignore", "*a*a*a*a*a*a*a*a*a*a*b\n"}},
       {{"aaaaaaaaaaaaaaaaab", true}, {"aaaaaaaaaaaaaaaac", false}, {"aaaaaaaaaaa/b", false}}},
  };
  for (const auto& scene : scenes) {
    // Only the ignore files go into the tree. The paths asked about are in neither the tree nor
    // the repository, so verdicts rest on the names alone.
    std::vector<tarn_engine::sandbox::docker::FileEntry> entries;
    for (const auto& [path, text] : scene.files) entries.push_back({path, text, 0644});
    const TaskTree tree = TaskTree::from_entries(std::move(entries));
    // One matcher answers for all paths of the scene, while tree.ignored is asked afresh for each.
    // State carried wrongly from one path to the next would make the two differ.
    const auto matcher = tree.ignore_matcher();

    // A new repository for each scene, so no rule from an earlier scene can reach this one.
    tarn_test::TempDir repo("gitignore-scene");
    tarn_test::shell_output("git init -q " + quoted(repo.path().string()));
    for (const auto& [path, text] : scene.files) tarn_test::write_file(repo / path, text);
    // With --no-index git judges by the rules alone and ignores what is tracked. The "--" is
    // needed because the table has a path named "-z", which would otherwise be read as an option.
    std::string command = "git -C " + quoted(repo.path().string()) + " check-ignore --no-index --";
    for (const auto& [path, want] : scene.paths) command += " " + quoted(path);
    std::set<std::string> by_git;
    const std::string out = tarn_test::shell_output(command);
    // Git prints only the ignored paths, one to a line. For "x\nfoo/baz\n" the loop stores "x",
    // moves to offset 2, stores "foo/baz" and stops at offset 10. A last line without a newline is
    // taken whole.
    for (std::size_t at = 0; at < out.size();) {
      const auto nl = out.find('\n', at);
      by_git.insert(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    for (const auto& [path, want] : scene.paths) {
      EXPECT_EQ(by_git.contains(path), want) << scene.name << ": git on " << path;
      EXPECT_EQ(tree.ignored(path), want) << scene.name << ": " << path;
      EXPECT_EQ(matcher.ignored(path), want) << scene.name << ": " << path << " (one matcher)";
    }
  }
}

TEST(Gitignore, CraftedPatternsTakeBoundedTime) {
  // Even forty letters are enough to expose backtracking: ten starred letters can be placed among
  // forty in about 850 million ways, and a text without the final "b" makes a naive matcher try
  // them all.
  const std::string long_a(40, 'a');
  const std::string longer_a(4000, 'a');
  struct Case {
    std::string glob, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*a*a*a*a*a*a*a*a*a*a*b", long_a, false},
      {"*a*a*a*a*a*a*a*a*a*a*b", long_a + "b", true},
      {"*a*a*a*a*a*a*a*a*a*a*b", longer_a, false},
      {"*?*?*?*?*?*?*?*?*?*?b", longer_a, false},
      {"**/*a*a*a*a*a*a*a*a*a*a*b", "x/y/z/" + longer_a, false},
      {"**/**/**/**/**/**/**/**/**/**/c", std::string(2000, '/') + "d", false},
      {"*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*b", longer_a, false},
  };
  // Started before the first match and read after the last, so the one-second limit covers the
  // direct calls and the matcher together. A steady clock is not moved by changes to the system
  // time.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.glob, c.text), c.want) << c.glob;
  // Through a tree too: one ".gitignore" written by a command, many names.
  std::vector<tarn_engine::sandbox::docker::FileEntry> entries = {
      {".gitignore", "*a*a*a*a*a*a*a*a*a*a*b\n", 0644}};
  const TaskTree tree = TaskTree::from_entries(std::move(entries));
  const auto matcher = tree.ignore_matcher();
  // A hundred different names, 40 to 139 letters long. None ends in "b", so each is a full failed
  // match.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(matcher.ignored("src/" + std::string(40 + i, 'a')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace gitignore_test
