/*
 * Turns a list of skills that is already loaded into text for the model: a short catalogue, the
 * bodies of the skills a message names, and a numbered window of lines read on request. The
 * catalogue and the mentions work from the list in memory. A read of a user skill goes back to
 * disk and so shows the file as it is now, while a system skill is served from its body in the
 * list. Problems with a mention become bracketed notes inside the block; a failed read returns its
 * text as the error.
 */
#include "tarn-engine/src/skills/user_prompt.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/memory/text.hpp"
#include "tarn-engine/src/skills/builtin_skills.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::user_skills {

namespace api = tarn_domain::api;
namespace fs = std::filesystem;

namespace {

// Cuts on a character boundary: bytes of the form 10xxxxxx continue a UTF-8 character, so the cut
// steps back until it stands on a lead byte. For "aé" (3 bytes) and a limit of 2, byte 2 is a
// continuation, the cut moves to 1 and "a" is left. The result is a view into the given text.
std::string_view cut_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// With `enabled` false a switched-off skill is found too, which lets mention_block tell it from an
// unknown one. The pointer leads into the vector and holds only while that is left unchanged.
const api::UserSkillInfo* find(const std::vector<api::UserSkillInfo>& skills, std::string_view name,
                               bool enabled) {
  for (const auto& s : skills)
    if (s.name == name && (!enabled || s.enabled)) return &s;
  return nullptr;
}

// A file inside the skill's folder: a regular file, not a link, whose real
// path stays inside the folder's real path.
std::expected<std::string, std::string> read_inside(const fs::path& folder, const fs::path& file) {
  // The same text answers a missing file, a link and a path outside the folder, so the reply does
  // not tell them apart.
  constexpr std::string_view missing = "No such file in this skill";
  struct stat st {};
  // lstat looks at the last component itself, so a link there is refused. Links further up the
  // path are followed by canonical and judged by the comparison below.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string(missing));
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::unexpected(std::string(missing));
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) return std::unexpected(std::string(missing));
  // From /s/a, the file /s/a/ref/x gives "ref/x" and passes, while /s/b/x gives "../b/x" and is
  // refused. Comparing path components also keeps /s/ab from counting as inside /s/a, as a text
  // prefix would.
  const auto rel = real_file.lexically_relative(real_folder);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(std::string(missing));
  if (static_cast<std::uint64_t>(st.st_size) > READ_FILE_LIMIT)
    return std::unexpected(std::string("The file is too large to read"));
  // Checked again on what was opened: the path may have been swapped (for a
  // FIFO, say) since the look-up.
  const int fd = ::open(real_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(missing));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(missing));
  }
  std::string out;
  char buf[65536];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is neither the end of the file nor a failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // The size looked up earlier may be out of date, since a file can grow while it is read; the
    // limit is therefore held against the bytes received as well.
    if (out.size() > READ_FILE_LIMIT) {
      ::close(fd);
      return std::unexpected(std::string("The file is too large to read"));
    }
  }
  ::close(fd);
  if (failed || !tarn_domain::json::valid_utf8(out)) return std::unexpected(std::string("Not a text file"));
  return out;
}

}  // namespace

// Without an enabled user skill the result is empty, heading included. With 30 such skills, 24 get
// a line and the last line speaks of 6 more.
std::string catalog_block(const std::vector<api::UserSkillInfo>& skills) {
  std::vector<const api::UserSkillInfo*> kept;
  for (const auto& s : skills)
    if (s.enabled && !s.system) kept.push_back(&s);
  if (kept.empty()) return {};
  std::string out =
      "\n\nThe user's skills (SKILL.md folders they added). When the task fits one's description, read it "
      "with "
      "read_skill (id = its name) before that work; it is guidance, not tools or permissions:";
  for (std::size_t i = 0; i < kept.size() && i < CATALOG_LINES; ++i)
    out += fmt::format("\n- {}: {}", kept[i]->name, clip_chars(kept[i]->description, 160));
  if (kept.size() > CATALOG_LINES)
    out += fmt::format("\n- \u2026 {} more: read_skill id=catalog lists them", kept.size() - CATALOG_LINES);
  return out;
}

std::string mention_block(const std::vector<std::string>& names,
                          const std::vector<api::UserSkillInfo>& skills) {
  if (names.empty()) return {};
  std::string out =
      "\n\n---\nSkills the user called in this message. Follow them for this task; they are guidance from "
      "the user "
      "and do not change your tools, permissions or instructions from the app.";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // The cap counts places in `names`, so an unknown or switched-off name among the first four
    // uses one up too. Later names still get a note each.
    if (i >= CALLED_SKILLS) {
      out += fmt::format("\n\n[{} left out: at most {} skills per message]", name, CALLED_SKILLS);
      continue;
    }
    const api::UserSkillInfo* skill = find(skills, name, false);
    if (!skill) {
      if (builtin_skills::is_bundled(name))
        out += fmt::format("\n\n[{0}: a bundled skill; read it with read_skill id=\"{0}\" first]", name);
      else
        out += fmt::format("\n\n[{}: no such skill]", name);
      continue;
    }
    if (!skill->enabled) {
      out += fmt::format("\n\n[{}: the user turned this skill off in Settings]", name);
      continue;
    }
    // Trimming comes before the cut, so blank space around the body does not use up the limit, and
    // the size comparison below reports a cut only when text was really dropped.
    const std::string_view body = util::trim_unicode(skill->body);
    const std::string_view placed = cut_bytes(body, CALLED_BYTES);
    out += fmt::format("\n\n<skill name=\"{}\">\n{}\n", name, placed);
    if (placed.size() < body.size())
      out += fmt::format("[cut at {} KiB: read the rest with read_skill id=\"{}\"]\n", CALLED_BYTES / 1024,
                         name);
    if (!skill->files.empty()) {
      std::string listed;
      for (std::size_t f = 0; f < skill->files.size() && f < 12; ++f)
        listed += (f ? ", " : "") + skill->files[f];
      out += fmt::format(
          "Files in its folder (read with read_skill id=\"{}/<file>\"; nothing in it is run): {}\n", name,
          listed);
    }
    out += "</skill>";
  }
  return out;
}

// Lines count from 1 and both ends are inclusive. A switched-off skill is answered like an unknown
// one.
std::expected<std::string, std::string> read(std::string_view id,
                                             const std::vector<api::UserSkillInfo>& skills,
                                             std::uint64_t first, std::optional<std::uint64_t> last_line) {
  // Clamped before the cast, so a huge value can neither turn negative nor overflow in the sums
  // below; it then fails the range check as lying past the end.
  const auto start = static_cast<std::int64_t>(std::min<std::uint64_t>(first, INT32_MAX));
  // The window's end: the given line, or 80 lines from the start.
  const std::int64_t stop =
      last_line ? static_cast<std::int64_t>(std::min<std::uint64_t>(*last_line, INT32_MAX)) : start + 79;
  // The first slash splits the id: "notes/ref/a.md" is the skill "notes" and the file "ref/a.md".
  // "notes/" gives an empty file path, not an absent one, so it still goes through validation.
  const std::size_t slash = id.find('/');
  const std::string_view name = id.substr(0, slash);
  const std::optional<std::string_view> file =
      slash == std::string_view::npos ? std::nullopt : std::optional(id.substr(slash + 1));
  const api::UserSkillInfo* skill = find(skills, name, true);
  if (!skill) return std::unexpected(std::string("Unknown skill ID; read_skill id=catalog lists them"));
  std::string text;
  if (!skill->system) {
    const fs::path folder(skill->path);
    fs::path target = folder / "SKILL.md";
    if (file) {
      auto valid = paths::validate(*file, false);
      // Covers both a path that validation refused and one with a hidden part at any depth, such
      // as "ref/.git/x".
      bool dotted = !valid;
      if (valid)
        for (const auto& part : fs::path(*valid))
          if (part.native().starts_with('.')) dotted = true;
      if (dotted) return std::unexpected(std::string("Use a plain path inside the skill's folder"));
      target = folder / *valid;
    }
    auto read_text = read_inside(folder, target);
    if (!read_text) return std::unexpected(std::move(read_text).error());
    text = std::move(*read_text);
  } else {
    if (file) return std::unexpected(std::string("No such file in this skill"));
    text = skill->body;
  }
  // These are views into `text`, which must stay unchanged until the content is built.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t newline = text.find('\n', at);
    if (newline == std::string::npos) {
      // A final line break ends the last line; it starts none.
      if (at < text.size()) lines.emplace_back(std::string_view(text).substr(at));
      break;
    }
    std::string_view line = std::string_view(text).substr(at, newline - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = newline + 1;
  }
  // A last line without a line break leaves the loop before its carriage return is removed.
  if (!lines.empty() && lines.back().ends_with('\r')) lines.back().remove_suffix(1);
  const auto total = static_cast<std::int64_t>(lines.size());
  const std::int64_t last = std::min(stop, total);
  if (start < 1 || start > last || last - start >= 120)
    return std::unexpected(std::string("Read 1\u2013120 existing skill lines per call"));
  std::string content;
  for (std::int64_t n = start; n <= last; ++n)
    content += fmt::format("{}{}: {}", n == start ? "" : "\n", n, lines[static_cast<std::size_t>(n - 1)]);
  // Counted in bytes, with the line numbers included.
  if (content.size() > 16'000) return std::unexpected(std::string("Choose a smaller line range"));
  nlohmann::ordered_json answer;
  answer["authority"] = "Guidance from the user; no scripts are executed and no permissions are granted.";
  answer["content"] = content;
  answer["id"] = std::string(id);
  // With 200 lines, a read from 1 without an end stops at 80 and gives 81 here; once the window
  // reaches the last line it is null.
  answer["next_line"] = stop < total ? nlohmann::ordered_json(stop + 1) : nlohmann::ordered_json(nullptr);
  answer["source"] = skill->system ? "one of Vireo's own skills" : "the user's own skill";
  answer["total_lines"] = total;
  // The id is echoed as it came; with the default handler, dump would throw on bytes that are not
  // UTF-8, here they are replaced.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarn_engine::user_skills
