/*
 * Answers questions about names from the symbol index and the file contents in the tree.
 * `read_symbol` finds definitions in the index and cuts their source out of the tree by byte
 * offset; `find_references` scans the tree's text and uses the index only to say which definition
 * surrounds a hit; `error_locations` takes path and line pairs from free text and keeps those the
 * tree knows. Rows count from 0 internally and from 1 in the text for the model.
 */
#include "tarn-engine/src/agent/tools/navigation.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <map>
#include <set>

#include "tarn-engine/src/agent/context/text.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::agent::sce {

namespace {

constexpr std::size_t SHOWN_DEFINITIONS = 5;
// The longest definition, in rows, whose source is given whole; a longer one is answered with its
// signature and a list of members.
constexpr std::uint32_t WHOLE_ROWS = 600;
constexpr std::size_t MAX_MEMBERS = 200;
constexpr std::size_t MAX_GROUPS = 60;

std::string members_of(const IndexedFile& file, const Symbol& s) {
  std::string out;
  std::size_t n = 0;
  for (const auto& m : file.symbols.symbols) {
    if (n == MAX_MEMBERS) break;
    // The strictly later start leaves out `s` itself, while an equal end is let in. Nesting depth
    // is not looked at, so the methods of an inner class are listed too.
    if (!(m.full.start_byte > s.full.start_byte && m.full.end_byte <= s.full.end_byte)) continue;
    if (m.kind != "function" && m.kind != "method" && m.kind != "class") continue;
    // A member ending at column 0 of a later row ends on the row before it.
    const std::uint32_t end_line =
        m.full.end_col == 0 && m.full.end_row > m.full.start_row ? m.full.end_row : m.full.end_row + 1;
    if (n) out += '\n';
    // A member on rows 9 to 12 prints as 10-13, or as 10-12 when its end column is 0.
    out += fmt::format("{:>6}-{:<6}{} {}", m.full.start_row + 1, end_line, m.kind, m.qualified_name);
    ++n;
  }
  return out;
}

}  // namespace

Answer read_symbol(const tree::TaskTree& tree, const TaskIndex& index, std::string_view name,
                   std::optional<std::string_view> path) {
  std::vector<std::pair<const std::string*, const Symbol*>> matches;
  for (const auto& [p, s] : index.symbols()) {
    if (s->kind == "import") continue;
    if (s->name != name && s->qualified_name != name) continue;
    if (path && *p != *path) continue;
    matches.emplace_back(p, s);
  }
  if (matches.empty())
    return std::unexpected(fmt::format("no definition named {}{}", quoted(name),
                                       path ? fmt::format(" in {}", *path) : std::string()));
  std::string out;
  for (std::size_t i = 0; i < matches.size() && i < SHOWN_DEFINITIONS; ++i) {
    const auto& [p, s] = matches[i];
    if (snapshots::exclusion_reason(*p)) continue;
    const std::string* contents = tree.get(*p);
    if (!contents) continue;
    // A doc comment above the definition is shown with it and moves the first line up; a doc that
    // lies inside the definition changes nothing.
    const std::uint32_t start =
        s->doc ? std::min(s->full.start_byte, s->doc->start_byte) : s->full.start_byte;
    const std::uint32_t start_line = line_at(*contents, start);
    const std::uint32_t end_line = s->full.end_row + 1;
    const std::uint32_t size = s->full.end_row - s->full.start_row + 1;
    // The difference is one less than the row count: rows 0 to 599 are 600 rows and shown whole,
    // rows 0 to 600 are not. Doc rows above the definition do not count.
    if (s->full.end_row - s->full.start_row < WHOLE_ROWS) {
      // Both ends are held within the contents, because `substr` throws on a start past the end,
      // and `to` never falls below `from`, because the unsigned length would wrap.
      const std::size_t from = std::min<std::size_t>(start, contents->size());
      const std::size_t to = std::clamp<std::size_t>(s->full.end_byte, from, contents->size());
      out += fmt::format("{}:{}-{} {} {}\n{}\n\n", *p, start_line, end_line, s->kind, s->qualified_name,
                         lossy(std::string_view(*contents).substr(from, to - from)));
    } else {
      out += fmt::format(
          "{}:{}-{} {} {} ({} lines, too long to show whole). Its signature:\n{}\nIts members, with their "
          "lines "
          "(read the ones you need with read_file):\n{}\n\n",
          *p, start_line, end_line, s->kind, s->qualified_name, size, s->signature,
          members_of(*index.file(*p), *s));
    }
  }
  if (matches.size() > SHOWN_DEFINITIONS)
    out += fmt::format("\u2026 {} more definitions with this name; pass path to narrow\n",
                       matches.size() - SHOWN_DEFINITIONS);
  return out;
}

Answer find_references(const tree::TaskTree& tree, const TaskIndex& index, std::string_view name) {
  RE2::Options options;
  options.set_log_errors(false);
  // The name is quoted, so characters such as "." or "$" in it match only themselves. With word
  // boundaries "get" is found in "get()" but not in "get_all", as the underscore is a word
  // character.
  const RE2 word("\\b" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + "\\b", options);
  if (!word.ok()) return std::unexpected(word.error());
  std::size_t total = 0;
  std::map<std::string, std::vector<std::size_t>> groups;
  for (const auto& [path, file] : tree.files()) {
    if (!index::cst::Lang::from_path(path)) continue;
    const std::string_view contents = file.contents;
    if (!valid_utf8(contents)) continue;
    const IndexedFile* indexed = index.file(path);
    std::size_t row = 0, pos = 0;
    // The bound includes the size itself, so contents that end in a newline get one last empty
    // line and the loop leaves through `last`.
    while (pos <= contents.size()) {
      auto nl = contents.find('\n', pos);
      const bool last = nl == std::string_view::npos;
      std::string_view line = contents.substr(pos, (last ? contents.size() : nl) - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), word)) {
        // Counts lines: a name that stands twice on one line adds one.
        ++total;
        const Symbol* best = nullptr;
        if (indexed)
          for (const auto& s : indexed->symbols.symbols) {
            if (s.kind == "import" || s.full.start_row > row || s.full.end_row < row) continue;
            // Of the definitions whose rows cover the line, the one with the fewest bytes wins, so
            // a hit in a method is filed under the method and not under its class.
            if (!best || s.full.end_byte - s.full.start_byte < best->full.end_byte - best->full.start_byte)
              best = &s;
          }
        std::string key = best ? fmt::format("{} in {} {}", path, best->kind, best->qualified_name)
                               : fmt::format("{} (top level)", path);
        groups[std::move(key)].push_back(row + 1);
      }
      if (last) break;
      pos = nl + 1;
      ++row;
    }
  }
  if (total == 0) return fmt::format("no occurrences of {}", quoted(name));
  std::string out = fmt::format("{} occurrences of {} (by name, not type-checked):\n", total, quoted(name));
  std::size_t n = 0;
  for (const auto& [key, lines] : groups) {
    // Groups past the limit are left out of the list, but their lines are still part of the total
    // in the heading.
    if (n++ == MAX_GROUPS) break;
    out += fmt::format("{}: lines {}\n", key, fmt::join(lines, ", "));
  }
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> error_locations(std::string_view text,
                                                                   const tree::TaskTree& tree) {
  static const RE2 LOCATION(
      R"re((?:File "|\(|\s|^|-->\s*|/workspace/)([A-Za-z0-9_./-]+\.[A-Za-z]+)"?(?:, line |:)(\d+))re");
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::set<std::pair<std::string, std::uint32_t>> seen;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos <= text.size() && LOCATION.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
    std::string_view path(groups[1].data(), groups[1].size());
    while (path.starts_with("./")) path.remove_prefix(2);
    while (path.starts_with("/workspace/")) path.remove_prefix(11);
    std::uint32_t line = 0;
    const std::string_view digits(groups[2].data(), groups[2].size());
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || line == 0) continue;
    if (!tree.get(path)) continue;
    std::pair<std::string, std::uint32_t> loc{std::string(path), line - 1};
    // The set only remembers what was seen; the vector keeps the order of first appearance.
    if (seen.insert(loc).second) out.push_back(std::move(loc));
  }
  return out;
}

}  // namespace tarn_engine::agent::sce
