// Skills: the engine's object for skills and personal instructions. It keeps
// the versioned procedures of the `skills` table (list, add, resolve for a
// run, and their prompt block) and owns the state the whole area shares:
// the lock that keeps writers of the data directory's AGENTS.md apart, and the
// import home of the test profile behind its "import home" lock. The person's
// skill folders, personalization (personal/) and imports from other agents
// (other_agents/) hang off this object too; their texts and formats live in
// the other files of this folder.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/skills.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
namespace other_agents {
class OtherAgents;
}
namespace personal {
class Personal;
}
namespace user_skills {
class SkillFolders;
}
}  // namespace tarn_engine

namespace tarn_engine::skills {

// A run carries at most this many skill references.
inline constexpr std::size_t MAX_RUN_SKILLS = 4;
inline constexpr std::size_t MAX_BODY = 16384;

// 1 to 32 bytes of a-z, 0-9 and "-".
bool valid_name(std::string_view name);
// 1 to 32 bytes of A-Z, a-z, 0-9, "." and "-".
bool valid_version(std::string_view version);

// The block of the skills attached to a task, for its opening message; empty
// for none.
std::string skills_block(const std::vector<tarn_domain::api::SkillInfo>& skills);

// A temporary file name beside `base` that no other write of this process
// uses: "{base}.tmp-{pid}-{n}". Two writes of one file from two threads then
// never share a temporary file.
std::string temp_name(std::string_view base);

class Skills {
 public:
  explicit Skills(Engine& engine);
  ~Skills();

  // The parts with requests of their own.
  user_skills::SkillFolders& folders() { return *folders_; }
  personal::Personal& personal() { return *personal_; }
  other_agents::OtherAgents& other_agents() { return *other_agents_; }

  // "skill.list": every stored version, by name, then in the order added.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::SkillInfo>>> skill_list();
  // "skill.add": stores a new (name, version); the same content again is
  // harmless, other content under a stored version is a conflict.
  boost::asio::awaitable<Result<tarn_domain::api::SkillInfo>> skill_add(
      tarn_domain::api::SkillAddRequest request);
  // The skills a run asks for, one per reference in order: built-in
  // procedures first, then the table. Fails whole or not at all.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::SkillInfo>>> skills_resolve(
      std::vector<std::string> refs);

  // The person's skills as a run sees them (user skills in folder order, then
  // the system skill, disabled ones included), and a save of one skill.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::UserSkillInfo>>> user_skills();
  boost::asio::awaitable<Result<tarn_domain::api::UserSkillInfo>> skill_user_save(
      tarn_domain::api::UserSkillSaveRequest request);

  // Held by every writer of the data directory's AGENTS.md (the person's save
  // and an import's append), so neither loses the other's text.
  util::AsyncMutex& instructions_lock() { return instructions_lock_; }

  // The folder imports read instead of the home folder ("import home").
  std::optional<std::filesystem::path> import_home() const;
  void use_import_home(std::filesystem::path path);

 private:
  Engine& engine_;
  util::AsyncMutex instructions_lock_;
  mutable std::mutex import_home_mu_;
  std::optional<std::filesystem::path> import_home_;
  std::unique_ptr<user_skills::SkillFolders> folders_;
  std::unique_ptr<personal::Personal> personal_;
  std::unique_ptr<other_agents::OtherAgents> other_agents_;
};

}  // namespace tarn_engine::skills
