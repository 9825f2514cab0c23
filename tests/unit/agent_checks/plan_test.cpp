// Planning the check that proves a change, and the questions asked about
// test files, over small in-memory trees.
#include "tarn-engine/src/agent/verify/plan.hpp"

#include <gtest/gtest.h>

namespace plan_test {
namespace {

namespace api = tarn_domain::api;
using namespace tarn_engine::agent;
using verify::CheckPlan;
using verify::Planned;

// Gives all files mode 0644, so trees built here differ only in paths and contents.
tree::TaskTree tree_of(std::initializer_list<std::pair<std::string, std::string>> files) {
  tree::TaskTree t;
  for (const auto& [path, bytes] : files) t.put(path, bytes, 0644);
  return t;
}

// Planned holds either a check to run or the reason why there is none. Returning Planned lets a
// row compare the kind of answer along with its text.
Planned plan(std::string command, std::string label) {
  return CheckPlan{std::move(command), std::move(label)};
}
Planned reason(std::string text) { return text; }

// Each row gives the whole answer expected for one tree: the command that is run and the label
// shown for it, or the reason for having no check.
TEST(CheckPlanning, WholeSuiteByToolchain) {
  // Used by two rows that differ in registry access. Without it the dependencies stop the plan;
  // with it the same manifest leads to an install, a type check and the tests.
  const std::string deps_pkg =
      R"({"scripts":{"test":"node --test"},"devDependencies":{"typescript":"5.4.0"}})";
  struct Case {
    const char* name;
    api::Toolchain toolchain;
    tree::TaskTree tree;
    // Whether packages may be fetched. The toolchains treat false differently: rust and node give
    // a reason once there are dependencies, while python leaves out the install and runs the tests
    // anyway, even with a requirements.txt.
    bool packages;
    Planned expected;
  };
  // Paths go into a shell command in single quotes. A quote inside a path closes the string, adds
  // an escaped quote and opens it again, so it's/test_b.py becomes 'it'\''s/test_b.py'. The npm
  // placeholder is matched exactly: one trailing space makes it a script like any other, and a
  // script of blanks counts as none. With a lock file the install is npm ci, without one npm
  // install --no-package-lock. A script that already names tsc gets no second type check.
  const std::vector<Case> cases = {
      {"shell with test.sh", api::Toolchain::shell, tree_of({{"test.sh", "exit 0"}}), false,
       plan("sh test.sh", "sh test.sh")},
      {"shell without", api::Toolchain::shell, tree_of({{"run.sh", ""}}), false, reason("no test.sh")},
      {"rust, no manifest", api::Toolchain::rust, tree_of({{"src/lib.rs", ""}}), true,
       reason("no Cargo.toml")},
      {"rust, package only, no registry", api::Toolchain::rust,
       tree_of({{"Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n"}}), false,
       plan("CARGO_HOME=/tmp/cargo cargo test --offline", "cargo test --offline")},
      {"rust, a dev-dependency, no registry", api::Toolchain::rust,
       tree_of({{"Cargo.toml", "[package]\nname = \"a\"\n\n[dev-dependencies]\nproptest = \"1\"\n"}}), false,
       reason("the crate has dependencies; the sandbox has no network to fetch them")},
      {"rust, a dependency, registry", api::Toolchain::rust,
       tree_of({{"Cargo.toml", "[dependencies]\nserde = \"1\"\r\n"}}), true,
       plan("CARGO_HOME=/tmp/cargo cargo test", "cargo test (dependencies from crates.io)")},
      {"rust, a comment and an empty section are no dependency", api::Toolchain::rust,
       tree_of({{"Cargo.toml",
                 "[dependencies]\n# serde = \"1\"\n[build-dependencies]\n[package]\nname = \"a\"\n"}}),
       false, plan("CARGO_HOME=/tmp/cargo cargo test --offline", "cargo test --offline")},
      {"rust, a target section and a dotted one count", api::Toolchain::rust,
       tree_of({{"Cargo.toml", "[target.'cfg(unix)'.dependencies]\nlibc = \"0.2\"\n"}}), false,
       reason("the crate has dependencies; the sandbox has no network to fetch them")},
      {"rust, dependencies.crate", api::Toolchain::rust,
       tree_of({{"Cargo.toml", "[dependencies.serde]\nversion = \"1\"\n"}}), false,
       reason("the crate has dependencies; the sandbox has no network to fetch them")},
      {"python, no tests", api::Toolchain::python, tree_of({{"app.py", ""}, {"testing.py", ""}}), false,
       reason("no test_*.py or *_test.py files")},
      {"python, one test", api::Toolchain::python, tree_of({{"app.py", ""}, {"tests/test_app.py", ""}}),
       false,
       plan("PYTHONDONTWRITEBYTECODE=1 python -m unittest -v 'tests/test_app.py'",
            "python -m unittest (1 file)")},
      {"python, two tests, a quote in a path", api::Toolchain::python,
       tree_of({{"a_test.py", ""}, {"it's/test_b.py", ""}}), false,
       plan("PYTHONDONTWRITEBYTECODE=1 python -m unittest -v 'a_test.py' 'it'\\''s/test_b.py'",
            "python -m unittest (2 files)")},
      {"python, requirements and the registry keep the plural", api::Toolchain::python,
       tree_of({{"requirements.txt", "requests\n"}, {"test_a.py", ""}}), true,
       plan("python -m venv .venv && .venv/bin/pip install -q --disable-pip-version-check -r "
            "requirements.txt && "
            "PYTHONDONTWRITEBYTECODE=1 .venv/bin/python -m unittest -v 'test_a.py'",
            "pip install -r requirements.txt, then python -m unittest (1 files)")},
      {"python, requirements without the registry", api::Toolchain::python,
       tree_of({{"requirements.txt", "requests\n"}, {"test_a.py", ""}}), false,
       plan("PYTHONDONTWRITEBYTECODE=1 python -m unittest -v 'test_a.py'", "python -m unittest (1 file)")},
      {"node, bad JSON", api::Toolchain::node, tree_of({{"package.json", "{"}}), false,
       reason("package.json is not valid JSON")},
      {"node, npm's placeholder", api::Toolchain::node,
       tree_of({{"package.json", R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1"}})"}}),
       false, reason("package.json has no test script")},
      {"node, placeholder with a trailing space is a script", api::Toolchain::node,
       tree_of({{"package.json", R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1 "}})"}}),
       false, plan("npm test", "npm test (echo \"Error: no test specified\" && exit 1 )")},
      {"node, blank script", api::Toolchain::node,
       tree_of({{"package.json", R"({"scripts":{"test":"  "}})"}}), false,
       reason("package.json has no test script")},
      {"node, optional dependencies only", api::Toolchain::node,
       tree_of({{"package.json", R"({"scripts":{"test":"node --test"},"optionalDependencies":{"x":"1"}})"}}),
       false, plan("npm test", "npm test (node --test)")},
      {"node, dependencies without the registry", api::Toolchain::node, tree_of({{"package.json", deps_pkg}}),
       false, reason("the project has npm dependencies; package registry access is disabled for this run")},
      {"node, lock, tsconfig and typescript add the type check", api::Toolchain::node,
       tree_of({{"package.json", deps_pkg}, {"package-lock.json", "{}"}, {"tsconfig.json", "{}"}}), true,
       plan("export CI=1; npm ci --no-audit --no-fund --loglevel=error && npx --no-install tsc --noEmit && "
            "npm test",
            "npm ci, then tsc --noEmit, npm test (node --test)")},
      {"node, a script naming tsc has no extra type check", api::Toolchain::node,
       tree_of({{"package.json",
                 R"({"scripts":{"test":"tsc && node --test"},"dependencies":{"typescript":"5"}})"},
                {"tsconfig.json", "{}"}}),
       true,
       plan("export CI=1; npm install --no-package-lock --no-audit --no-fund --loglevel=error && npm test",
            "npm install --no-package-lock, then npm test (tsc && node --test)")},
      {"node, no manifest, a plain test in a test folder", api::Toolchain::node,
       tree_of({{"test/app.js", ""}}), false, plan("node --test", "node --test")},
      {"node, no manifest, only under node_modules", api::Toolchain::node,
       tree_of({{"node_modules/x/test.js", ""}, {"app.js", ""}}), false, reason("no package.json")},
      {"node, no manifest, a named test", api::Toolchain::node, tree_of({{"src/math-test.mjs", ""}}), false,
       plan("node --test", "node --test")},
  };
  // Compares command and label together, so the labels' wording is fixed too, including "(1
  // files)" after an install and "(1 file)" without one.
  for (const auto& c : cases)
    EXPECT_EQ(verify::plan_with(c.toolchain, c.tree, c.packages), c.expected) << c.name;
}

// targeted picks the tests related to the changed files, by the file's stem in the test's text or
// because the test itself changed. nullopt means there is no useful subset.
TEST(CheckPlanning, TargetedRunsOnlyTheRelatedSubset) {
  // tests/test_util.py holds the word util; tests/test_other.py holds only "utility", which
  // contains the stem but is another word.
  const tree::TaskTree py = tree_of({{"app/util.py", "def f(): pass\n"},
                                     {"app/x.py", ""},
                                     {"tests/test_util.py", "from app import util\n"},
                                     {"tests/test_other.py", "import utility\n"},
                                     {"tests/test_ünï.py", "# ünï\n"}});
  // The stem of app/util.py is util. One of the three tests has it as a whole word, so one path
  // reaches the command and the label counts 1.
  EXPECT_EQ(verify::targeted(api::Toolchain::python, py, {"app/util.py"}),
            (CheckPlan{"PYTHONDONTWRITEBYTECODE=1 python -m unittest -v 'tests/test_util.py'",
                       "targeted: 1 related test file(s)"}));
  // A one-character stem relates only a test that is itself changed.
  EXPECT_EQ(verify::targeted(api::Toolchain::python, py, {"app/x.py"}), std::nullopt);
  // app/x.py still relates nothing. The only test chosen is the one in the list of changed files,
  // although its text names neither module.
  EXPECT_EQ(verify::targeted(api::Toolchain::python, py, {"app/x.py", "tests/test_other.py"}),
            (CheckPlan{"PYTHONDONTWRITEBYTECODE=1 python -m unittest -v 'tests/test_other.py'",
                       "targeted: 1 related test file(s)"}));
  // Word boundaries follow Unicode: "ünï" is a word of its own.
  const tree::TaskTree uni =
      tree_of({{"ünï.py", ""}, {"test_a.py", "x = ünï\n"}, {"test_b.py", "x = ünïx\n"}});
  // In test_b.py the letter x follows directly, so "ünïx" is a different word and that test is
  // left out. One of two tests remains, which is still a real subset.
  EXPECT_EQ(verify::targeted(api::Toolchain::python, uni, {"ünï.py"}),
            (CheckPlan{"PYTHONDONTWRITEBYTECODE=1 python -m unittest -v 'test_a.py'",
                       "targeted: 1 related test file(s)"}));
  // Every test related: nothing to gain over the whole suite.
  const tree::TaskTree all = tree_of({{"util.py", ""}, {"test_a.py", "util"}, {"test_b.py", "util()"}});
  // Both tests name util, so the subset would be the whole suite.
  EXPECT_EQ(verify::targeted(api::Toolchain::python, all, {"util.py"}), std::nullopt);
  // node: only with the bare node runner as the script.
  const tree::TaskTree node = tree_of({{"package.json", R"({"scripts":{"test":" node --test "}})"},
                                       {"src/cart.js", ""},
                                       {"test/cart.test.js", "require('../src/cart')"},
                                       {"test/other.test.mjs", ""}});
  // The blanks around the script " node --test " do not matter. The word cart in the require path
  // relates the test, and the chosen file is given to node directly instead of through npm test.
  EXPECT_EQ(verify::targeted(api::Toolchain::node, node, {"src/cart.js"}),
            (CheckPlan{"node --test 'test/cart.test.js'", "targeted: 1 related test file(s)"}));
  // Same files and same change as before; only the script differs. A path can't simply be handed
  // to another runner, so no subset is offered.
  tree::TaskTree npm = node;
  npm.put("package.json", R"({"scripts":{"test":"jest"}})", 0644);
  EXPECT_EQ(verify::targeted(api::Toolchain::node, npm, {"src/cart.js"}), std::nullopt);
  // This tree and change gave a subset for python, so the toolchain alone makes the difference.
  EXPECT_EQ(verify::targeted(api::Toolchain::rust, py, {"app/util.py"}), std::nullopt);
}

// Each edit below either touches something other code may rely on, and must give a reason, or
// touches something private, new or in a test, and must not.
TEST(CheckPlanning, BroadReasonsFromRealSource) {
  // Files pair a public definition with a private one: pub or not in Rust, a leading underscore in
  // Python, export or not in TypeScript. This lets one edit test both sides.
  const tree::TaskTree base = tree_of({
      {"Cargo.lock", "a"},
      {"src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\npub struct Cart;\nfn helper() {}\n"},
      {"src/gone.rs", "pub fn one() {}\npub fn two() {}\nfn hidden() {}\n"},
      {"app/core.py", "def total(items):\n    return sum(items)\n\ndef _private():\n    pass\n"},
      {"web/cart.ts", "export function price(n: number): number { return n; }\nfunction inner() {}\n"},
      {"tests/test_core.py", "def test_total():\n    pass\n"},
  });
  tree::TaskTree now = base;
  now.put("Cargo.lock", "b", 0644);
  // add changes its parameter and return types and is reported. helper changes as well but is not
  // pub, and Cart stays the same, so neither may appear.
  now.put("src/lib.rs",
          "pub fn add(a: i64, b: i64) -> i64 { a + b }\npub struct Cart;\nfn helper(x: u8) {}\n", 0644);
  // A deleted file counts as the removal of each public definition in it: one and two are listed,
  // hidden is not.
  now.remove("src/gone.rs");
  // total gains a parameter. Its default value does not excuse it: any difference in a public
  // signature is reported. The change to _private is not.
  now.put("app/core.py",
          "def total(items, start=0):\n    return sum(items, start)\n\ndef _private(x):\n    pass\n", 0644);
  // price disappears while the file stays, which is reported like a removal by deletion. inner was
  // not exported, so its new parameter is ignored.
  now.put("web/cart.ts", "function inner(a: string) {}\n", 0644);
  // A changed signature inside a test file gives no reason.
  now.put("tests/test_core.py", "def test_total(x):\n    pass\n", 0644);
  // A new public function gives no reason either, because nothing in the base can depend on it.
  now.put("src/new.rs", "pub fn fresh() {}\n", 0644);
  // Reasons follow path order, where the capital C of Cargo.lock sorts before the lower-case
  // folders, and within src/gone.rs the order of the definitions. The vector comparison also fails
  // on any extra reason.
  EXPECT_EQ(verify::broad_reasons(base, now), (std::vector<std::string>{
                                                  "project file changed: Cargo.lock",
                                                  "public signature changed: total (app/core.py)",
                                                  "public definition removed: one (src/gone.rs)",
                                                  "public definition removed: two (src/gone.rs)",
                                                  "public signature changed: add (src/lib.rs)",
                                                  "public definition removed: price (web/cart.ts)",
                                              }));
}

// Covers the two name tests, the list of tests a change touched, and the check for a plain web
// project.
TEST(CheckPlanning, TestFiles) {
  struct Case {
    const char* path;
    bool test, python;
  };
  // is_test_file ignores case and is_python_test does not, so "Test_A.py" is a test but not a
  // Python one. A folder must match as a whole name: "tests" counts, "testing" does not.
  // "contest.py" fails because no separator stands before "test". An empty rest is allowed, as in
  // "test_.py" and "_test.py".
  const std::vector<Case> cases = {
      {"Tests/Unit.rs", true, false},     {"src/__tests__/a.ts", true, false},
      {"a.spec.ts", true, false},         {"pkg/x_test.py", true, true},
      {"src/testing/a.rs", false, false}, {"contest.py", false, false},
      {"test/app.js", true, false},       {"lib/tests/a.c", true, false},
      {"Test_A.py", true, false},         {"test_.py", true, true},
      {"_test.py", true, true},           {"src/cart.test.js", true, false},
      {"test_a.pyc", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify::is_test_file(c.path), c.test) << c.path;
    EXPECT_EQ(verify::is_python_test(c.path), c.python) << c.path;
  }
  const tree::TaskTree base = tree_of(
      {{"tests/test_a.py", "1"}, {"tests/test_b.py", "1"}, {"tests/test_c.py", "1"}, {"app.py", "1"}});
  // One test is edited, one removed, one left alone and one added, next to an edit outside the
  // tests.
  tree::TaskTree now = base;
  now.put("tests/test_a.py", "2", 0644);
  now.remove("tests/test_c.py");
  now.put("app.py", "2", 0644);
  now.put("tests/test_new.py", "1", 0644);
  // Only tests that the base had can be listed, so test_new.py is absent. An edit and a removal
  // both count; the untouched test_b.py and app.py, which is no test, do not.
  EXPECT_EQ(verify::original_tests(base, now),
            (std::vector<std::string>{"tests/test_a.py", "tests/test_c.py"}));

  // One .py file is enough to say no, even beside an HTML page.
  EXPECT_FALSE(verify::is_plain_web({"index.html", "main.py"}));
  // Having no other language is not enough; some web file must be there, so a README alone and the
  // empty list below both give false.
  EXPECT_FALSE(verify::is_plain_web({"README.md"}));
  EXPECT_TRUE(verify::is_plain_web({"app.jsx"}));
  // These are whole file names without a dot, not extensions, so "js" does not count as a script.
  EXPECT_FALSE(verify::is_plain_web({"js", "py"}));
  EXPECT_FALSE(verify::is_plain_web({}));
}

}  // namespace
}  // namespace plan_test
