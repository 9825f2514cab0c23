/*
 * Chooses the shell command that checks a task's files and the label shown for it, or gives a text
 * saying why there is no check. plan_with picks the full check for a toolchain from the project's
 * manifests and test file names, and targeted narrows it to the tests related to a change.
 * broad_reasons, original_tests and the file name predicates describe a change by comparing two
 * trees. Nothing is run here: the functions only read the trees they are given, and the commands
 * are returned as text.
 */
#include "tarn-engine/src/agent/verify/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/index/cst.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/text/pattern.hpp"
#include "tarn-engine/src/util/shell_quote.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::verify {

namespace api = tarn_domain::api;
using nlohmann::json;

namespace {

// The test script npm init writes by default. It exits with 1, so running it would report a
// failure where there are no tests.
constexpr std::string_view NPM_PLACEHOLDER = "echo \"Error: no test specified\" && exit 1";
// The public definitions of a file are read under this budget; a slower parse
// counts as a file without definitions.
constexpr auto DEFINITIONS_BUDGET = std::chrono::seconds(2);

using util::trim;

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cuts at the first dot, not the last: "src/cart.test.js" gives "cart", and a name with a leading
// dot gives an empty stem.
std::string_view stem_of(std::string_view path) {
  std::string_view name = file_name(path);
  return name.substr(0, name.find('.'));
}

// Scans the manifest line by line without a TOML parser. A header alone is not enough: an empty
// [dependencies] section gives false, and the first entry below it gives true.
bool has_dependency_entries(std::string_view manifest) {
  const std::string text = provider::text::lossy_utf8(manifest);
  std::string_view rest = text;
  std::string section;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      while (!line.empty() && (line.front() == '[' || line.front() == ']')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '[' || line.back() == ']')) line.remove_suffix(1);
      section = std::string(line);
      continue;
    }
    // The first test takes "dev-dependencies" and target-specific sections ending in
    // "dependencies"; the second takes tables of a single crate such as "dependencies.serde".
    if (section.ends_with("dependencies") || section.find("dependencies.") != std::string::npos) return true;
  }
  return false;
}

bool non_empty_object(const json& doc, std::string_view key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() && !it->empty();
}

bool names_typescript(const json& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return false;
  auto ts = it->find("typescript");
  return ts != it->end() && ts->is_string();
}

// The "scripts"."test" string, or empty; none when package.json is not JSON.
std::optional<std::pair<json, std::string>> read_package(const std::string& bytes) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::string script;
  if (doc.is_object())
    if (auto scripts = doc.find("scripts"); scripts != doc.end() && scripts->is_object())
      if (auto test = scripts->find("test"); test != scripts->end() && test->is_string())
        script = test->get<std::string>();
  return std::pair{std::move(doc), std::move(script)};
}

// Accepts file names that node --test finds by itself, since the plan made from a match passes no
// paths.
bool plain_js_test(std::string_view path) {
  std::string_view rest = path;
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  for (auto s : segments)
    if (s == "node_modules") return false;
  const std::string_view name = segments.back();
  if (name.size() <= 2) return false;
  std::string_view base;
  for (std::string_view ext : {".js", ".mjs", ".cjs"})
    if (name.ends_with(ext)) base = name.substr(0, name.size() - ext.size());
  // A null pointer means no extension matched. An empty base is different: a file named just ".js"
  // has one, and still counts inside a test folder.
  if (base.data() == nullptr) return false;
  if (base == "test" || base.ends_with(".test") || base.ends_with("-test") || base.ends_with("_test") ||
      base.starts_with("test-"))
    return true;
  // Stops before the last segment, so only folders are compared: "test/util.js" counts here.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i)
    if (segments[i] == "test") return true;
  return false;
}

Planned plan_node(const tree::TaskTree& tree, bool packages) {
  const std::string* manifest = tree.get("package.json");
  if (!manifest) {
    for (const auto& [path, file] : tree.files())
      if (plain_js_test(path)) return CheckPlan{"node --test", "node --test"};
    return std::string("no package.json");
  }
  auto read = read_package(*manifest);
  if (!read) return std::string("package.json is not valid JSON");
  const auto& [doc, script] = *read;
  // Tested before the dependencies, so a project without a usable script gets this reason whatever
  // it depends on.
  if (trim(script).empty() || script == NPM_PLACEHOLDER)
    return std::string("package.json has no test script");
  const bool deps =
      doc.is_object() && (non_empty_object(doc, "dependencies") || non_empty_object(doc, "devDependencies"));
  // Nothing to install, so this plan holds with or without package access.
  if (!deps) return CheckPlan{"npm test", fmt::format("npm test ({})", script)};
  if (!packages)
    return std::string("the project has npm dependencies; package registry access is disabled for this run");
  // npm ci refuses to run without a lock file. The other form installs without writing one, so the
  // check adds no package-lock.json to the project.
  const std::string_view install = tree.get("package-lock.json") ? "npm ci" : "npm install --no-package-lock";
  // The type check runs only if the project is set up for it and its test script does not mention
  // tsc already. With a lock file and the script "vitest", the label becomes "npm ci, then tsc
  // --noEmit, npm test (vitest)".
  const bool typecheck =
      tree.get("tsconfig.json") &&
      (names_typescript(doc, "dependencies") || names_typescript(doc, "devDependencies")) &&
      script.find("tsc") == std::string::npos;
  // --no-install makes npx use the project's own tsc instead of downloading one; the && stops the
  // chain before the tests when the types are wrong.
  const std::string_view tsc_command = typecheck ? "npx --no-install tsc --noEmit && " : "";
  const std::string_view tsc_label = typecheck ? "tsc --noEmit, " : "";
  return CheckPlan{fmt::format("export CI=1; {} --no-audit --no-fund --loglevel=error && {}npm test", install,
                               tsc_command),
                   fmt::format("{}, then {}npm test ({})", install, tsc_label, script)};
}

Planned plan_python(const tree::TaskTree& tree, bool packages) {
  std::vector<std::string> tests;
  for (const auto& [path, file] : tree.files())
    if (is_python_test(path)) tests.push_back(path);
  if (tests.empty()) return std::string("no test_*.py or *_test.py files");
  // Without package access a requirements.txt does not prevent the plan, unlike dependencies in
  // the node and rust plans: the tests then run with what the sandbox already has.
  if (packages && tree.get("requirements.txt"))
    return CheckPlan{
        "python -m venv .venv && .venv/bin/pip install -q --disable-pip-version-check -r requirements.txt "
        "&& PYTHONDONTWRITEBYTECODE=1 .venv/bin/python -m unittest -v " +
            quoted(tests),
        fmt::format("pip install -r requirements.txt, then python -m unittest ({} files)", tests.size())};
  return CheckPlan{"PYTHONDONTWRITEBYTECODE=1 python -m unittest -v " + quoted(tests),
                   fmt::format("python -m unittest ({} file{})", tests.size(), tests.size() == 1 ? "" : "s")};
}

Planned plan_rust(const tree::TaskTree& tree, bool packages) {
  const std::string* manifest = tree.get("Cargo.toml");
  if (!manifest) return std::string("no Cargo.toml");
  // A crate without dependencies needs nothing from the registry, so --offline works whether or
  // not packages are allowed.
  if (!has_dependency_entries(*manifest))
    return CheckPlan{"CARGO_HOME=/tmp/cargo cargo test --offline", "cargo test --offline"};
  if (packages)
    return CheckPlan{"CARGO_HOME=/tmp/cargo cargo test", "cargo test (dependencies from crates.io)"};
  return std::string("the crate has dependencies; the sandbox has no network to fetch them");
}

// Public top-level definitions of one version of a file: qualified name to
// signature, a later one of the same name winning.
std::map<std::string, std::string, std::less<>> public_definitions(index::cst::Lang lang,
                                                                   const std::string* bytes) {
  std::map<std::string, std::string, std::less<>> out;
  // An absent file has no definitions: a new file therefore reports nothing in broad_reasons, and
  // a deleted one reports each public definition it had as removed.
  if (!bytes) return out;
  const auto symbols = index::cst::extract(lang, std::string_view(*bytes), DEFINITIONS_BUDGET);
  for (const auto& s : symbols.symbols) {
    if (s.parent || s.kind == "import") continue;
    bool shown = false;
    switch (lang.value) {
      case index::cst::Lang::Rust:
        shown = s.signature.starts_with("pub");
        break;
      case index::cst::Lang::Python:
        shown = s.name.empty() || !s.name.starts_with('_');
        break;
      default: {
        // For the remaining languages the definition's own source text must begin with "export".
        // The byte range is clamped to the file first, because substr throws when its start lies
        // past the end.
        const std::size_t begin = std::min<std::size_t>(s.full.start_byte, bytes->size());
        const std::size_t end = std::clamp<std::size_t>(s.full.end_byte, begin, bytes->size());
        const std::string source =
            provider::text::lossy_utf8(std::string_view(*bytes).substr(begin, end - begin));
        shown = source.size() >= 6 && source.starts_with("export");
      }
    }
    if (shown) out[s.qualified_name] = s.signature;
  }
  return out;
}

// Matched by file name alone, so "web/package.json" counts as much as one at the root.
constexpr std::array<std::string_view, 7> PROJECT_FILES = {
    "setup.cfg",     "Cargo.toml",     "Cargo.lock",       "package.json",
    "tsconfig.json", "pyproject.toml", "package-lock.json"};

}  // namespace

// Joins paths into shell arguments. Quoting keeps a path with a space as one argument. An empty
// list gives an empty string, and the test runners would then search for tests themselves, so
// callers here return before passing one.
std::string quoted(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ' ';
    out += util::shell_quote(p, util::Quote::always);
  }
  return out;
}

Planned plan_with(api::Toolchain toolchain, const tree::TaskTree& tree, bool packages) {
  switch (toolchain) {
    case api::Toolchain::shell:
      if (tree.get("test.sh")) return CheckPlan{"sh test.sh", "sh test.sh"};
      return std::string("no test.sh");
    case api::Toolchain::rust:
      return plan_rust(tree, packages);
    case api::Toolchain::python:
      return plan_python(tree, packages);
    case api::Toolchain::node:
      return plan_node(tree, packages);
  }
  // Reached only for a toolchain value without a case above.
  return std::string("no test.sh");
}

// Gives a smaller check, or none when the toolchain, the test script or the set of matches does
// not allow one. A test is related if it was changed itself or if its text mentions the stem of a
// changed file as a whole word: after a change to "src/cart.py", "from cart import total" matches
// and "cartoon" does not.
std::optional<CheckPlan> targeted(api::Toolchain toolchain, const tree::TaskTree& tree,
                                  const std::vector<std::string>& changed) {
  if (toolchain != api::Toolchain::python && toolchain != api::Toolchain::node) return std::nullopt;
  std::vector<text::Pattern> stems;
  for (const auto& path : changed) {
    // Deleted files give no stem; one-letter stems are skipped below because they would match
    // almost any test.
    if (!tree.get(path)) continue;
    const std::string_view stem = stem_of(path);
    if (stem.size() < 2) continue;
    if (auto p = text::Pattern::compile("\\b" + text::escape(stem) + "\\b")) stems.push_back(std::move(*p));
  }
  std::vector<std::string> candidates;
  if (toolchain == api::Toolchain::python) {
    for (const auto& [path, file] : tree.files())
      if (is_python_test(path)) candidates.push_back(path);
  } else {
    const std::string* manifest = tree.get("package.json");
    if (!manifest) return std::nullopt;
    auto read = read_package(*manifest);
    // Paths can be appended only to this exact runner; a script with other options or another tool
    // would not be reproduced by the command built below.
    if (!read || trim(read->second) != "node --test") return std::nullopt;
    for (const auto& [path, file] : tree.files()) {
      const std::string_view name = file_name(path);
      if (name.size() >= 8 &&
          (name.ends_with(".test.js") || name.ends_with(".test.mjs") || name.ends_with(".test.cjs")))
        candidates.push_back(path);
    }
  }
  std::vector<std::string> related;
  for (const auto& path : candidates) {
    bool hit = std::find(changed.begin(), changed.end(), path) != changed.end();
    if (!hit) {
      // The pointer cannot be null, as candidates come from this tree's own files.
      const std::string& bytes = *tree.get(path);
      if (provider::text::valid_utf8(bytes))
        hit = std::any_of(stems.begin(), stems.end(), [&](const text::Pattern& p) { return p.found(bytes); });
    }
    if (hit) related.push_back(path);
  }
  // When every candidate is related, the smaller check would save nothing over the full one.
  if (related.empty() || related.size() == candidates.size()) return std::nullopt;
  const std::string_view runner = toolchain == api::Toolchain::python
                                      ? "PYTHONDONTWRITEBYTECODE=1 python -m unittest -v "
                                      : "node --test ";
  return CheckPlan{std::string(runner) + quoted(related),
                   fmt::format("targeted: {} related test file(s)", related.size())};
}

// Lists why a change may reach beyond the files it touches. Only definitions present before are
// examined, so an added one gives no reason, while turning "def total(items)" into "def
// total(items, tax)" does.
std::vector<std::string> broad_reasons(const tree::TaskTree& base, const tree::TaskTree& tree) {
  std::vector<std::string> reasons;
  for (const auto& path : tree.changed_paths(base)) {
    const std::string_view name = file_name(path);
    if (std::find(PROJECT_FILES.begin(), PROJECT_FILES.end(), name) != PROJECT_FILES.end()) {
      reasons.push_back(fmt::format("project file changed: {}", path));
      // One reason is enough for a project file; its definitions are not compared.
      continue;
    }
    const auto lang = index::cst::Lang::from_path(path);
    if (!lang || is_test_file(path)) continue;
    const auto before = public_definitions(*lang, base.get(path));
    const auto after = public_definitions(*lang, tree.get(path));
    for (const auto& [qualified, signature] : before) {
      auto now = after.find(qualified);
      if (now == after.end())
        reasons.push_back(fmt::format("public definition removed: {} ({})", qualified, path));
      else if (now->second != signature)
        reasons.push_back(fmt::format("public signature changed: {} ({})", qualified, path));
    }
  }
  return reasons;
}

// Looks at the file name only, and case matters: "pkg/test_cart.py" and "cart_test.py" count,
// "tests/helper.py" does not.
bool is_python_test(std::string_view path) {
  const std::string_view name = file_name(path);
  if (name.size() <= 4 || !name.ends_with(".py")) return false;
  return name.starts_with("test_") || (name.size() > 7 && name.ends_with("_test.py"));
}

// Wider than is_python_test: anything below a test folder counts, helpers and data files included,
// and case is ignored.
bool is_test_file(std::string_view path) {
  const std::string lower = util::ascii_lower(path);
  // The root folders need their own test, since the searches below expect a slash before the
  // folder name.
  if (lower.starts_with("test/") || lower.starts_with("tests/")) return true;
  if (lower.find("/test/") != std::string::npos || lower.find("/tests/") != std::string::npos ||
      lower.find("__tests__/") != std::string::npos)
    return true;
  const std::string_view name = file_name(lower);
  if (name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos)
    return true;
  return is_python_test(name);
}

// Walks the base tree, so the result holds tests that were edited or deleted since; newly added
// ones do not appear.
std::vector<std::string> original_tests(const tree::TaskTree& base, const tree::TaskTree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, file] : base.files()) {
    if (!is_test_file(path)) continue;
    const std::string* now = tree.get(path);
    if (!now || *now != file.contents) out.push_back(path);
  }
  return out;
}

// One .py name makes the answer false wherever it stands in the list. An empty list, or one with
// only style sheets, is false too.
bool is_plain_web(const std::vector<std::string>& names) {
  bool web = false;
  for (const auto& name : names) {
    if (name.size() < 3) continue;
    if (name.ends_with(".py")) return false;
    for (std::string_view ext : {".html", ".js", ".mjs", ".ts", ".tsx", ".jsx"})
      if (name.ends_with(ext)) web = true;
  }
  return web;
}

}  // namespace tarn_engine::agent::verify
