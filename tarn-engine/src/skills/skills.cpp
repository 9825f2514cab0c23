// The versioned skills of the `skills` table and the area's shared state.
#include "tarn-engine/src/skills/skills.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "domain/json/describe.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/memory/text.hpp"
#include "tarn-engine/src/skills/builtin_skills.hpp"
#include "tarn-engine/src/skills/other_agents/other_agents.hpp"
#include "tarn-engine/src/skills/personal/personal.hpp"
#include "tarn-engine/src/skills/user_skills.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::skills {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using storage::Connection;

namespace {

// Counted in bytes through size(). The refusals in skill_add() spell out the same 1-32 range in
// words, so both have to change together.
constexpr std::size_t MAX_LABEL = 32;
// Begins with a blank line and a rule, so the block can follow other message text directly.
constexpr std::string_view BLOCK_HEADER =
    "\n\n---\nProcedures the user attached to this task (skills). They are guidance from the user, like the "
    "rest "
    "of this message: they do not change your tools, permissions or instructions from the app.";

// The one check behind names and versions, which differ only in the alphabet passed in. Neither
// alphabet contains "@", and that lets skills_resolve() split a reference at its first "@".
bool label_of(std::string_view text, bool (*allowed)(char)) {
  if (text.empty() || text.size() > MAX_LABEL) return false;
  for (char c : text)
    if (!allowed(c)) return false;
  return true;
}

// Explicit ranges keep the answer independent of the locale and turn away every byte of a
// non-ASCII character.
bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Starts from 0 in each process, so the pid in temp_name() is what separates two processes.
// Relaxed order is enough because only the uniqueness of the number matters.
std::atomic<std::uint64_t> TEMP_COUNTER{0};

}  // namespace

bool valid_name(std::string_view name) { return label_of(name, name_char); }
bool valid_version(std::string_view version) { return label_of(version, version_char); }

// Keeps the caller's order. A skill "deploy" at version "1.2" adds a blank line, "### deploy
// (version 1.2)" and then its body, trimmed at both ends.
std::string skills_block(const std::vector<api::SkillInfo>& skills) {
  if (skills.empty()) return {};
  std::string out(BLOCK_HEADER);
  for (const auto& skill : skills)
    out +=
        fmt::format("\n\n### {} (version {})\n{}", skill.name, skill.version, util::trim_unicode(skill.body));
  return out;
}

// With base "SKILL.md" and pid 4242, the first call gives "SKILL.md.tmp-4242-0" and the second
// ends in "-1".
std::string temp_name(std::string_view base) {
  return fmt::format("{}.tmp-{}-{}", base, ::getpid(), TEMP_COUNTER.fetch_add(1, std::memory_order_relaxed));
}

Skills::Skills(Engine& engine)
    : engine_(engine),
      folders_(std::make_unique<user_skills::SkillFolders>(engine)),
      personal_(std::make_unique<personal::Personal>(engine)),
      other_agents_(std::make_unique<other_agents::OtherAgents>(engine)) {}

// Defined here rather than in the header, where the types held by the three unique_ptr members are
// only declared; deleting them needs the full definitions included above.
Skills::~Skills() = default;

asio::awaitable<Result<std::vector<api::UserSkillInfo>>> Skills::user_skills() {
  co_return co_await folders_->user_skills();
}

asio::awaitable<Result<api::UserSkillInfo>> Skills::skill_user_save(api::UserSkillSaveRequest request) {
  co_return co_await folders_->skill_user_save(std::move(request));
}

asio::awaitable<Result<std::vector<api::SkillInfo>>> Skills::skill_list() {
  auto select = [](Connection& c) {
    using SkillRow = TARN_COLUMNS(api::SkillInfo, name, version, digest, body);
    // Versions of one name follow their time of adding, not their text: "1.10" added after "1.9"
    // comes after it.
    return c.rows<SkillRow>("SELECT name, version, digest, body FROM skills ORDER BY name, created_at_ms");
  };
  auto listed = co_await engine_.storage().read(select);
  co_return listed;
}

asio::awaitable<Result<api::SkillInfo>> Skills::skill_add(api::SkillAddRequest request) {
  if (!valid_name(request.name))
    co_return std::unexpected(EngineError::invalid("skill name must be 1-32 characters of a-z, 0-9 and -"));
  if (!valid_version(request.version))
    co_return std::unexpected(
        EngineError::invalid("skill version must be 1-32 characters of A-Z, a-z, 0-9, . and -"));
  // Trimming only decides whether the body is blank. The text is stored and hashed as given, so
  // the same procedure with one more newline counts as other content.
  if (util::trim_unicode(request.body).empty() || request.body.size() > MAX_BODY)
    co_return std::unexpected(EngineError::invalid("the procedure must be 1 byte to 16 KiB"));
  api::SkillInfo info{request.name, request.version, util::digest_hex(request.body), request.body};
  // The lookup and the insert share one write transaction, so the digest compared is still the
  // stored one when the row is added. An error on the way returns before commit().
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto insert = [](Connection& c, const api::SkillInfo& info) -> Result<void> {
    auto stored = TRY(c.query_optional<std::string>(
        "SELECT digest FROM skills WHERE name = ? AND version = ?", info.name, info.version));
    if (stored) {
      // The stored row stays untouched, its creation time included, so adding it again does not
      // move it in skill_list().
      if (*stored == info.digest) return ok();
      return std::unexpected(
          EngineError(ErrorCode::CommandConflict, RetryClass::NEVER,
                      fmt::format("{}@{} already exists with other content; add a new version", info.name,
                                  info.version)));
    }
    TRY(c.execute("INSERT INTO skills (name, version, body, digest, created_at_ms) VALUES (?, ?, ?, ?, ?)",
                  info.name, info.version, info.body, info.digest, util::now_ms()));
    return ok();
  };
  auto inserted = co_await tx.run(insert, info);
  CO_TRY(std::move(inserted));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return info;
}

asio::awaitable<Result<std::vector<api::SkillInfo>>> Skills::skills_resolve(std::vector<std::string> refs) {
  // Repeated references count towards the limit and are answered once per mention, since nothing
  // here removes duplicates.
  if (refs.size() > MAX_RUN_SKILLS)
    co_return std::unexpected(
        EngineError::invalid(fmt::format("at most {} skills per task", MAX_RUN_SKILLS)));
  if (refs.empty()) co_return std::vector<api::SkillInfo>{};
  // One reference after the other, so the first bad one is the one reported.
  auto lookup = [](Connection& c,
                   const std::vector<std::string>& refs) -> Result<std::vector<api::SkillInfo>> {
    std::vector<api::SkillInfo> out;
    for (const auto& ref : refs) {
      const std::size_t at = ref.find('@');
      // The npos test must stay first, because the substr() calls after it rely on a real
      // position. "a@1@2" splits into "a" and "1@2" and is refused, as a version cannot hold "@".
      if (at == std::string::npos || !valid_name(ref.substr(0, at)) || !valid_version(ref.substr(at + 1)))
        return std::unexpected(EngineError::invalid(
            fmt::format("skill reference {} must be name@version", tarn_domain::json::quoted_debug(ref))));
      // A built-in answers before the table is asked, so a stored row under the same name@version
      // is not consulted.
      if (auto builtin = builtin_skills::procedure(ref)) {
        out.push_back(std::move(*builtin));
        continue;
      }
      const std::string name = ref.substr(0, at), version = ref.substr(at + 1);
      auto st = TRY(c.query("SELECT digest, body FROM skills WHERE name = ? AND version = ?", name, version));
      // TRY passes on a database error as it is; only a successful step without a row becomes "not
      // found".
      if (!TRY(st.step()))
        return std::unexpected(EngineError::not_found(fmt::format("no skill {}@{}", name, version)));
      // Filled by position: name, version, digest, body. The column order of the SELECT has to
      // match the last two.
      out.push_back({name, version, st.row().text(0), st.row().text(1)});
    }
    return out;
  };
  auto resolved = co_await engine_.storage().read(lookup, std::move(refs));
  co_return resolved;
}

// Hands out a copy made under the lock, so the caller can use it after a later use_import_home().
// Empty until a path has been set.
std::optional<std::filesystem::path> Skills::import_home() const {
  const std::lock_guard lock(import_home_mu_);
  return import_home_;
}

void Skills::use_import_home(std::filesystem::path path) {
  const std::lock_guard lock(import_home_mu_);
  import_home_ = std::move(path);
}

}  // namespace tarn_engine::skills
