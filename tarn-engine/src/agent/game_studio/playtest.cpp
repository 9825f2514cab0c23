/*
 * Answers with fixed values, reading none of its parameters and keeping no state; a playtest call
 * finishes without suspending, as an answer with ok false and not as an error.
 */
#include "tarn-engine/src/agent/game_studio/playtest.hpp"

namespace tarn_engine::agent::game_studio {

// An empty array, so appending it adds nothing.
nlohmann::json playtest_definitions() { return nlohmann::json::array(); }

bool browser_verification(const RunFacts&) { return false; }

boost::asio::awaitable<Result<GameAnswer>> execute_game_playtest(Engine&, const RunFacts&,
                                                                 const CancellationToken&, const Work&,
                                                                 std::string, std::string, std::string,
                                                                 Pause) {
  co_return GameAnswer{"Browser playtests are not available in this engine yet", false};
}

}  // namespace tarn_engine::agent::game_studio
