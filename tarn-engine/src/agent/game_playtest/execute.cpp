/*
 * Carries out the two browser playtest tool calls for a running task. A snapshot call reads the
 * build folder between two checks that the sandbox still matches the task's source digest, then
 * stores the files as a game build. A playtest call validates the script, confirms that a browser
 * build belongs to this task and its current sources, submits a job and waits for it. The digest
 * of work.tree links the two: editing a source after a snapshot makes that build unplayable until
 * a new one is taken.
 */
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/access.hpp"
#include "domain/json/record.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/agent/game_playtest/playtest.hpp"
#include "tarn-engine/src/agent/game_studio/internal.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/archive_feed.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent::game_studio::playtest {

struct SnapshotArgs {
  std::string root;
};
TARN_JSON_RECORD(SnapshotArgs, TARN_FIELD(root));

// viewport and actions stay raw JSON here; their contents are checked by validate_request once the
// script is put together.
struct PlayArgs {
  std::string project_id;
  std::string build_id;
  nlohmann::json viewport;
  std::uint32_t timeout_ms = 0;
  std::vector<nlohmann::json> actions;
};
TARN_JSON_RECORD(PlayArgs, TARN_FIELD(project_id), TARN_FIELD(build_id), TARN_FIELD(viewport),
                 TARN_FIELD(timeout_ms), TARN_FIELD(actions));

namespace {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;

// Same number as the root's maxLength in the tool schema, applied again because arguments come
// from the model and need not follow the schema.
constexpr std::size_t MAX_ROOT_BYTES = 160;

std::string compact(const json& value) {
  std::string out;
  tarn_domain::json::write_value(out, value);
  return out;
}

// Build folders of tools and packages are never the task's own output.
Result<void> check_root(std::string_view root) {
  const EngineError refused = EngineError::path("Choose a clean task-owned browser output folder.");
  if (root.size() > MAX_ROOT_BYTES) return std::unexpected(refused);
  // Whole segments are compared, at every depth: "game/vendor/out" is refused while "vendors/out"
  // passes.
  for (const std::string_view segment : paths::segments(root))
    if (segment.starts_with('.') || segment == "target" || segment == "vendor" || segment == "node_modules")
      return std::unexpected(refused);
  return ok();
}

// Takes the tree by value, so the blocking work holds no reference to the caller's tree while this
// coroutine is suspended.
asio::awaitable<std::string> digest_of(tree::TaskTree tree) {
  co_return co_await runtime::run_blocking([](tree::TaskTree& t) { return t.digest(); }, std::move(tree));
}

// The folder of the task's sandbox as a workspace: the project folder of a
// live run, else the host folder a "macos:" or "bind:" spec names; none for
// a Docker volume.
struct FolderRoute {
  // folder_route sets exactly one of the two members. capture_route depends on that: it
  // dereferences folder whenever live is null.
  std::shared_ptr<workspace::Workspace> live;
  std::optional<std::filesystem::path> folder;
};

// A live workspace wins over whatever the volume spec says. An empty result is not a failure; it
// sends snapshot_tool down the Docker branch.
std::optional<FolderRoute> folder_route(const Work& work) {
  if (work.live) return FolderRoute{work.live, std::nullopt};
  if (auto folder = local_sandbox::macos_workdir(work.volume))
    return FolderRoute{nullptr, std::move(*folder)};
  return std::nullopt;
}

// Opens a workspace on the host folder when there is no live one, so both cases go through the
// same double capture. Blocking, hence called through run_blocking.
Result<std::vector<FileEntry>> capture_route(FolderRoute& route, std::string& root) {
  std::shared_ptr<workspace::Workspace> ws = route.live;
  if (!ws) ws = TRY(workspace::Workspace::open("browser-build", "browser-build", *route.folder));
  return stable_capture(*ws, root);
}

// The source digest is taken once and compared before the build is read and again afterwards, so
// the stored build is tied to sources that matched at both ends. Any mismatch ends the call before
// anything is saved.
asio::awaitable<Result<GameAnswer>> snapshot_tool(Engine& engine, const RunFacts& facts,
                                                  const CancellationToken& cancel, Work& work,
                                                  const tasks::TaskRow& task, std::string_view arguments) {
  auto args = tarn_domain::json::from_text<SnapshotArgs>(arguments);
  if (!args) co_return std::unexpected(EngineError::invalid("Supply only a relative browser output folder."));
  std::string root = CO_TRY(paths::validate(args->root, false));
  CO_TRY(check_root(root));
  auto flushed = co_await flush(engine, work);
  CO_TRY(std::move(flushed));
  // Taken after the flush succeeded, so it describes work.tree as the flush left it; the later
  // comparisons all use this one value.
  const std::string source_digest = co_await digest_of(work.tree);

  std::vector<FileEntry> files;
  if (auto route = folder_route(work)) {
    // A fresh capture of the sandbox has to match the task's own tree first; otherwise the build
    // would be recorded under a digest its sources do not have.
    auto before_r = co_await capture_tree(engine, work);
    auto before = CO_TRY(std::move(before_r));
    if (co_await digest_of(std::move(before)) != source_digest)
      co_return std::unexpected(
          EngineError::invalid("Workspace changed. Re-read sources before snapshotting."));
    auto captured = co_await runtime::run_blocking(capture_route, std::move(*route), root);
    files = CO_TRY(std::move(captured));
  } else {
    // For a Docker volume this full capture plays the part that capture_tree plays above: it is
    // hashed to prove the sources match, and its files are not used for the build.
    auto volume_r = co_await engine.local_sandbox().capture_volume(work.volume, work.image);
    if (!volume_r)
      co_return std::unexpected(
          EngineError::invalid("Browser build capture unavailable: " + volume_r.error()));
    auto whole = co_await runtime::run_blocking(
        [](std::vector<FileEntry>& entries) {
          return tree::TaskTree::from_entries(std::vector<FileEntry>(entries)).digest();
        },
        *volume_r);
    if (whole != source_digest)
      co_return std::unexpected(EngineError::invalid("Sandbox sources changed before capture."));
    // The whole capture leaves build folders such as dist/ out, as the task
    // tree does: the build folder is read on its own.
    auto folder_r = co_await engine.local_sandbox().capture_folder(work.volume, work.image, root);
    // Told apart from other capture failures so that a link or special file gives the same refusal
    // here as in capture_folder.
    if (!folder_r && folder_r.error() == sandbox::docker::NOT_ONLY_FILES)
      co_return std::unexpected(not_a_file());
    if (!folder_r)
      co_return std::unexpected(
          EngineError::invalid("Browser build capture unavailable: " + folder_r.error()));
    // Entries arrive with the root in their paths; stripping it turns "dist/index.html" into
    // "index.html", as the folder route already does.
    files = volume_filter(std::move(*folder_r), root);
  }

  // Closes the check for both routes. It is also where cancellation is looked at, so a call
  // cancelled during a capture finishes reading but saves nothing.
  auto after_r = co_await capture_tree(engine, work);
  auto after = CO_TRY(std::move(after_r));
  if (co_await digest_of(std::move(after)) != source_digest || cancel.is_cancelled())
    co_return std::unexpected(
        EngineError::invalid("Browser snapshot was cancelled or sources changed during capture."));

  util::pause_point("playtest.snapshot.captured");
  auto snapshot_r = co_await games::playtest::snapshot_browser_game(
      engine, facts.task_id, task.info.workspace_id, std::move(files), source_digest, root);
  auto snapshot = CO_TRY(std::move(snapshot_r));
  co_return GameAnswer{compact(snapshot), true};
}

// Built from the task, the turn count and the call id alone, so repeating the same call in the
// same turn yields the same id, which lets playtest_tool find the job it submitted earlier. The
// same call id in another turn gives a different one.
std::string command_id(const RunFacts& facts, const Work& work, std::string_view call_id) {
  return "playtest-agent-" +
         util::digest_hex(facts.task_id + ":" + std::to_string(work.turns) + ":" + std::string(call_id));
}

// The revision as a signed 64-bit integer, its low 32 bits carried; 0 when
// it is missing or not such an integer.
std::uint32_t revision_of(const json& project) {
  using namespace tarn_domain::json;
  // For example 4294967301, which is 2^32 + 5, comes out as 5.
  return static_cast<std::uint32_t>(integer_as<std::int64_t>(member(project, "revision")).value_or(0));
}

// Points into value, so the result is valid only while that JSON lives unchanged; null when the
// key is missing or holds something other than a string.
const std::string* text_at(const json& value, std::string_view key) {
  const json* found = tarn_domain::json::find_member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Checks run from cheap to costly: the script's form, the project's workspace, then the freshness
// of a browser build. Nothing is submitted until all have passed.
asio::awaitable<Result<GameAnswer>> playtest_tool(Engine& engine, const RunFacts& facts,
                                                  const CancellationToken& cancel, Work& work,
                                                  const tasks::TaskRow& task, std::string_view call_id,
                                                  std::string_view arguments, Pause pause) {
  auto args = tarn_domain::json::from_text<PlayArgs>(arguments);
  if (!args) co_return std::unexpected(EngineError::invalid("Invalid typed playtest arguments."));
  // Moves actions, build_id and viewport out of args; project_id is left in place because it is
  // still read below.
  json script = {{"actions", std::move(args->actions)},
                 {"build_id", std::move(args->build_id)},
                 {"timeout_ms", args->timeout_ms},
                 {"viewport", std::move(args->viewport)}};
  CO_TRY(games::playtest::validate_request(script));

  const std::string project_id = args->project_id;
  auto project_r = co_await engine.games().game_request("game.get", request(project_id, json::object()));
  const json project = CO_TRY(std::move(project_r));
  const std::string* workspace = text_at(project, "workspace_id");
  // A project without a workspace id is refused like one from another workspace.
  if (!workspace || *workspace != task.info.workspace_id)
    co_return std::unexpected(EngineError::invalid("This game belongs to another workspace."));
  // Applies to projects whose snapshot is marked as browser code; others go on without a digest
  // comparison. A missing task_id or source_digest counts as a mismatch.
  if (auto snap = project.find("snapshot"); snap != project.end() && snap->is_object()) {
    auto browser = snap->find("browser_code");
    if (browser != snap->end() && *browser == true) {
      const std::string* owner_task = text_at(*snap, "task_id");
      const std::string* source = text_at(*snap, "source_digest");
      const std::string digest = co_await digest_of(work.tree);
      if (!owner_task || *owner_task != facts.task_id || !source || *source != digest)
        co_return std::unexpected(
            EngineError::invalid("Snapshot this task's current browser sources before playtesting."));
    }
  }

  const std::string command = command_id(facts, work, call_id);
  auto owner_r = co_await engine.games().game_owner();
  std::string owner = CO_TRY(std::move(owner_r));
  // Looks for a job this same command already created and gives its base revision, or none on the
  // first submission.
  auto first_q = [](storage::Connection& c, std::string& owner,
                    std::string& command) -> Result<std::optional<std::int64_t>> {
    auto st =
        TRY(c.query("SELECT base_revision FROM game_jobs WHERE owner=? AND command_id=?", owner, command));
    if (!TRY(st.step())) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(st.row().i64(0));
  };
  auto first_r = co_await engine.storage().read(first_q, std::move(owner), std::string(command));
  const auto first = CO_TRY(std::move(first_r));

  auto submit = request(project_id,
                        {{"kind", "playtest"}, {"playtest", std::move(script)}, {"task_id", facts.task_id}});
  submit.command_id = command;
  // A repeated call sends the revision of its first submission: if that was 4 and the project has
  // since moved to 5, it still sends 4, so the repeated command does not differ from the original.
  submit.base_revision = first ? static_cast<std::uint32_t>(*first) : revision_of(project);
  auto submitted_r = co_await engine.games().game_request("game.submit", std::move(submit));
  const json submitted = CO_TRY(std::move(submitted_r));
  const std::string* id = text_at(submitted, "id");
  const std::string job_id = id ? *id : std::string();
  util::pause_point("playtest.submitted");

  // The wait ends in one of three ways: cancelled, ended with the job's JSON, or neither, in which
  // case the job is still queued and the answer says so without claiming success.
  auto wait_r = co_await wait_for_job(engine, project_id, job_id, cancel, std::move(pause));
  auto wait = CO_TRY(std::move(wait_r));
  if (wait.cancelled) co_return GameAnswer{"Cancelled; browser job stopped, saved game retained.", false};
  if (wait.ended) {
    json done = std::move(*wait.ended);
    done["job_id"] = job_id;
    // A job that ended in another state still returns its full JSON, so the model can read what
    // went wrong; just the success flag differs.
    const bool succeeded = done["state"] == "SUCCEEDED";
    co_return GameAnswer{compact(done), succeeded};
  }
  co_return GameAnswer{
      "Playtest " + job_id + " remains queued; check its durable job before making QA claims.", false};
}

}  // namespace

// Answers a cancelled run before loading the task, whose workspace id both tools need. Every name
// other than the snapshot tool's goes to the playtest, so callers must have mapped and filtered
// names beforehand.
asio::awaitable<Result<GameAnswer>> execute_game_playtest(Engine& engine, const RunFacts& facts,
                                                          const CancellationToken& cancel, Work& work,
                                                          std::string call_id, std::string name,
                                                          std::string arguments, Pause pause) {
  if (!pause) pause = poll_pause();
  if (cancel.is_cancelled()) co_return GameAnswer{"Cancelled.", false};
  auto task_r = co_await engine.tasks().get_task(facts.task_id);
  const tasks::TaskRow task = CO_TRY(std::move(task_r));
  if (name == "game_snapshot_browser_build")
    co_return co_await snapshot_tool(engine, facts, cancel, work, task, arguments);
  co_return co_await playtest_tool(engine, facts, cancel, work, task, call_id, arguments, std::move(pause));
}

}  // namespace tarn_engine::agent::game_studio::playtest
