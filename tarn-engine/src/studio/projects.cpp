// Studio projects: the person's arrangement of generated clips into scenes,
// one compact JSON document per project. A save is checked whole and written
// under the revision the client last saw, all in one write transaction, so
// two windows saving the same revision cannot both win.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "domain/json/record.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::studio {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::size_t MAX_NAME_BYTES = 160;
constexpr std::size_t MAX_OUTPUTS = 200;
constexpr std::size_t MAX_SCENES = 100;
constexpr std::size_t MAX_SCENE_NAME_BYTES = 100;
constexpr std::size_t MAX_SCENE_PROMPT_BYTES = 8000;
// The largest value of the 32-bit revision field; save_in_tx stops here before adding one would
// wrap to 0.
constexpr std::int64_t MAX_REVISION = 4'294'967'295;

// An empty string counts as blank, because all_of is true for no characters.
bool blank(const std::string& text) { return std::all_of(text.begin(), text.end(), util::ascii_space); }

EngineError invalid(std::string_view message) { return EngineError::invalid(std::string(message)); }

// Trims are offsets in seconds within the scene's duration. With duration 10 and trim_in 2, a
// trim_out of 10 passes, 2 fails because nothing would be left, and 10.5 fails as past the end. A
// missing trim_out is allowed.
bool scene_settings(const api::StudioScene& scene) {
  if (scene.name.empty() || scene.name.size() > MAX_SCENE_NAME_BYTES) return false;
  if (scene.prompt.size() > MAX_SCENE_PROMPT_BYTES) return false;
  if (scene.duration < 1 || scene.duration > 60) return false;
  const double duration = scene.duration;
  // The finiteness test is needed because a NaN makes each of the following comparisons false and
  // would slip through.
  if (!std::isfinite(scene.trim_in) || scene.trim_in < 0 || scene.trim_in >= duration) return false;
  if (scene.trim_out &&
      (!std::isfinite(*scene.trim_out) || *scene.trim_out <= scene.trim_in || *scene.trim_out > duration))
    return false;
  return true;
}

// Checks the outputs, scenes, draft and revision against the stored rows, then
// writes the project; the caller commits.
Result<api::StudioProject> save_in_tx(Connection& c, api::StudioProject& project, std::int64_t now) {
  // Only the existence of the row is required; a job that is unfinished or failed may still be
  // listed as an output.
  for (const auto& id : project.job_ids) {
    auto found = TRY(c.query_optional<std::int64_t>("SELECT 1 FROM studio_jobs WHERE id=?", id));
    if (!found)
      return std::unexpected(
          EngineError(ErrorCode::NotFound, RetryClass::NEVER, "project output is unavailable"));
  }
  // Holds views into project.scenes, so the scenes must not be changed while the set is in use.
  std::set<std::string_view> scene_ids;
  for (const auto& scene : project.scenes) {
    if (!valid_job_id(scene.id) || !scene_ids.insert(scene.id).second || !scene_settings(scene))
      return std::unexpected(invalid("invalid scene settings"));
    // A scene may have no output yet. One that names an output must take it from this project's
    // own list, which the loop above has already checked against the stored jobs.
    if (!scene.job_id) continue;
    if (std::find(project.job_ids.begin(), project.job_ids.end(), *scene.job_id) == project.job_ids.end())
      return std::unexpected(invalid("scene must use an output in this project"));
    auto kind = TRY(c.query_optional<std::string>("SELECT kind FROM studio_jobs WHERE id=?", *scene.job_id));
    if (kind != "video") return std::unexpected(invalid("scene requires a video output"));
  }
  if (project.draft) {
    // A draft is still being written: an empty prompt is kept as it is.
    api::StudioRequest copy = *project.draft;
    // The placeholder goes into a copy, so validate can check the other settings while the stored
    // draft keeps its blank prompt.
    if (blank(copy.prompt)) copy.prompt = "Draft";
    TRY(validate(copy));
  }
  auto stored =
      TRY(c.query_optional<std::int64_t>("SELECT revision FROM studio_projects WHERE id=?", project.id));
  // A project that is not stored yet counts as revision 0, so a first save must arrive with 0 and
  // is written as 1.
  const std::int64_t revision = stored.value_or(0);
  // If two windows both hold revision 3, the first save writes 4; the second still sends 3, finds
  // 4 and gets the conflict. The read and the write must stay in one transaction for this to hold.
  if (revision != project.revision)
    return std::unexpected(EngineError(ErrorCode::VersionConflict, RetryClass::USER_ACTION,
                                       "project changed in another window; reopen it before saving"));
  if (revision >= MAX_REVISION) return std::unexpected(invalid("project revision exceeded"));
  // Revision and time are set before serializing, because the list is read back from the document
  // alone and must carry the same values as the columns. Whatever the client sent in updated_at_ms
  // is overwritten.
  project.revision = static_cast<std::uint32_t>(revision + 1);
  project.updated_at_ms = std::to_string(now);
  const std::string document = tarn_domain::json::to_text(project);
  TRY(c.execute(
      "INSERT INTO studio_projects(id,revision,document,updated_at_ms) VALUES(?,?,?,?) ON CONFLICT(id) DO "
      "UPDATE SET revision=excluded.revision,document=excluded.document,updated_at_ms=excluded.updated_at_ms",
      project.id, static_cast<std::int64_t>(project.revision), document, now));
  // `project` is a reference parameter, so without the explicit move the whole project would be
  // copied.
  return std::move(project);
}

}  // namespace

asio::awaitable<Result<std::vector<api::StudioProject>>> Studio::studio_projects() {
  auto list = [](Connection& c) -> Result<std::vector<api::StudioProject>> {
    // Returns at most the 100 most recently saved projects. A single document that does not parse
    // fails the whole list.
    auto documents = TRY(c.query_column<std::string>(
        "SELECT document FROM studio_projects ORDER BY updated_at_ms DESC LIMIT 100"));
    std::vector<api::StudioProject> out;
    out.reserve(documents.size());
    for (const auto& text : documents) {
      auto project = tarn_domain::json::from_text<api::StudioProject>(text);
      if (!project) return std::unexpected(EngineError::corruption("stored Studio project is unreadable"));
      out.push_back(std::move(*project));
    }
    return out;
  };
  co_return co_await engine_.storage().read(list);
}

asio::awaitable<Result<api::StudioProject>> Studio::studio_project_save(api::StudioProject project) {
  // These checks need no database, so an oversized or malformed project is refused before a write
  // transaction is opened.
  if (!valid_job_id(project.id) || blank(project.name) || project.name.size() > MAX_NAME_BYTES ||
      project.job_ids.size() > MAX_OUTPUTS || project.scenes.size() > MAX_SCENES)
    co_return std::unexpected(invalid("invalid Studio project"));
  // Ensures each output id is well formed and listed once. The views point into `project`, which
  // is moved only after this loop is finished.
  std::set<std::string_view> outputs;
  for (const auto& id : project.job_ids)
    if (!valid_job_id(id) || !outputs.insert(id).second)
      co_return std::unexpected(invalid("invalid project outputs"));
  const std::int64_t now = now_ms();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto saved_r = co_await tx.run(&save_in_tx, std::move(project), now);
  auto saved = CO_TRY(std::move(saved_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // Carries the new revision, which the client has to send with its next save to avoid a conflict.
  co_return saved;
}

}  // namespace tarn_engine::studio
