// SkillFolders: the requests on the person's skill folders ("skill.user_list",
// "skill.user_save", "skill.user_enable", "skill.user_import"), the set of
// switched-off skills (the `meta` row "skills.disabled", changed in one write
// transaction each so concurrent switches all stay), the one-time conversion
// of the versioned skills into folders, and the run's list of skills.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/api/skills.hpp"
#include "tarn-engine/src/skills/user_folders.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::user_skills {

inline constexpr std::string_view DISABLED_KEY = "skills.disabled";
inline constexpr std::string_view CONVERTED_KEY = "skills.legacy_converted";

class SkillFolders {
 public:
  explicit SkillFolders(Engine& engine) : engine_(engine) {}

  boost::asio::awaitable<Result<tarn_domain::api::UserSkillListResponse>> skill_user_list();
  boost::asio::awaitable<Result<tarn_domain::api::UserSkillInfo>> skill_user_save(
      tarn_domain::api::UserSkillSaveRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::UserSkillListResponse>> skill_user_enable(
      tarn_domain::api::UserSkillEnableRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::UserSkillInfo>> skill_user_import(
      tarn_domain::api::UserSkillImportRequest request);

  boost::asio::awaitable<Result<Disabled>> disabled_skills();
  boost::asio::awaitable<Result<void>> convert_legacy_skills();
  // The run's skills: the listing's skills, switched-off ones included.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::UserSkillInfo>>> user_skills();
  // A new skill of a name the person once switched off starts switched on.
  boost::asio::awaitable<Result<void>> clear_disabled(std::string name);
  std::filesystem::path skills_root() const;

 private:
  boost::asio::awaitable<Result<void>> set_enabled(std::string name, bool enabled);

  Engine& engine_;
};

Disabled parse_disabled(const std::optional<std::string>& text);

}  // namespace tarn_engine::user_skills
