
/*
 * Serves the requests to list, save, switch and import skills. The skills themselves are folders
 * on disk, while the set of switched-off names is one JSON array in the database's meta table; a
 * name missing from it is on. Disk work runs as blocking jobs that get their own copy of the paths
 * and of that set, and the coroutines around them keep the set in step. As folder and database
 * cannot change in one transaction, the order of the steps decides what an interruption leaves
 * behind.
 */
#include "tarn-engine/src/skills/user_skills.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/platform/rename.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/skills/builtin_skills.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::user_skills {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
namespace fs = std::filesystem;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// Relies on `key` being unique in meta: a second write for a key replaces its value.
constexpr std::string_view UPSERT =
    "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

std::string disabled_text(const Disabled& set) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& n : set) names.push_back(n);  // std::set keeps ascending byte order
  return names.dump();
}

// Sorts failures by their wording: a text containing "already exists" becomes a conflict, any
// other an invalid request. Rewording those messages changes the error code the caller gets.
EngineError save_error(std::string message) {
  if (message.find("already exists") != std::string::npos)
    return EngineError(ErrorCode::CommandConflict, RetryClass::NEVER, std::move(message));
  return EngineError::invalid(std::move(message));
}

// No previous_name means a new skill, the same name an edit in place, and a different one a
// rename. `disabled` is handed to read_folder for the result and is not written.
struct SaveJob {
  fs::path root;
  std::string name, description, body;
  std::optional<std::string> previous_name;
  Disabled disabled;
};

// Runs on the blocking pool. It first settles which folder the skill lives in, by checking,
// renaming or creating it, then writes SKILL.md there and reads the folder back, so the answer
// reflects what is on disk.
std::expected<api::UserSkillInfo, std::string> save_files(SaveJob& j) {
  std::error_code ec;
  fs::create_directories(j.root, ec);
  if (ec || !fs::is_directory(j.root))
    return std::unexpected(std::string("the skills folder cannot be created"));
  const fs::path folder = j.root / j.name;
  std::vector<std::string> extra;
  if (j.previous_name) {
    const fs::path old = j.root / *j.previous_name;
    // The name is checked before it is used on disk. symlink_status does not follow links, so a
    // link standing in for the folder is refused.
    if (!valid_name(*j.previous_name) || fs::symlink_status(old, ec).type() != fs::file_type::directory)
      return std::unexpected(fmt::format("no skill named {}", *j.previous_name));
    // What parse puts in `extra` is passed on to render, so a save does not drop it. If the old
    // SKILL.md is missing or does not parse, `extra` stays empty and the save goes on.
    std::ifstream in(old / "SKILL.md", std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      if (auto parsed = parse(s.str())) extra = std::move(parsed->extra);
    }
    if (*j.previous_name != j.name) {
      if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found)
        return std::unexpected(fmt::format("a skill named {} already exists", j.name));
      // Never over a folder that appeared since it was looked at.
      if (auto renamed = platform::rename_no_replace(old, folder)) {
        // Either code means that the target name is taken, so both give the conflict text.
        if (renamed == std::errc::file_exists || renamed == std::errc::directory_not_empty)
          return std::unexpected(fmt::format("a skill named {} already exists", j.name));
        return std::unexpected(std::string("the skill could not be renamed"));
      }
    }
  } else {
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found)
      return std::unexpected(fmt::format("a skill named {} already exists", j.name));
    // mkdir fails if the folder appeared since the look above; create_directories would accept it,
    // and another skill's SKILL.md would then be overwritten.
    if (::mkdir(folder.c_str(), 0777) != 0) {
      if (errno == EEXIST) return std::unexpected(fmt::format("a skill named {} already exists", j.name));
      return std::unexpected(std::string("the skill's folder cannot be created"));
    }
  }
  // write_atomic returns an error code, which is true on failure.
  if (write_atomic(folder / "SKILL.md", render(j.name, one_line(j.description), extra, j.body)))
    return std::unexpected(std::string("SKILL.md could not be written"));
  return read_folder(folder, j.disabled);
}

// One row of the old skills table, as selected in convert_legacy_skills.
struct LegacyRow {
  std::string name, body;
};
TARN_ROW(LegacyRow, name, body);

// Works row by row and reports no failure: a row that cannot be converted is passed over, and the
// rest still get their folders.
void convert_rows(const fs::path& root, const std::vector<LegacyRow>& rows) {
  std::set<std::string> seen;
  for (const auto& row : rows) {
    // Relies on rows arriving newest first within a name. The name is noted before the other
    // checks, so an older version never steps in for a newest one that was skipped.
    if (!seen.insert(row.name).second) continue;  // only the newest version of each name
    if (builtin_skills::is_bundled(row.name) || !valid_name(row.name)) continue;
    const fs::path folder = root / row.name;
    std::error_code ec;
    // Whatever already has this name on disk is left as it is, which also lets a repeated run pass
    // over folders made earlier.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) continue;
    fs::create_directories(folder, ec);
    if (ec) continue;
    std::string description = "A skill added in Vireo";
    // Takes the first line that is not blank as the description. In "\n# Tidy\r\nText" the empty
    // line is skipped, the next loses its carriage return and its "#", and " Tidy" goes on to
    // one_line. An empty body makes one pass and keeps the default text.
    for (std::size_t start = 0; start <= row.body.size();) {
      std::size_t end = row.body.find('\n', start);
      if (end == std::string::npos) end = row.body.size();
      std::string_view line(row.body.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
      if (one_line(line).empty()) continue;
      while (line.starts_with('#')) line.remove_prefix(1);
      description = std::string(line);
      break;
    }
    description = clip_chars(one_line(description), 200);
    (void)write_atomic(folder / "SKILL.md", render(row.name, description, {}, row.body));
  }
}

}  // namespace

// An absent value, broken JSON or anything but an array gives the empty set, that is, every skill
// on.
Disabled parse_disabled(const std::optional<std::string>& text) {
  Disabled out;
  if (!text) return out;
  const auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return out;
  for (const auto& e : v) {
    // One element that is not a string discards the names read so far too: ["a", 1] gives the
    // empty set, not "a".
    if (!e.is_string()) return {};
    out.insert(e.get<std::string>());
  }
  return out;
}

fs::path SkillFolders::skills_root() const { return engine_.storage().data_dir() / "skills"; }

asio::awaitable<Result<Disabled>> SkillFolders::disabled_skills() {
  std::string key(DISABLED_KEY);
  auto row_r = co_await engine_.storage().meta(std::move(key));
  co_return parse_disabled(CO_TRY(std::move(row_r)));
}

asio::awaitable<Result<void>> SkillFolders::set_enabled(std::string name, bool enabled) {
  // Read, changed and written in one write transaction: concurrent switches
  // queue on the database's write lock and none is lost.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto change = [](storage::Connection& c, std::string& name, bool& enabled) -> Result<void> {
    // Read through the transaction's own connection; a set fetched earlier with disabled_skills
    // could miss a switch made in between.
    auto text = TRY(c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?", DISABLED_KEY));
    Disabled set = parse_disabled(text);
    if (enabled)
      set.erase(name);
    else
      set.insert(name);
    TRY(c.execute(UPSERT, DISABLED_KEY, disabled_text(set)));
    return ok();
  };
  auto changed = co_await tx.run(change, std::move(name), enabled);
  CO_TRY(std::move(changed));
  // The change counts only from here; an error above returns before the commit.
  co_return co_await tx.commit();
}

// Looks first, so a name that is not in the set costs one read and no write transaction.
asio::awaitable<Result<void>> SkillFolders::clear_disabled(std::string name) {
  auto disabled_r = co_await disabled_skills();
  if (!CO_TRY(std::move(disabled_r)).contains(name)) co_return ok();
  co_return co_await set_enabled(std::move(name), true);
}

// Moves skills from the database table into folders, once; the table itself is left as it is.
asio::awaitable<Result<void>> SkillFolders::convert_legacy_skills() {
  std::string key(CONVERTED_KEY);
  auto marker_r = co_await engine_.storage().meta(key);
  // The marker's presence is what counts, not its value.
  if (CO_TRY(std::move(marker_r))) co_return ok();
  auto rows_q = [](storage::Connection& c) {
    // The descending time puts the newest version of each name first, as convert_rows needs.
    return c.rows<LegacyRow>("SELECT name, body FROM skills ORDER BY name, created_at_ms DESC");
  };
  auto rows_r = co_await engine_.storage().read(rows_q);
  auto rows = CO_TRY(std::move(rows_r));
  if (!rows.empty()) {
    auto convert = [](fs::path& root, std::vector<LegacyRow>& rows) {
      convert_rows(root, rows);
      return true;
    };
    fs::path root = skills_root();
    co_await runtime::run_blocking(convert, std::move(root), std::move(rows));
  }
  std::string done = "1";
  // Set last, and also when there were no rows. If the work is interrupted before this, the next
  // listing runs the conversion again.
  co_return co_await engine_.storage().set_meta(std::move(key), std::move(done));
}

asio::awaitable<Result<api::UserSkillListResponse>> SkillFolders::skill_user_list() {
  // Has to come before the scan, or the first listing would lack the converted skills.
  auto converted = co_await convert_legacy_skills();
  CO_TRY(std::move(converted));
  auto disabled_r = co_await disabled_skills();
  Disabled disabled = CO_TRY(std::move(disabled_r));
  api::UserSkillListResponse out;
  // A path may hold bytes that are not UTF-8, which the response text cannot carry.
  out.folder = tarn_domain::json::lossy_utf8(skills_root().string());
  // Built before `disabled` is moved into the scan below.
  std::vector<api::UserSkillInfo> system = system_skills(disabled);
  auto scan = [](fs::path& root, Disabled& disabled) { return list(root, disabled); };
  fs::path root = skills_root();
  auto scanned = co_await runtime::run_blocking(scan, std::move(root), std::move(disabled));
  auto& [skills, problems] = scanned;
  for (auto& s : skills) {
    // A system skill wins over a user folder of the same name, so a lookup by name meets one
    // entry, not two.
    const bool shadowed = std::any_of(system.begin(), system.end(),
                                      [&](const api::UserSkillInfo& x) { return x.name == s.name; });
    if (!shadowed) out.skills.push_back(std::move(s));
  }
  for (auto& s : system) out.skills.push_back(std::move(s));
  out.problems = std::move(problems);
  co_return out;
}

asio::awaitable<Result<std::vector<api::UserSkillInfo>>> SkillFolders::user_skills() {
  auto listing_r = co_await skill_user_list();
  co_return CO_TRY(std::move(listing_r)).skills;
}

// Creates, edits or renames a skill, and keeps its switch in step with its name.
asio::awaitable<Result<api::UserSkillInfo>> SkillFolders::skill_user_save(api::UserSkillSaveRequest request) {
  if (auto checked = check_fields(request.name, request.description, request.body); !checked)
    co_return std::unexpected(EngineError::invalid(checked.error()));
  if (one_line(request.body).empty())
    co_return std::unexpected(EngineError::invalid("write the instructions the agent should follow"));
  auto disabled_r = co_await disabled_skills();
  Disabled disabled = CO_TRY(std::move(disabled_r));
  const bool rename = request.previous_name && *request.previous_name != request.name;
  // Renaming "a" to "b" while "a" is off carries the off state along: "b" is marked, the folder
  // moves, "a" is cleared.
  const bool carry_off = rename && disabled.contains(*request.previous_name);
  // A new skill, or one renamed while on, must come out on, even if an earlier skill left its name
  // in the set. An edit in place is neither case and keeps its switch.
  const bool fresh = !request.previous_name || (rename && !carry_off);
  // A switched-off skill is off under its new name before its folder moves,
  // and its old name is cleared only after: a failure or a kill between the
  // steps leaves it off, never switched on by the rename.
  const bool marked_new = carry_off && !disabled.contains(request.name);
  if (marked_new) {
    std::string name = request.name;
    auto off = co_await set_enabled(std::move(name), false);
    CO_TRY(std::move(off));
  }
  // The name and previous name are copied, not moved, because the steps after the job still need
  // them.
  SaveJob job{skills_root(),           request.name,          std::move(request.description),
              std::move(request.body), request.previous_name, disabled};
  auto saved = co_await runtime::run_blocking_kept([](SaveJob& j) { return save_files(j); }, std::move(job));
  if (!saved) {
    if (marked_new) {
      std::string name = request.name;
      (void)co_await set_enabled(std::move(name), true);
    }
    co_return std::unexpected(save_error(std::move(saved).error()));
  }
  util::pause_point("skill.user_save.saved");
  api::UserSkillInfo info = std::move(*saved);
  if (carry_off) {
    std::string previous = *request.previous_name;
    auto on = co_await set_enabled(std::move(previous), true);
    CO_TRY(std::move(on));
    // The job judged the folder by the set as it was before the new name was marked, so the flag
    // is corrected here.
    info.enabled = false;
  } else if (fresh && disabled.contains(request.name)) {
    std::string name = request.name;
    auto cleared = co_await set_enabled(std::move(name), true);
    CO_TRY(std::move(cleared));
    info.enabled = true;
  }
  co_return info;
}

asio::awaitable<Result<api::UserSkillListResponse>> SkillFolders::skill_user_enable(
    api::UserSkillEnableRequest request) {
  if (!valid_name(request.name)) co_return std::unexpected(EngineError::invalid("no such skill"));
  auto changed = co_await set_enabled(std::move(request.name), request.enabled);
  CO_TRY(std::move(changed));
  // Answers with a fresh listing, so the caller sees the new state of all skills at once.
  co_return co_await skill_user_list();
}

asio::awaitable<Result<api::UserSkillInfo>> SkillFolders::skill_user_import(
    api::UserSkillImportRequest request) {
  const fs::path source(request.path);
  // A relative path would depend on the engine's working directory.
  if (!source.is_absolute())
    co_return std::unexpected(EngineError::path("the folder must be an absolute path"));
  auto disabled_r = co_await disabled_skills();
  Disabled disabled = CO_TRY(std::move(disabled_r));
  auto job = [](fs::path& source, fs::path& root, Disabled& disabled) -> Result<api::UserSkillInfo> {
    struct stat st {};
    // lstat does not follow a link, so a link to a skill folder is refused by the directory check
    // below.
    if (::lstat(source.c_str(), &st) != 0) return std::unexpected(error::io_error("the skill folder", errno));
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(EngineError::invalid("choose a folder that holds a SKILL.md"));
    auto target = install(source, root);
    if (!target) return std::unexpected(save_error(std::move(target).error()));
    auto info = read_folder(*target, disabled);
    if (!info) return std::unexpected(EngineError::invalid(std::move(info).error()));
    return std::move(*info);
  };
  fs::path root = skills_root();
  auto imported_r = co_await runtime::run_blocking(job, source, std::move(root), std::move(disabled));
  auto info = CO_TRY(std::move(imported_r));
  // The set can still hold this name from an earlier skill; without clearing it, the imported one
  // would arrive switched off.
  if (!info.enabled) {
    std::string name = info.name;
    auto cleared = co_await set_enabled(std::move(name), true);
    CO_TRY(std::move(cleared));
    info.enabled = true;
  }
  co_return info;
}

}  // namespace tarn_engine::user_skills
