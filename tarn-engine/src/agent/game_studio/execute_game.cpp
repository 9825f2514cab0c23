// execute_game: the common checks of every game tool call, and the tools that
// answer at once (inspect, checkpoint, import).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "domain/json/access.hpp"
#include "domain/json/record.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/agent/game_playtest/playtest.hpp"
#include "tarn-engine/src/agent/game_studio/game_studio.hpp"
#include "tarn-engine/src/agent/game_studio/internal.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/media_types.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::game_studio {
namespace {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;

// Compared with the byte length of the written JSON, not a count of items. The limit is inclusive:
// 32,768 bytes go out whole, 32,769 switch the answer to its short form.
constexpr std::size_t WHOLE_BYTES = 32'768;
constexpr std::size_t KEPT_ITEMS = 100;
// The events are cut as written text, not as a list, so the excerpt is a JSON string that can stop
// in the middle of an event and need not parse.
constexpr std::size_t EVENTS_EXCERPT_BYTES = 8'000;
// 2 * 1024 * 1024 bytes, inclusive.
constexpr std::size_t MAX_ASSET_BYTES = 2'097'152;
// Used only when the call carries no license at all; an empty string the model supplied is kept as
// it is.
constexpr std::string_view DEFAULT_LICENSE = "User-provided; verify permission before sharing";

using tarn_domain::json::member;

// `list` must be an array, which the caller checks first. A shorter list is copied whole: 250
// items with n = 100 give 100, 7 items give 7.
json first_items(const json& list, std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

// Null for anything but an array, so a missing list can be told from an empty one, which counts 0.
json count_of(const json& v) { return v.is_array() ? json(v.size()) : json(); }

// The answer of game_inspect_project, made on the blocking pool: a project
// document may be megabytes.
std::string inspect_project(const json& project) {
  const json& layouts = member(member(project, "snapshot"), "layouts");
  json scenes = json::array();
  if (layouts.is_array()) {
    for (const auto& scene : layouts) {
      const json& objects = member(scene, "objects");
      // Stays null unless the scene has an object list, so the answer shows null for no list and
      // [] for an empty one.
      json kept;
      if (objects.is_array()) {
        kept = json::array();
        for (std::size_t i = 0; i < objects.size() && i < KEPT_ITEMS; ++i)
          kept.push_back({{"name", member(objects[i], "name")},
                          {"type", member(objects[i], "type")},
                          {"behaviors", member(objects[i], "behaviors")}});
      }
      // The two counts are taken from the full arrays, so they stay exact though neither the
      // instances nor the events themselves are in the answer.
      scenes.push_back({{"name", member(scene, "name")},
                        {"objects", std::move(kept)},
                        {"variables", member(scene, "variables")},
                        {"instance_count", count_of(member(scene, "instances"))},
                        {"event_count", count_of(member(scene, "events"))}});
    }
  }
  const json whole = {{"id", member(project, "id")},
                      {"revision", member(project, "revision")},
                      {"scenes", std::move(scenes)},
                      {"resources", member(member(project, "snapshot"), "resources")},
                      {"assets", member(project, "assets")}};
  // The size is known only once the text is written, so the full form is always built first and
  // dropped when too long.
  std::string text = tarn_domain::json::write_value(whole);
  if (text.size() <= WHOLE_BYTES) return text;
  // The short form leaves out objects, variables, resources and assets and keeps the scene names,
  // which are what game_inspect_scene needs as its argument.
  json names;
  if (layouts.is_array()) {
    names = json::array();
    for (const auto& scene : layouts) names.push_back(member(scene, "name"));
  }
  return tarn_domain::json::write_value(json{{"id", member(project, "id")},
                                             {"revision", member(project, "revision")},
                                             {"scene_names", std::move(names)},
                                             {"truncated", true},
                                             {"next", "Use game_inspect_scene for the selected scene."}});
}

// The answer of game_inspect_scene, on the blocking pool.
Result<std::string> inspect_scene(const json& project, const std::optional<std::string>& wanted) {
  const json& layouts = member(member(project, "snapshot"), "layouts");
  // Points into `project`, so it is good only while that document is alive and unchanged; the text
  // is written before this function returns.
  const json* found = nullptr;
  if (layouts.is_array()) {
    for (const auto& scene : layouts) {
      const json& name = member(scene, "name");
      // A named scene matches only an equal `wanted`, and a scene without a string name matches
      // only when no scene was asked for. With scenes "Menu" and "Level", wanted "Level" finds the
      // second, while leaving the argument out finds neither and gives the error below.
      const bool matches =
          name.is_string() ? wanted && name.get_ref<const std::string&>() == *wanted : !wanted;
      if (matches) {
        // With duplicate names the first scene in layout order wins.
        found = &scene;
        break;
      }
    }
  }
  if (!found) return std::unexpected(EngineError::invalid("Choose an existing scene."));
  std::string text = tarn_domain::json::write_value(*found);
  if (text.size() <= WHOLE_BYTES) return text;
  const json& instances = member(*found, "instances");
  // Objects are not part of the cut form: it holds the name, the first 100 instances, the
  // variables and the events excerpt. Instances that are not a list become null.
  return tarn_domain::json::write_value(
      json{{"name", member(*found, "name")},
           {"instances", instances.is_array() ? first_items(instances, KEPT_ITEMS) : json()},
           {"variables", member(*found, "variables")},
           {"events_excerpt",
            clip(tarn_domain::json::write_value(member(*found, "events")), EVENTS_EXCERPT_BYTES)},
           {"truncated", true}});
}

// The images, sounds and fonts a game may import.
constexpr std::array<std::string_view, 12> IMPORTABLE = {"png", "jpg", "jpeg", "webp", "gif",  "svg",
                                                         "ogg", "wav", "mp3",  "ttf",  "woff", "woff2"};

// The "game.asset.put" payload of an imported file, on the blocking pool:
// its digest names it, so the same bytes always land at the same path.
json asset_payload(const std::string& bytes, const std::string& extension, const std::string& media_type,
                   const std::string& source, const std::optional<std::string>& license) {
  // Only the bytes are hashed, not the file's name. The extension is still part of the path, so
  // equal bytes imported as .jpg and as .jpeg get two paths.
  const std::string digest = util::digest_hex(std::string_view(bytes));
  // The path takes the first 20 characters of the digest. Base64 writes 4 characters for every 3
  // bytes, so an asset at the size limit becomes a string of about 2.8 million characters.
  return {{"path", fmt::format("assets/import-{}.{}", digest.substr(0, 20), extension)},
          {"media_type", media_type},
          {"data_base64", util::encode_base64(std::string_view(bytes))},
          {"provenance", "Task workspace asset: " + source},
          {"license", license ? *license : std::string(DEFAULT_LICENSE)}};
}

// All checks come before the hashing and encoding, so a refused file costs no work on the pool and
// sends no request. `engine` and `work` are references held across suspensions and must outlive
// the call; `args` is the coroutine's own and is moved from piece by piece.
asio::awaitable<Result<GameAnswer>> import_asset(Engine& engine, const Work& work, Args args) {
  if (!args.path) co_return std::unexpected(EngineError::invalid("Choose a relative workspace asset path."));
  // Only the run's own tree is read: an absolute path, a "../" or a URL is
  // simply not a file there.
  const std::string* file = work.tree.get(*args.path);
  if (!file) co_return std::unexpected(EngineError::invalid("The asset is not in this task workspace."));
  // An empty file is refused with the same message as one that is too large. A file of exactly
  // 2,097,152 bytes passes.
  if (file->empty() || file->size() > MAX_ASSET_BYTES)
    co_return std::unexpected(EngineError::invalid("Assets must be smaller than 2 MB."));
  const std::string_view path = *args.path;
  // Lower-cased because IMPORTABLE is compared exactly: "Hero.PNG" is looked up as "png".
  std::string extension = util::ascii_lower(util::extension_of(path));
  const bool importable = std::find(IMPORTABLE.begin(), IMPORTABLE.end(), extension) != IMPORTABLE.end();
  // Stays empty both for an extension outside IMPORTABLE and for one without a known media type,
  // so the single test below covers the two cases.
  const auto media = importable ? util::media_type_of(extension) : std::nullopt;
  if (!media)
    co_return std::unexpected(EngineError::invalid("Choose a supported image, audio or font file."));

  auto making = runtime::run_blocking(&asset_payload, *file, std::move(extension), std::string(*media),
                                      *args.path, std::move(args.license));
  json payload = co_await std::move(making);
  // The project id can be moved here because this is the last use of `args`.
  auto putting = load(engine, "game.asset.put", request(std::move(args.project_id), std::move(payload)));
  auto put_r = co_await std::move(putting);
  auto put = CO_TRY(std::move(put_r));
  co_return GameAnswer{tarn_domain::json::write_value(put), true};
}

Result<Args> read_args(const std::string& text) {
  auto args = tarn_domain::json::from_text<Args>(text);
  // The reader's own message is not the model's to see.
  if (!args) return std::unexpected(EngineError::invalid("Invalid Rari Ruduza arguments."));
  return std::move(*args);
}

}  // namespace

// The other fields keep their defaults; a caller that needs a job id, a command id or a base
// revision sets it on the returned request.
tarn_domain::api::GameRequest request(std::string project_id, nlohmann::json payload) {
  tarn_domain::api::GameRequest out;
  out.project_id = std::move(project_id);
  out.payload = std::move(payload);
  return out;
}

// `method` and `request` are taken by value so that they live in the coroutine's frame while it is
// suspended; only `engine` must be kept alive by the caller.
asio::awaitable<Result<json>> load(Engine& engine, std::string method,
                                   tarn_domain::api::GameRequest request) {
  auto asking = engine.games().game_request(std::move(method), std::move(request));
  auto answer = co_await std::move(asking);
  co_return answer;
}

Pause poll_pause() {
  // Initialised once, on the first call, so a later change of the test variable has no effect in
  // the same process. Being static, it is used by the lambda without a capture.
  static const std::chrono::milliseconds every =
      permissions::test_wait_or("TARN_TEST_GAME_POLL_MS", std::chrono::seconds(1));
  return [](const CancellationToken& cancel) { return sleep_or_cancel(every, cancel); };
}

// The steps run in a fixed order: switches first, then arguments, project, task and workspace, and
// only then the tool, so each later step can rely on the earlier ones. The reference parameters
// are used across suspensions and must stay alive until the call ends.
asio::awaitable<Result<GameAnswer>> execute_game(Engine& engine, const RunFacts& facts,
                                                 const CancellationToken& cancel, Work& work,
                                                 std::string call_id, std::string name, std::string arguments,
                                                 Pause pause) {
  // Calling an empty std::function throws, so the default is filled in before `pause` is handed
  // on.
  if (!pause) pause = poll_pause();
  // 1. The browser names need browser verification, not the game switch.
  if (name == "web_playtest" || name == "web_snapshot_browser_build") {
    // This branch returns before the games switch is looked at, so a run with browser checks but
    // without the games workbench can still use the two web names.
    if (!facts.browser_checks)
      co_return GameAnswer{"Browser verification is unavailable for this run.", false};
    // The playtest code is given the game_ form of the name, so "web_playtest" arrives there as
    // "game_playtest".
    std::string renamed = name == "web_playtest" ? "game_playtest" : "game_snapshot_browser_build";
    co_return co_await playtest::execute_game_playtest(engine, facts, cancel, work, std::move(call_id),
                                                       std::move(renamed), std::move(arguments),
                                                       std::move(pause));
  }
  // 2. Nothing is read for a run outside the games workbench.
  if (!facts.games) co_return GameAnswer{"Rari Ruduza tools are unavailable for this run.", false};
  // 3.
  if (name == "game_playtest" || name == "game_snapshot_browser_build")
    co_return co_await playtest::execute_game_playtest(engine, facts, cancel, work, std::move(call_id),
                                                       std::move(name), std::move(arguments),
                                                       std::move(pause));
  // 4. The model's arguments may be large: read on the pool.
  auto reading = runtime::run_blocking(&read_args, std::move(arguments));
  // `arguments` has been moved from by now. The playtest branches above returned earlier and
  // passed on the raw text, which is therefore not parsed here for them.
  auto args_r = co_await std::move(reading);
  auto args = CO_TRY(std::move(args_r));
  // 5.
  auto loading = load(engine, "game.get", request(args.project_id, json::object()));
  // The project id was copied into the request, not moved, because the tools below still need it.
  auto project_r = co_await std::move(loading);
  auto project = CO_TRY(std::move(project_r));
  // 6.
  auto tasking = engine.tasks().get_task(facts.task_id);
  auto task_r = co_await std::move(tasking);
  auto task = CO_TRY(std::move(task_r));
  // 7.
  const json& workspace = member(project, "workspace_id");
  // A missing or non-string workspace id is refused too, and testing the type first keeps get_ref
  // from throwing. `workspace` belongs to `project`, so it must not be read once the branches
  // below have moved the project away.
  if (!workspace.is_string() || workspace.get_ref<const std::string&>() != task.info.workspace_id)
    co_return std::unexpected(EngineError::invalid("This game belongs to another workspace."));
  // 8.
  if (name == "game_checkpoint")
    co_return GameAnswer{tarn_domain::json::write_value(json{{"project_id", args.project_id},
                                                             {"revision", member(project, "revision")}}),
                         true};
  // Moving the project is fine in each branch below because each of them returns.
  if (name == "game_inspect_project") {
    auto making = runtime::run_blocking(&inspect_project, std::move(project));
    std::string text = co_await std::move(making);
    co_return GameAnswer{std::move(text), true};
  }
  if (name == "game_inspect_scene") {
    auto making = runtime::run_blocking(&inspect_scene, std::move(project), std::move(args.scene));
    auto text_r = co_await std::move(making);
    // An unknown scene comes back as an error, whereas the project inspection above has no failing
    // case of its own.
    auto text = CO_TRY(std::move(text_r));
    co_return GameAnswer{std::move(text), true};
  }
  // The import does not take the loaded project: for this tool the load serves the workspace
  // check.
  if (name == "game_import_asset") co_return co_await import_asset(engine, work, std::move(args));
  // This test must stay in front of run_job_tool, which looks the name up again and dereferences
  // the result without a null check.
  if (is_job_tool(name))
    co_return co_await run_job_tool(engine, facts, cancel, work, std::move(call_id), std::move(name),
                                    std::move(args), std::move(project), std::move(pause));
  // Reached only after the loads and the workspace check, so a wrong project id is reported before
  // an unknown name.
  co_return std::unexpected(EngineError::invalid("Unknown game tool."));
}

}  // namespace tarn_engine::agent::game_studio
