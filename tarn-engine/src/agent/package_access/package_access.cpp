/*
 * Decides from a root manifest's name and bytes whether a project needs packages, and writes the
 * setup note for a Python run. For the note, python_setup_note calls python_requirements, which
 * loads the root files through text_of and hands them to one reader per format. The readers append
 * unfiltered entries to a shared vector, and their bool results decide whether requirements.txt is
 * read too. A single filter then cuts the entries down to bare names, which end up in the note's
 * pip command.
 */
#include "tarn-engine/src/agent/package_access/package_access.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::package_access {

namespace {

// RE2's \s and \w are ASCII; Python's own reading of these files is
// Unicode, so the classes are spelled out: White_Space, and Alphabetic,
// marks, decimal digits, connector punctuation and the joiners.
#define TARN_WS           \
  "[\\t\\n\\x{0B}\\f\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
#define TARN_WORD "[\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}]"

// Either quote character opens or closes a literal, so "foo; python_version<'3'" yields foo;
// python_version< first. The semicolon survives, and python_requirements drops the entry for it.
const RE2& literal_re() {
  static const RE2 re("[\"']([^\"']*)[\"']");
  return re;
}
// Group 1 captures an inline list, group 2 the name of a variable holding it; a match fills one of
// the two, and from_setup_py branches on which.
const RE2& setup_py_re() {
  static const RE2 re("install_requires" TARN_WS "*=" TARN_WS "*(?:\\[([^\\]]*)\\]|([A-Za-z_]" TARN_WORD
                      "*))");
  return re;
}
const RE2& pyproject_re() {
  static const RE2 re("(?m)^dependencies" TARN_WS "*=" TARN_WS "*\\[([^\\]]*)\\]");
  return re;
}

// Lines ending at a line feed, a carriage return before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Text that ends in a line feed gives no extra empty line: "a\r\nb\n" becomes "a" and "b". The
    // views point into the caller's text, which must outlive them.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

void literals(std::string_view inside, std::vector<std::string>& raw) {
  re2::StringPiece input(inside.data(), inside.size());
  std::string found;
  while (RE2::FindAndConsume(&input, literal_re(), &found)) raw.push_back(found);
}

// Null means the file is absent, while an empty file gives an empty string. RE2 reads its input as
// UTF-8 by default, hence the conversion before any pattern runs.
std::optional<std::string> text_of(const snapshots::FileTree& tree, std::string_view path) {
  const std::string* bytes = tree.get(path);
  if (!bytes) return std::nullopt;
  return tarn_domain::json::lossy_utf8(*bytes);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (util::ascii_lower(a[i]) != util::ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// setup.cfg: the first install_requires line's value, then its indented continuation lines.
bool from_setup_cfg(std::string_view text, std::vector<std::string>& raw) {
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!util::trim_unicode_start(lines[i]).starts_with("install_requires")) continue;
    const auto eq = lines[i].find('=');
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : util::trim_unicode(lines[i].substr(eq + 1));
    raw.emplace_back(value);
    // A "file:" value names another file instead of listing requirements, so the result is false
    // and requirements.txt may still be read. The entry itself falls out later, because the name
    // "file" is followed by a colon.
    const bool declared = !value.starts_with("file:");
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view next = lines[j];
      // Blank lines do not end the block; the first non-blank line without indentation does.
      if (!(util::trim_unicode(next).empty() || next.starts_with(' ') || next.starts_with('\t'))) break;
      raw.emplace_back(util::trim_unicode(next));
    }
    return declared;
  }
  return false;
}

bool from_setup_py(std::string_view text, std::vector<std::string>& raw) {
  re2::StringPiece list, variable;
  if (!RE2::PartialMatch(text, setup_py_re(), &list, &variable)) return false;
  // RE2 leaves a group that took no part in the match with null data. An empty list [] has
  // non-null data and size 0, so it counts as a declaration and not as a variable.
  if (list.data() != nullptr) {
    literals(std::string_view(list.data(), list.size()), raw);
    return true;
  }
  // For install_requires=reqs, this looks for a line that assigns a bracketed list to reqs. The
  // name is quoted because it becomes part of a pattern. When no such line exists the result is
  // still true: the project declares requirements, though none could be collected.
  const RE2 assigned("(?m)^" TARN_WS "*" +
                         RE2::QuoteMeta(std::string_view(variable.data(), variable.size())) +
                         TARN_WS "*=" TARN_WS "*\\[([^\\]]*)\\]",
                     RE2::Quiet);
  re2::StringPiece inside;
  if (assigned.ok() && RE2::PartialMatch(text, assigned, &inside))
    literals(std::string_view(inside.data(), inside.size()), raw);
  return true;
}

// pyproject.toml: the [project] table's dependencies list; whether it has one.
bool from_pyproject(std::string_view text, std::vector<std::string>& raw) {
  std::optional<std::string_view> section;
  for (std::string_view rest = text; !section;) {
    const auto cut = rest.find("\n[");
    std::string_view piece = rest.substr(0, cut);
    std::string_view head = piece;
    while (head.starts_with('[')) head.remove_prefix(1);
    if (head.starts_with("project]")) section = piece;
    if (cut == std::string_view::npos) break;
    // Skipping two characters drops the line feed and the bracket, so later pieces start with the
    // bare table name while the first may keep its bracket; head evens that out. The closing
    // bracket in "project]" keeps [project.scripts] from matching.
    rest.remove_prefix(cut + 2);
  }
  if (!section) return false;
  re2::StringPiece inside;
  if (!RE2::PartialMatch(*section, pyproject_re(), &inside)) return false;
  literals(std::string_view(inside.data(), inside.size()), raw);
  return true;
}

}  // namespace

#undef TARN_WS
#undef TARN_WORD

bool manifest_needs_packages(std::string_view name, std::string_view bytes) {
  if (name == "package.json") {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which counts as
    // needing no packages.
    const auto v = nlohmann::json::parse(bytes, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return false;
    for (const char* key : {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
      const auto it = v.find(key);
      if (it != v.end() && it->is_object() && !it->empty()) return true;
    }
    return false;
  }
  return name == "Cargo.toml" || name == "pyproject.toml" || name == "requirements.txt" || name == "setup.py";
}

std::vector<std::string> python_requirements(const snapshots::FileTree& tree) {
  std::vector<std::string> raw;
  bool declared = false;
  if (auto cfg = text_of(tree, "setup.cfg")) declared = from_setup_cfg(*cfg, raw);
  if (auto py = text_of(tree, "setup.py"); py && from_setup_py(*py, raw)) declared = true;
  bool listed = false;
  if (auto pyproject = text_of(tree, "pyproject.toml")) listed = from_pyproject(*pyproject, raw);
  // This is a fallback, used when no other file declared a list; an empty declared list also rules
  // it out.
  if (auto reqs = text_of(tree, "requirements.txt"); reqs && !declared && !listed) {
    for (std::string_view line : lines_of(*reqs))
      raw.emplace_back(util::trim_unicode(line.substr(0, line.find('#'))));
  }

  std::vector<std::string> names;
  for (const std::string& entry : raw) {
    std::size_t n = 0;
    // Takes the leading name and leaves the version behind: "Flask-Login>=0.6" gives n = 11 and
    // Flask-Login. An option line such as "-r base.txt" fails the check that the first character
    // is a letter or digit. The note joins these names into a shell command unquoted, so widening
    // the accepted characters would affect that command.
    while (n < entry.size() &&
           (ascii_alnum(entry[n]) || entry[n] == '.' || entry[n] == '-' || entry[n] == '_'))
      ++n;
    if (n == 0 || !ascii_alnum(entry[0])) continue;
    if (util::trim_unicode_start(std::string_view(entry).substr(n)).starts_with(':')) continue;
    if (entry.find(';') != std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, n);
    bool seen = false;
    for (const auto& kept : names) seen = seen || ascii_equal_ignoring_case(kept, name);
    if (!seen) names.emplace_back(name);
  }
  return names;
}

std::string python_setup_note(std::string_view image, const snapshots::FileTree& tree) {
  std::string_view extra, sentence;
  if (const auto at = image.find("python:3."); at != std::string_view::npos) {
    // The offset 9 is the length of "python:3.". For "python:3.12-slim" the number parse stops at
    // the hyphen and gives 12; a tag without a number there leaves both additions empty.
    const std::string_view digits = image.substr(at + 9);
    std::uint32_t minor = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
    if (ec == std::errc() && end != digits.data()) {
      if (minor == 12) {
        extra = "setuptools ";
        sentence = " Python 3.12 no longer has distutils: setuptools provides it.";
      } else if (minor >= 13) {
        extra = "setuptools ";
        sentence = " Python 3.13 no longer has distutils or cgi: setuptools and legacy-cgi provide them.";
      }
    }
  }
  const auto names = python_requirements(tree);
  // Avoids naming setuptools twice in the pip command when the project declares it; the
  // explanatory sentence stays.
  for (const auto& n : names)
    if (ascii_equal_ignoring_case(n, "setuptools")) extra = {};
  const std::string clause =
      names.empty() ? std::string() : fmt::format(" (it declares {})", fmt::join(names, ", "));
  const std::string packages =
      names.empty() ? std::string("<packages it imports>") : fmt::format("{}", fmt::join(names, " "));
  return fmt::format(
      "\n- Nothing is installed for this project yet, neither the project nor its packages{}. For a quick "
      "check, set "
      "up and run in one command from the workspace root: python -m venv .venv && .venv/bin/pip -q install "
      "{}{} && "
      "PYTHONPATH=$PWD .venv/bin/python <check>. Keep scratch scripts in .venv/, which is kept between "
      "commands and "
      "is not part of your changes; /tmp is not kept.{}",
      clause, extra, packages, sentence);
}

}  // namespace tarn_engine::agent::package_access
