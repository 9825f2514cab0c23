// Which root manifests ask for packages, the Python requirement names read
// from setup.cfg, setup.py, pyproject.toml and requirements.txt, and the
// setup note built from them and the image's Python version.
#include "tarn-engine/src/agent/package_access/package_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace package_access_test {
namespace {

namespace pa = tarn_engine::agent::package_access;
using tarn_engine::snapshots::FileTree;

// Builds the in-memory file tree the readers take from a table row. The octal mode 0100644 marks
// each entry as a regular file. The pairs are taken by value, so the const case tables can be
// passed again and again without being touched.
FileTree tree(std::vector<std::pair<std::string, std::string>> files) {
  FileTree t;
  for (auto& [path, text] : files) t.put(path, text, 0100644);
  return t;
}

// Only package.json is judged by its content: one of the dependency groups has to be an object
// with at least one entry, so an empty object, an array, cut-off JSON or a top-level array all
// answer false. Cargo.toml, pyproject.toml, requirements.txt and setup.py answer true by name
// alone, even when empty or garbage. The name match is case-sensitive, so cargo.toml is refused,
// and setup.cfg answers false even with an install_requires line.
TEST(PackageAccess, ManifestsThatNeedPackages) {
  struct Case {
    std::string name, bytes;
    bool needs;
  } cases[] = {
      {"package.json", R"({"scripts":{"t":"x"},"dependencies":{}})", false},
      {"package.json", R"({"devDependencies":{"jest":"1"}})", true},
      {"package.json", R"({"peerDependencies":{"react":"18"}})", true},
      {"package.json", R"({"optionalDependencies":{"fsevents":"2"}})", true},
      {"package.json", R"({"dependencies":["left-pad"]})", false},
      {"package.json", R"({"dependencies":{"a":"1"},)", false},
      {"package.json", "[]", false},
      {"Cargo.toml", "", true},
      {"pyproject.toml", "garbage", true},
      {"requirements.txt", "", true},
      {"setup.py", "", true},
      {"setup.cfg", "[options]\ninstall_requires = x", false},
      {"cargo.toml", "", false},
  };
  // The message prints name and bytes, because several rows share the name package.json.
  for (const auto& c : cases)
    EXPECT_EQ(pa::manifest_needs_packages(c.name, c.bytes), c.needs) << c.name << " " << c.bytes;
}

// A source that declares requirements stops requirements.txt from being read, even when it yields
// no names, as with an empty pyproject list or a setup.py variable that is never assigned. The
// exception is a setup.cfg value starting with "file:", which counts as no declaration and lets
// setup.py, then requirements.txt, answer. Inside setup.cfg a blank line does not end the value
// but an unindented key does, so scipy is read and late is not.
TEST(PackageAccess, PythonRequirements) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    // Compared as a whole vector, so order and spelling count. Flask followed by flask gives only
    // Flask: duplicates are matched without regard to case and the first spelling is kept. An
    // entry with an environment marker, such as pywin32, is left out.
    std::vector<std::string> names;
  } cases[] = {
      {"nothing", {}, {}},
      {"requirements lines, markers, options, URLs, comments and case",
       {{"requirements.txt",
         "Flask>=2  # web\r\n-r other.txt\nrequests[socks]==2\n\n# only a comment\nflask\n"
         "pywin32; sys_platform == 'win32'\ngit+https://x/y.git\nhttps://example.com/p.whl\n.hidden\n_x\n"}},
       {"Flask", "requests", "git"}},
      {"requirements in a subfolder are not read", {{"sub/requirements.txt", "flask\n"}}, {}},
      {"setup.cfg value on the following lines",
       {{"setup.cfg",
         "[options]\ninstall_requires =\n    numpy>=1\n\tpandas\n\n    scipy\nzip_safe = False\n    late\n"},
        {"requirements.txt", "ignored\n"}},
       {"numpy", "pandas", "scipy"}},
      {"setup.cfg on one line", {{"setup.cfg", "  install_requires = attrs\n"}}, {"attrs"}},
      {"setup.cfg file: lets requirements.txt in",
       {{"setup.cfg", "[options]\ninstall_requires = file: requirements.txt\n"},
        {"requirements.txt", "click\n"}},
       {"click"}},
      {"setup.cfg file: yet setup.py declares",
       {{"setup.cfg", "install_requires = file: requirements.txt\n"},
        {"setup.py", "setup(install_requires=['six'])"},
        {"requirements.txt", "click\n"}},
       {"six"}},
      {"setup.py list literal",
       {{"setup.py", "setup(name='x',\n  install_requires = [\"a>=1\", 'b' ,\n 'c; python_version<\"3\"'])"}},
       {"a", "b"}},
      {"setup.py through a variable at the start of a line",
       {{"setup.py",
         "  x_deps = ['not me']\nDEPS = [\n 'toml',\n \"pyyaml\"\n]\nsetup(install_requires=DEPS)\n"},
        {"requirements.txt", "never\n"}},
       {"toml", "pyyaml"}},
      {"setup.py naming a variable never assigned still declares",
       {{"setup.py", "setup(install_requires=deps)"}, {"requirements.txt", "never\n"}},
       {}},
      {"pyproject [project] dependencies",
       {{"pyproject.toml",
         "[build-system]\nrequires = [\"hatchling\"]\n\n[project]\nname = \"x\"\ndependencies = [\n "
         "\"httpx>=0.27\",\n \"rich\",\n]\n\n[tool.x]\ndependencies = [\"other\"]\n"}},
       {"httpx", "rich"}},
      {"pyproject's empty list stops requirements.txt",
       {{"pyproject.toml", "[project]\ndependencies = []\n"}, {"requirements.txt", "flask\n"}},
       {}},
      {"pyproject dependencies outside [project] do not count",
       {{"pyproject.toml", "[tool.poetry]\ndependencies = [\"x\"]\n"}, {"requirements.txt", "flask\n"}},
       {"flask"}},
      {"pyproject extras end the list at their bracket",
       {{"pyproject.toml", "[project]\ndependencies = [\"uvicorn[standard]\", \"fastapi\"]\n"}},
       {}},
      {"pyproject extras after a plain name",
       {{"pyproject.toml", "[project]\ndependencies = [\"fastapi\", \"uvicorn[standard]\"]\n"}},
       {"fastapi"}},
      {"Unicode white space around the equals sign",
       {{"setup.py", "setup(install_requires\u3000=\u00a0['wheel'])"}},
       {"wheel"}},
      {"invalid UTF-8 is read with replacement",
       {{"requirements.txt", "ok\n\xff\xfe\nalso\n"}},
       {"ok", "also"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pa::python_requirements(tree(c.files)), c.names) << c.what;
}

// The expected note is assembled from the same pieces in each row: head, the declared names in
// brackets if there are some, mid, the packages to install, tail, and a remark that depends on the
// Python version.
TEST(PackageAccess, PythonSetupNote) {
  // Starts with a line break and a dash, so the note can be appended to a list as its next item.
  const std::string head =
      "\n- Nothing is installed for this project yet, neither the project nor its packages";
  // Ends in a space because the package names follow directly as arguments of pip install.
  const std::string mid =
      ". For a quick check, set up and run in one command from the workspace root: python -m venv .venv && "
      ".venv/bin/pip -q install ";
  // Follows the last package name, so it has to open with a space and the && that chains the check
  // to the install.
  const std::string tail =
      " && PYTHONPATH=$PWD .venv/bin/python <check>. Keep scratch scripts in .venv/, which is kept between "
      "commands "
      "and is not part of your changes; /tmp is not kept.";
  // distutils left the standard library in Python 3.12, so this remark comes with setuptools in
  // the install command.
  const std::string py12 = " Python 3.12 no longer has distutils: setuptools provides it.";
  // Used from 3.13 on, where cgi is gone as well. The 3.14 row expects this same text, with 3.13
  // in it.
  const std::string py13 =
      " Python 3.13 no longer has distutils or cgi: setuptools and legacy-cgi provide them.";
  struct Case {
    // The version is found after a registry path and before a suffix such as -bookworm. A minor
    // version that is no number (3.x), or too large for 32 bits (3.99999999999), gives the plain
    // note, as does an image that is not Python.
    std::string image;
    std::vector<std::pair<std::string, std::string>> files;
    // From 3.12 on setuptools is put before the other packages unless it is already declared. That
    // test ignores case: SetupTools in requirements.txt keeps its own spelling and nothing is
    // added.
    std::string note;
  } cases[] = {
      {"python:3.11-slim", {}, head + mid + "<packages it imports>" + tail},
      {"python:3.12",
       {{"requirements.txt", "requests\nSetupTools\n"}},
       head + " (it declares requests, SetupTools)" + mid + "requests SetupTools" + tail + py12},
      {"python:3.12-bookworm",
       {{"requirements.txt", "requests\n"}},
       head + " (it declares requests)" + mid + "setuptools requests" + tail + py12},
      {"docker.io/library/python:3.14", {}, head + mid + "setuptools <packages it imports>" + tail + py13},
      {"python:3.13", {}, head + mid + "setuptools <packages it imports>" + tail + py13},
      {"python:3.99999999999", {}, head + mid + "<packages it imports>" + tail},
      {"python:3.x", {}, head + mid + "<packages it imports>" + tail},
      {"debian:12", {}, head + mid + "<packages it imports>" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(pa::python_setup_note(c.image, tree(c.files)), c.note) << c.image;
}

}  // namespace
}  // namespace package_access_test
