// The project map and the rendered context block.
#include <fmt/format.h>

#include <map>

#include "tarn-engine/src/agent/context/select.hpp"
#include "tarn-engine/src/agent/context/text.hpp"

namespace tarn_engine::agent::sce {

namespace {

constexpr std::string_view MAP_HEADER = "## Project map (from the app's syntax index)\n";
constexpr std::string_view CODE_HEADER = "\n\n## Code selected by the app\n";
constexpr std::string_view INTRODUCTION =
    "Exact source, chosen for the reasons given. A segment marked [signature] shows only the signature; read "
    "the "
    "whole definition with read_symbol before changing it.\n";
constexpr std::string_view EMPTY_TREE = "The workspace is empty: there is no code yet.";
// Serves as two limits in project_map: up to 60 files get a line each, and a larger tree gets at
// most 60 directory lines.
constexpr std::size_t MAP_FILE_LINES = 60;
constexpr std::size_t MAP_NAMES = 8;
constexpr std::size_t SHOWN_OMITTED = 40;

std::string_view language_tag(std::string_view path) {
  if (auto lang = index::cst::Lang::from_path(path)) {
    switch (lang->value) {
      case index::cst::Lang::Rust:
        return "rust";
      case index::cst::Lang::TypeScript:
        return "ts";
      case index::cst::Lang::Tsx:
        return "tsx";
      case index::cst::Lang::JavaScript:
        return "js";
      case index::cst::Lang::Python:
        return "python";
    }
  }
  if (path.ends_with(".json")) return "json";
  if (path.ends_with(".toml")) return "toml";
  return "";
}

}  // namespace

// Chooses between two views by file count: 60 files give one line per file with its symbols, 61
// give one line per top-level directory with a file count.
std::string project_map(const tree::TaskTree& tree, const TaskIndex& index) {
  if (tree.empty()) return std::string(EMPTY_TREE);
  std::vector<std::string> lines;
  // One line per file, when they are few enough to be shown.
  if (tree.size() <= MAP_FILE_LINES) {
    for (const auto& [path, file] : tree.files()) {
      std::vector<std::string_view> names;
      if (const IndexedFile* indexed = index.file(path))
        for (const auto& s : indexed->symbols.symbols) {
          // The limit counts names kept, not symbols seen, so the imports and nested symbols
          // skipped below don't use up the eight places.
          if (names.size() == MAP_NAMES) break;
          if (!s.parent && s.kind != "import") names.push_back(s.name);
        }
      lines.push_back(names.empty() ? path : fmt::format("{}: {}", path, fmt::join(names, ", ")));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
  }
  std::map<std::string_view, std::size_t> dirs;
  // A path without a slash makes find return npos, and substr then keeps the whole path:
  // src/a/b.cpp counts under src, while a root README.md gets an entry of its own. The keys are
  // views, so the path strings must outlive dirs.
  for (const auto& [path, file] : tree.files()) ++dirs[std::string_view(path).substr(0, path.find('/'))];
  for (const auto& [dir, n] : dirs) {
    if (lines.size() == MAP_FILE_LINES) break;
    lines.push_back(fmt::format("{} ({} files)", dir, n));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string render(const tree::TaskTree& tree, std::string_view map,
                   const std::vector<tarn_domain::api::ContextSegment>& segments,
                   const std::vector<std::string>& omitted) {
  std::string out;
  out += MAP_HEADER;
  out += map;
  out += CODE_HEADER;
  out += INTRODUCTION;
  // by_path iterates in name order, so this list records each path the first time it turns up;
  // files are then printed in the order the segments first named them.
  std::vector<std::string_view> order;
  std::map<std::string_view, std::vector<const tarn_domain::api::ContextSegment*>> by_path;
  for (const auto& s : segments) {
    auto& list = by_path[s.path];
    if (list.empty()) order.push_back(s.path);
    list.push_back(&s);
  }
  for (auto path : order) {
    auto& list = by_path[path];
    // Segments of one file go out in source order; the stable sort keeps the given order for two
    // that start at the same byte.
    std::stable_sort(list.begin(), list.end(),
                     [](auto* a, auto* b) { return a->start_byte < b->start_byte; });
    const std::string* contents = tree.get(path);
    for (const auto* s : list) {
      std::string_view bytes;
      // A range is cut only when it fits the file's present contents. Otherwise, or when the tree
      // lacks the path, the heading is still printed over an empty code block.
      if (contents && s->start_byte <= s->end_byte && s->end_byte <= contents->size())
        bytes = std::string_view(*contents).substr(s->start_byte, s->end_byte - s->start_byte);
      std::string code = lossy(bytes);
      while (!code.empty() && code.back() == '\n') code.pop_back();
      out += fmt::format("\n### {}:{}-{} \u2014 {}{} ({})\n```{}\n{}\n```\n", s->path, s->start_line,
                         s->end_line, s->label, s->detail_level == "signature" ? " [signature]" : "",
                         s->inclusion_reason, language_tag(s->path), code);
    }
  }
  if (!omitted.empty()) {
    out += "\nNot included (context budget): ";
    // With 45 names omitted, 40 are joined by commas and the text goes on with ", and 5 more".
    const std::size_t shown = std::min(omitted.size(), SHOWN_OMITTED);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) out += ", ";
      out += omitted[i];
    }
    if (omitted.size() > SHOWN_OMITTED)
      out += fmt::format(", and {} more lower-ranked matches (find them with search or read_symbol)",
                         omitted.size() - SHOWN_OMITTED);
    out += "\n";
  }
  return out;
}

}  // namespace tarn_engine::agent::sce
