// Telling a sandbox that lacks a Python package apart from a change that
// broke or added an import.
#include "tarn-engine/src/agent/verify/environment.hpp"

#include <gtest/gtest.h>

namespace environment_test {
namespace {

using namespace tarn_engine::agent;
using Names = std::set<std::string, std::less<>>;
using List = std::optional<std::vector<std::string>>;

// The name is what stands between the quotes, whatever comes before it on the line. A dotted name
// is kept whole here, and the set folds the repeated yaml into one.
TEST(MissingEnvironment, ModuleNames) {
  EXPECT_EQ(missing_modules("E ModuleNotFoundError: No module named 'yaml'\r\n"
                            "ModuleNotFoundError: No module named 'attr.s'\n"
                            "again: No module named 'yaml'\n"),
            (Names{"attr.s", "yaml"}));
  // Shows that a name must close on its own line. A search running past the line break would take
  // the next line into the name; instead the first line gives nothing and the second gives an
  // empty name, which is kept.
  EXPECT_EQ(missing_modules("No module named 'unclosed\nNo module named ''\n"), (Names{""}));
  EXPECT_EQ(missing_modules("all good"), Names{});
}

// A list means the sandbox lacks the package; nullopt means the output gives no ground to blame
// the sandbox.
TEST(MissingEnvironment, WhoseFault) {
  // The project itself provides app and tools, and already imports requests. yaml is neither
  // provided nor imported, so a row can add that import as its change.
  tree::TaskTree base;
  base.put("app/__init__.py", "", 0644);
  base.put("app/main.py", "import os\nfrom requests import get\n", 0644);
  base.put("tools.py", "", 0644);
  const std::string yaml = "ModuleNotFoundError: No module named 'yaml'\n";
  struct Case {
    const char* name;
    std::string output;
    std::function<void(tree::TaskTree&)> change;
    // Modules that were already missing before the change. With "app" in here the module is listed
    // although the project has such a folder.
    Names base_missing;
    List expected;
  };
  const std::vector<Case> cases = {
      {"a package the project neither has nor newly imports", yaml, [](auto&) {}, {}, List({"yaml"})},
      {"no missing module named", "Traceback\nNameError", [](auto&) {}, {}, std::nullopt},
      {"a project folder", "No module named 'app'\n", [](auto&) {}, {}, std::nullopt},
      {"a project folder missing already at the baseline",
       "No module named 'app'\n",
       [](auto&) {},
       {"app"},
       List({"app"})},
      {"a dotted name goes by its first part",
       "No module named 'app.extra'\n",
       [](auto&) {},
       {},
       std::nullopt},
      {"a .py file anywhere", "No module named 'tools'\n", [](auto&) {}, {}, std::nullopt},
      {"the change added an indented import",
       yaml,
       [](tree::TaskTree& t) {
         // put replaces the whole file, so the two old imports are repeated and yaml is the only
         // new one. Its indentation must not hide it.
         t.put("app/main.py", "import os\nfrom requests import get\n    import yaml\n", 0644);
       },
       {},
       std::nullopt},
      {"the change added a from-import of a submodule",
       yaml,
       [](tree::TaskTree& t) { t.put("app/new.py", "from yaml.loader import X\n", 0644); },
       {},
       std::nullopt},
      {"a longer name that starts with the top name does not count",
       yaml,
       [](tree::TaskTree& t) { t.put("app/new.py", "import yamlish\n", 0644); },
       {},
       List({"yaml"})},
      {"an import the change removed does not stop the list",
       "No module named 'requests'\n",
       [](tree::TaskTree& t) { t.put("app/main.py", "import os\n", 0644); },
       {},
       List({"requests"})},
      {"a deleted file counts as empty",
       "No module named 'requests'\n",
       [](tree::TaskTree& t) { t.remove("app/main.py"); },
       {},
       List({"requests"})},
  };
  for (const auto& c : cases) {
    // Changes work on a copy; base stays the state before the change and no row sees another's
    // edits.
    tree::TaskTree now = base;
    c.change(now);
    EXPECT_EQ(environment_missing(c.output, now, base, c.base_missing), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace environment_test
