// The agent's game tools: eight function tools through which a run of the
// games workbench reads its game project, imports task-workspace files as
// game assets and changes, validates, restores or builds the game through
// jobs the desktop application's game worker completes. They keep no state:
// every read and write is a "game." request through Games::game_request,
// under the same owner and checks the desktop application meets.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/games.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
class CancellationToken;
}  // namespace tarn_engine

namespace tarn_engine::agent {
struct RunFacts;
struct Work;
}  // namespace tarn_engine::agent

namespace tarn_engine::agent::game_studio {

// The definitions offered to a games-workbench run, in their order: the
// eight game tools, then the playtest tools.
nlohmann::json definitions();

// The arguments every game tool reads; any other key is refused.
struct Args {
  std::string project_id;
  std::optional<std::uint32_t> base_revision;
  std::optional<std::string> scene;
  std::optional<std::vector<nlohmann::json>> operations;
  std::optional<std::uint32_t> revision;
  std::optional<std::string> summary;
  std::optional<std::string> path;
  std::optional<std::string> license;

  bool operator==(const Args&) const = default;
};
TARN_JSON_RECORD(Args, TARN_FIELD(project_id), TARN_FIELD(base_revision).optional().defaulted(),
                 TARN_FIELD(scene).optional().defaulted(), TARN_FIELD(operations).optional().defaulted(),
                 TARN_FIELD(revision).optional().defaulted(), TARN_FIELD(summary).optional().defaulted(),
                 TARN_FIELD(path).optional().defaulted(), TARN_FIELD(license).optional().defaulted());

// A game request naming only the project, with the payload given.
tarn_domain::api::GameRequest request(std::string project_id, nlohmann::json payload);

// A tool's answer: ok is false for a refusal that is not an error (a tool
// switched off, a failed or unfinished job).
struct GameAnswer {
  std::string text;
  bool ok = false;
};

// One wait between two polls of a job; false when the run was cancelled
// first. Tests shorten it.
using Pause = std::function<boost::asio::awaitable<bool>(const CancellationToken& cancel)>;
// A second, raced with the run's token (shortened by a test knob).
Pause poll_pause();

// One game tool call of a run: the web playtest names, the game-tools switch,
// the arguments, the project and task loads and the workspace check, then the
// tool. Refusals are answers with ok false; other failures are errors, whose
// message the caller gives the model.
boost::asio::awaitable<Result<GameAnswer>> execute_game(Engine& engine, const RunFacts& facts,
                                                        const CancellationToken& cancel, Work& work,
                                                        std::string call_id, std::string name,
                                                        std::string arguments, Pause pause = {});

// Whether a tool call's name is one that execute_game serves.
bool is_game_tool(std::string_view name);

}  // namespace tarn_engine::agent::game_studio
