// The person's skill folders on disk: `skills` in the data directory, one
// folder per skill named as the skill, each with its SKILL.md and any files
// it refers to (never run). Reading one folder, listing a skill's files,
// scanning the skills folder, copying a folder in and installing it. All of
// it is synchronous file work for the blocking pool; failures are texts for
// the person, which the callers turn into errors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "domain/api/skills.hpp"

namespace tarn_engine::user_skills {

using Disabled = std::set<std::string, std::less<>>;

inline constexpr std::uint64_t SKILL_FILE_LIMIT = 262'144;
inline constexpr std::size_t LISTED_ENTRIES = 500;
inline constexpr std::size_t LISTED_FILES = 50;
inline constexpr std::size_t COPIED_FILES = 300;
inline constexpr std::uint64_t COPIED_BYTES = 20'971'520;

std::expected<tarn_domain::api::UserSkillInfo, std::string> read_folder(const std::filesystem::path& folder,
                                                                        const Disabled& disabled);
std::vector<std::string> folder_files(const std::filesystem::path& folder);
std::pair<std::vector<tarn_domain::api::UserSkillInfo>, std::vector<tarn_domain::api::UserSkillProblem>> list(
    const std::filesystem::path& root, const Disabled& disabled);
std::expected<std::filesystem::path, std::string> copy_folder(const std::filesystem::path& source,
                                                              const std::filesystem::path& root,
                                                              const std::string& name);
std::expected<std::filesystem::path, std::string> install(const std::filesystem::path& source,
                                                          const std::filesystem::path& root);
// SKILL.md and its kind, through a temporary sibling of its own.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes);

// A name as a Debug-style quoted text: in double quotes, with backslash escapes.
std::string debug_quoted(std::string_view text);

}  // namespace tarn_engine::user_skills
