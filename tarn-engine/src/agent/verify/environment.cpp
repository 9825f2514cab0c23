/*
 * Decides who is to blame for Python modules a test run could not import, from the run's output
 * and two versions of the task's files. missing_modules reads the names out of the output;
 * environment_missing then looks for a sign that the project or the change is at fault, using
 * in_project and import_lines. A single such sign for one module withdraws the verdict for all of
 * them.
 */
#include "tarn-engine/src/agent/verify/environment.hpp"

#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent {

namespace {

constexpr std::string_view MARKER = "No module named '";

// A line break at the very end yields no extra empty line. A return inside f only moves on to the
// next line.
template <class F>
void each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
  }
}

// Counts lines that import top itself: for "requests", "from requests.auth import x" counts and
// "import requests_mock" does not. An absent file counts as 0, so an import in a new file shows as
// an increase.
std::size_t import_lines(const std::string* bytes, std::string_view top) {
  if (!bytes) return 0;
  const std::string text = provider::text::lossy_utf8(*bytes);
  std::size_t count = 0;
  each_line(text, [&](std::string_view line) {
    line = util::trim_start(line);
    if (line.empty()) return;
    for (std::string_view lead : {"import ", "from "}) {
      if (!line.starts_with(lead)) continue;
      std::string_view name = line.substr(lead.size());
      if (!name.starts_with(top)) continue;
      const std::string_view after = name.substr(top.size());
      if (after.empty() || after[0] == ' ' || after[0] == ',' || after[0] == '.') {
        ++count;
        return;
      }
    }
  });
  return count;
}

// Any path component may match: "src/app/util.py" makes both "app" and "util" part of the project.
bool in_project(const tree::TaskTree& tree, std::string_view top) {
  const std::string file = std::string(top) + ".py";
  for (const auto& [path, entry] : tree.files()) {
    std::string_view rest = path;
    while (true) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (part == top || part == file) return true;
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  return false;
}

}  // namespace

std::set<std::string, std::less<>> missing_modules(std::string_view output) {
  std::set<std::string, std::less<>> names;
  each_line(output, [&](std::string_view line) {
    const auto at = line.find(MARKER);
    if (at == std::string_view::npos) return;
    const std::string_view rest = line.substr(at + MARKER.size());
    const auto quote = rest.find('\'');
    if (quote != std::string_view::npos) names.emplace(rest.substr(0, quote));
  });
  return names;
}

std::optional<std::vector<std::string>> environment_missing(
    std::string_view output, const tree::TaskTree& tree, const tree::TaskTree& base,
    const std::set<std::string, std::less<>>& base_missing) {
  const auto missing = missing_modules(output);
  if (missing.empty()) return std::nullopt;
  const auto changed = tree.changed_paths(base);
  for (const auto& module : missing) {
    // The part before the first dot, so "yaml.nodes" is looked up as "yaml"; base_missing is still
    // asked for the full name.
    const std::string_view top = std::string_view(module).substr(0, module.find('.'));
    if (in_project(tree, top) && !base_missing.contains(module)) return std::nullopt;
    // Counts are compared per file: one import before and two now points to the change, while a
    // deleted file counts 0 and cannot.
    for (const auto& path : changed)
      if (import_lines(tree.get(path), top) > import_lines(base.get(path), top)) return std::nullopt;
  }
  return std::vector<std::string>(missing.begin(), missing.end());
}

}  // namespace tarn_engine::agent
