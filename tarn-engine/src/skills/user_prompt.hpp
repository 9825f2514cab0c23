// How a run sees the person's skills: the catalogue of enabled skills, the
// full text of the skills its message links ("[label](skill://name)"), the
// reader behind read_skill for user and system skills, and the save_skill
// tool's definition. Every text tells the model a skill is guidance and
// never changes its tools or permissions.
#pragma once
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/skills.hpp"

namespace tarn_engine::user_skills {

inline constexpr std::size_t CATALOG_LINES = 24;
inline constexpr std::size_t CALLED_SKILLS = 4;
inline constexpr std::size_t CALLED_BYTES = 16'384;
inline constexpr std::uint64_t READ_FILE_LIMIT = 524'288;

std::string catalog_block(const std::vector<tarn_domain::api::UserSkillInfo>& skills);
std::string mention_block(const std::vector<std::string>& names,
                          const std::vector<tarn_domain::api::UserSkillInfo>& skills);
// `mentioned`, `read` and `save_definition` are declared with the SKILL.md format (skill_file.hpp).

}  // namespace tarn_engine::user_skills
