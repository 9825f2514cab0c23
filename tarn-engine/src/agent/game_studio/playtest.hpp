// The browser playtest tools beside the game tools: their definitions, the
// run's browser-verification switch and their execution. Until this engine
// plays games in a browser they are stand-ins: no definitions, the switch
// off, and every playtest call refused.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "tarn-engine/src/agent/game_studio/game_studio.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::agent::game_studio {

// Appended after the eight game tools.
nlohmann::json playtest_definitions();

// Whether the run may verify its game in a browser ("web_playtest" and
// "web_snapshot_browser_build" need it).
bool browser_verification(const RunFacts& facts);

// "game_playtest" and "game_snapshot_browser_build".
boost::asio::awaitable<Result<GameAnswer>> execute_game_playtest(Engine& engine, const RunFacts& facts,
                                                                 const CancellationToken& cancel,
                                                                 const Work& work, std::string call_id,
                                                                 std::string name, std::string arguments,
                                                                 Pause pause);

}  // namespace tarn_engine::agent::game_studio
