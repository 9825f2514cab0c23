// Stand-ins for the person's skill folders until they are built: no user
// skills, and a save that says so. The file goes when the folders land.
// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"
#include "tarn-engine/src/skills/skills.hpp"

namespace tarn_engine::skills {

namespace api = tarn_domain::api;
namespace asio = boost::asio;

asio::awaitable<Result<std::vector<api::UserSkillInfo>>> Skills::user_skills() {
  co_return ::tarn_engine::user_skills::system_skills({});
}

asio::awaitable<Result<api::UserSkillInfo>> Skills::skill_user_save(api::UserSkillSaveRequest) {
  co_return std::unexpected(error::EngineError::invalid("user skills are not available in this engine yet"));
}

}  // namespace tarn_engine::skills

namespace tarn_engine::user_skills {

std::expected<std::string, std::string> read(std::string_view,
                                             const std::vector<tarn_domain::api::UserSkillInfo>&,
                                             std::uint64_t, std::optional<std::uint64_t>) {
  return std::unexpected("Unknown skill ID; read_skill id=catalog lists them");
}

}  // namespace tarn_engine::user_skills
