// The SKILL.md format of a user skill folder: reading and writing it exactly,
// the rules for names, descriptions and instructions, the engine's one
// system skill, and the skill links of a message. Pure functions over text;
// an error is a message for the person that the caller wraps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/skills.hpp"

namespace tarn_engine::user_skills {

inline constexpr std::size_t MAX_NAME = 64;
inline constexpr std::size_t MAX_DESCRIPTION = 1024;
inline constexpr std::size_t MAX_INSTRUCTIONS = 16384;
inline constexpr std::string_view SYSTEM_SKILL = "skill-creator";

// The content of one SKILL.md. `extra` keeps the other front-matter keys
// ("key: value" and their non-blank continuation lines) for a rewrite.
struct Parsed {
  std::string name;
  std::string description;
  std::vector<std::string> extra;
  std::string body;

  bool operator==(const Parsed&) const = default;
};

// Segments of a-z and 0-9 joined by single hyphens, 1 to 64 bytes.
bool valid_name(std::string_view name);
// The words (split at any Unicode white space) joined by single spaces.
std::string one_line(std::string_view text);
// At most `max` characters, the last one "…" when cut.
std::string clip_chars(std::string_view text, std::size_t max);
// The first failing rule's message, or nothing.
std::expected<void, std::string> check_fields(std::string_view name, std::string_view description,
                                              std::string_view instructions);

std::expected<Parsed, std::string> parse(std::string_view text);
// A front-matter value with its continuation lines, as text.
std::string scalar(std::string_view value, const std::vector<std::string>& continuation);
// A value as written into the front matter: plain, or double-quoted.
std::string yaml_value(std::string_view text);
std::string render(std::string_view name, std::string_view description, const std::vector<std::string>& extra,
                   std::string_view body);

// The engine's own skills (one), enabled unless named in `disabled`.
std::vector<tarn_domain::api::UserSkillInfo> system_skills(
    const std::set<std::string, std::less<>>& disabled);

// The skill names a message links to ("[label](skill://name)"), in order of
// first appearance, each once.
std::vector<std::string> mentioned(std::string_view text);

// The save-skill tool as the model is offered it.
nlohmann::json save_definition();

// Lines `start` to `end` (80 lines when absent) of an enabled user or system
// skill, or of a file in its folder ("name/path"), as the read-skill tool
// answers them; or the message for the model.
std::expected<std::string, std::string> read(std::string_view id,
                                             const std::vector<tarn_domain::api::UserSkillInfo>& skills,
                                             std::uint64_t start, std::optional<std::uint64_t> end);

}  // namespace tarn_engine::user_skills
