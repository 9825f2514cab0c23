// The SKILL.md reader and writer, the field rules and the system skill.
#include "tarn-engine/src/skills/skill_file.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "domain/json/describe.hpp"
#include "tarn-engine/src/memory/text.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::user_skills {

namespace api = tarn_domain::api;
using memory::char_count;
using util::trim_unicode;

namespace {

constexpr std::string_view CREATOR_DESCRIPTION =
    "Create a new skill with Vireo: it asks what the skill is for, drafts its SKILL.md and saves it once you "
    "approve.";
// The limits named in this text, 64 characters and 16 KiB, are repeated in the messages of
// check_fields, and the tool name save_skill in save_definition; they have to change together.
constexpr std::string_view CREATOR_BODY =
    "Help the user write a skill: a reusable set of instructions Vireo reads when a task fits it.\n"
    "1. Ask what the skill should help with, one or two concrete examples of tasks it should handle, and "
    "anything "
    "it must always or never do. Use ask_user for open questions; skip what the user already said.\n"
    "2. Draft it: a name (lowercase words joined by hyphens, at most 64 characters), a one- or two-sentence "
    "description that says what it does and when to use it (the agent decides from the description alone, so "
    "name "
    "the situations), and the instructions as short imperative steps, with an example where it helps. Keep "
    "the "
    "instructions under 16 KiB and specific to this user's way of working.\n"
    "3. Show the draft in your answer and ask the user to approve or change it. Do not save before they "
    "approve.\n"
    "4. When they approve, call save_skill once with the name, description and instructions. If the name is "
    "taken, "
    "suggest another and ask again.\n"
    "5. Finish by telling them it is saved under Skills in Settings, that Vireo uses it when a task fits its "
    "description, and that they can call it directly with $<name> in the composer.\n"
    "Never put secrets, keys or passwords in a skill.";

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

// Searches the source text and not the output, so replacing a backslash with two does not match
// its own result. `from` must not be empty, or the search would not move forward.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  out.append(text, at);
  return out;
}

// One top-level key with the text on its line and the raw lines below it that are indented or
// blank. scalar() joins them, or parse() hands them on.
struct FrontEntry {
  std::string key;
  std::string value;
  std::vector<std::string> continuation;
};

}  // namespace

// Hyphens must stand singly between other characters: "code-review" passes, while "-a", "a--b" and
// "a-" fail, the last one at the final return.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME) return false;
  bool after_hyphen = true;  // the start counts as one: no leading hyphen
  for (char c : name) {
    if (c == '-') {
      if (after_hyphen) return false;
      after_hyphen = true;
    } else if (lower_or_digit(c)) {
      after_hyphen = false;
    } else {
      return false;
    }
  }
  return !after_hyphen;
}

std::string one_line(std::string_view text) { return memory::tidy(text); }

// The ellipsis takes one of the `max` places: ten characters with a limit of 5 ask for the first
// four and add the mark. Zero is handled apart because max - 1 would wrap around to a huge number.
std::string clip_chars(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  std::string out = max == 0 ? std::string() : memory::clip_chars(text, max - 1);
  return out + "…";
}

// The description is measured trimmed and in characters, the instructions in bytes as given. Empty
// instructions pass.
std::expected<void, std::string> check_fields(std::string_view name, std::string_view description,
                                              std::string_view instructions) {
  if (!valid_name(name))
    return std::unexpected(
        "a skill's name is lowercase letters, digits and single hyphens, at most 64 characters");
  const std::string_view trimmed = trim_unicode(description);
  if (trimmed.empty() || char_count(trimmed) > MAX_DESCRIPTION)
    return std::unexpected("describe what the skill does and when to use it (1-1024 characters)");
  if (instructions.size() > MAX_INSTRUCTIONS)
    return std::unexpected("the instructions are limited to 16 KiB");
  return {};
}

// Turns a frontmatter value and its continuation lines into one string. The first character picks
// the form: > or | for a block, a quote for a quoted value, anything else for plain text.
std::string scalar(std::string_view value, const std::vector<std::string>& continuation) {
  if (value.starts_with('>') || value.starts_with('|')) {
    // Just the first character counts, so >- and |+ act like > and |. With |, the lines "  a" and
    // "  b" give "a", a line break and "b"; with > they give "a b".
    const std::string_view join = value.front() == '|' ? "\n" : " ";
    std::string out;
    for (std::size_t i = 0; i < continuation.size(); ++i) {
      if (i) out += join;
      out += trim_unicode(continuation[i]);
    }
    return std::string(trim_unicode(out));
  }
  std::string text;
  if (value.starts_with('\'')) {
    std::string_view inner = value.substr(1);
    if (inner.ends_with('\'')) inner.remove_suffix(1);
    // Inside single quotes a doubled quote stands for one, so 'it''s' gives it's.
    text = replace_all(std::string(inner), "''", "'");
  } else if (value.starts_with('"')) {
    std::string_view inner = value.substr(1);
    if (inner.ends_with('"')) inner.remove_suffix(1);
    // One pass, so that an escaped backslash before an "n" stays a backslash
    // and a saved description reads back as it was written.
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\\' || i + 1 == inner.size()) {
        text += inner[i];
        continue;
      }
      // An escaped n becomes a space, which keeps the value on one line. An escape not listed
      // keeps its backslash, so \d stays \d.
      switch (const char next = inner[++i]) {
        case 'n':
          text += ' ';
          break;
        case 't':
          text += '\t';
          break;
        case '"':
        case '\\':
        case '/':
          text += next;
          break;
        default:
          text += '\\';
          text += next;
      }
    }
  } else {
    // A # starts a comment just after a space: "fast # note" gives "fast", while "C# code" stays
    // whole. With no comment, find gives npos and substr takes everything.
    const std::size_t comment = value.find(" #");
    text = std::string(value.substr(0, comment));
  }
  std::string out;
  // Joins the pieces with single spaces and drops empty ones, so blank continuation lines leave no
  // gap.
  auto add = [&out](std::string_view piece) {
    piece = trim_unicode(piece);
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
  };
  add(text);
  for (const auto& line : continuation) add(line);
  return out;
}

// Splits the text into frontmatter entries and body. Without an opening --- on the first line or a
// closing line it fails with a message; a missing name or description is not an error here.
std::expected<Parsed, std::string> parse(std::string_view text) {
  // Drops a UTF-8 byte order mark, which would otherwise keep the first line from equalling ---.
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Each line with where the text after its line break begins.
  std::size_t at = 0;
  // Gives the next line without its line break, LF or CRLF, and leaves `at` behind it. A last line
  // without a break is still returned.
  auto next_line = [&text, &at](std::string_view& line) {
    if (at >= text.size()) return false;
    const std::size_t end = text.find('\n', at);
    line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  };
  std::string_view line;
  if (!next_line(line) || util::trim_unicode_end(line) != "---")
    return std::unexpected("SKILL.md must start with a --- frontmatter block");
  std::vector<FrontEntry> entries;
  bool closed = false;
  while (next_line(line)) {
    const std::string_view end_trimmed = util::trim_unicode_end(line);
    if (end_trimmed == "---" || end_trimmed == "...") {
      closed = true;
      break;
    }
    // Tested before comments and keys: an indented "# x" or "a: b" may be part of a block or
    // nested value, so it stays with the entry above. Such lines before the first key are dropped.
    if (line.starts_with(' ') || line.starts_with('\t') || blank(line)) {
      if (!entries.empty()) entries.back().continuation.emplace_back(line);
      continue;
    }
    if (trim_unicode(line).starts_with('#')) continue;
    // The first colon splits, so "description: Use when: x" has the value "Use when: x".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected(
          fmt::format("frontmatter line {} is not key: value", tarn_domain::json::quoted_debug(line)));
    entries.push_back({std::string(trim_unicode(line.substr(0, colon))),
                       std::string(trim_unicode(line.substr(colon + 1))),
                       {}});
  }
  if (!closed) return std::unexpected("SKILL.md's frontmatter has no closing ---");
  // `at` now stands behind the closing line, so the body starts here; leading line breaks go, but
  // the indentation of its first line stays.
  std::string_view body = text.substr(at);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  Parsed parsed;
  parsed.body = std::string(body);
  // When name or description occurs twice, the last one wins.
  for (const auto& entry : entries) {
    if (entry.key == "name") {
      parsed.name = scalar(entry.value, entry.continuation);
    } else if (entry.key == "description") {
      parsed.description = scalar(entry.value, entry.continuation);
    } else {
      // Other keys are kept as text lines, not interpreted, so render() can write them back.
      // Continuation lines keep their indentation, which nested YAML depends on.
      parsed.extra.push_back(fmt::format("{}: {}", entry.key, entry.value));
      for (const auto& c : entry.continuation)
        if (!blank(c)) parsed.extra.push_back(c);
    }
  }
  return parsed;
}

namespace {

// Plain words a YAML reader takes for something other than text: YAML 1.1's
// booleans, null, integers (sexagesimal too), floats, timestamps and the
// merge and value keys, as PyYAML and most SKILL.md readers resolve them.
bool reads_as_non_text(std::string_view text) {
  // Compiled once, at the first call. The match must cover the whole text: "no" and "12:30" count
  // as non-text, while "no thanks" and "1.2.3" do not.
  static const RE2 re(
      "(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|~|null|Null|NULL|<<|="
      "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?"
      "[0-9])+"
      "|[-+]?[0-9][0-9_]*\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

std::string yaml_value(std::string_view text) {
  // The indicators a plain value may not start with, "," "]" and "}" among
  // them: YAML readers refuse those there.
  constexpr std::string_view SPECIAL_FIRST = "!%[{>#|?\"'@`-&*,]}";
  // A value stays unquoted when a YAML reader would take it as the same text. "Fix: bugs" holds ":
  // " and would read as a nested key, so it is quoted.
  const bool plain = !text.empty() && SPECIAL_FIRST.find(text.front()) == std::string_view::npos &&
                     text.find(": ") == std::string_view::npos && text.find(" #") == std::string_view::npos &&
                     !text.ends_with(':') && !reads_as_non_text(text);
  if (plain) return std::string(text);
  // Backslashes go first. In the other order the backslash added before a quote would itself be
  // doubled, and the quote would end the string early. scalar() undoes both in its double-quote
  // branch.
  std::string escaped = replace_all(std::string(text), "\\", "\\\\");
  escaped = replace_all(std::move(escaped), "\"", "\\\"");
  return fmt::format("\"{}\"", escaped);
}

// Writes the form parse() reads. The `extra` lines go out unchanged, so they must already be valid
// frontmatter, as parse() collects them, without a second name or description.
std::string render(std::string_view name, std::string_view description, const std::vector<std::string>& extra,
                   std::string_view body) {
  std::string out =
      fmt::format("---\nname: {}\ndescription: {}\n", yaml_value(name), yaml_value(description));
  for (const auto& line : extra) {
    out += line;
    out += '\n';
  }
  out += "---\n\n";
  out += trim_unicode(body);
  out += '\n';
  return out;
}

// Built from constants on each call, with no path and no files. The skill is enabled unless its
// name is in `disabled`.
std::vector<api::UserSkillInfo> system_skills(const std::set<std::string, std::less<>>& disabled) {
  api::UserSkillInfo creator{.name = std::string(SYSTEM_SKILL),
                             .description = std::string(CREATOR_DESCRIPTION),
                             .body = std::string(CREATOR_BODY),
                             .enabled = !disabled.contains(SYSTEM_SKILL),
                             .path = {},
                             .files = {},
                             .updated_at_ms = std::string(1, '0'),
                             .system = true};
  return {std::move(creator)};
}

std::vector<std::string> mentioned(std::string_view text) {
  constexpr std::string_view LINK = "](skill://";
  std::vector<std::string> names;
  for (std::size_t hit = text.find(LINK); hit != std::string_view::npos; hit = text.find(LINK, hit + 1)) {
    const std::size_t start = hit + LINK.size();
    std::size_t end = start;
    while (end < text.size() && (lower_or_digit(text[end]) || text[end] == '-')) ++end;
    if (end >= text.size() || text[end] != ')') continue;
    const std::string_view name = text.substr(start, end - start);
    if (!valid_name(name)) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

// The function definition a model sees for save_skill. The length limits appear just in the
// descriptions, not as schema rules, so they do not replace check_fields.
nlohmann::json save_definition() {
  using nlohmann::json;
  // The double braces matter: nlohmann makes an object of a list of pairs that start with a
  // string, while a single {"type", "string"} would become an array of two strings.
  const json properties{
      {"name", {{"type", "string"}, {"description", "lowercase-words-with-hyphens, at most 64 characters"}}},
      {"description",
       {{"type", "string"}, {"description", "what it does and when to use it, at most 1024 characters"}}},
      {"instructions", {{"type", "string"}}}};
  return json{
      {"type", "function"},
      {"function",
       {{"name", "save_skill"},
        {"description",
         "Save a new skill to the user's skills after they approved the draft. Never overwrites an existing "
         "skill."},
        {"parameters",
         {{"type", "object"},
          {"properties", properties},
          {"required", json::array({"name", "description", "instructions"})},
          {"additionalProperties", false}}}}}};
}

}  // namespace tarn_engine::user_skills
