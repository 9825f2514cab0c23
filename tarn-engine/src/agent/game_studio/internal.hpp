// What the game tools' files share inside game_studio/.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tarn-engine/src/agent/game_studio/game_studio.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::agent::game_studio {

// One "game." request, through the store the desktop application's methods use.
boost::asio::awaitable<Result<nlohmann::json>> load(Engine& engine, std::string method,
                                                    tarn_domain::api::GameRequest request);

// The four tools that change, check or build the game through a job; false
// when `name` is none of them.
bool is_job_tool(std::string_view name);
boost::asio::awaitable<Result<GameAnswer>> run_job_tool(Engine& engine, const RunFacts& facts,
                                                        const CancellationToken& cancel, const Work& work,
                                                        std::string call_id, std::string name, Args args,
                                                        nlohmann::json project, Pause pause);

// How waiting for a job ended: with the job's record once it SUCCEEDED, FAILED
// or was CANCELLED; cancelled when the run was (the job was then asked to
// stop, whatever the answer); else neither, the polls having run out.
struct JobWait {
  std::optional<nlohmann::json> ended;
  bool cancelled = false;
};
// Reads the job `job_id` after each `pause`, at most 100 times, until it ends.
boost::asio::awaitable<Result<JobWait>> wait_for_job(Engine& engine, std::string project_id,
                                                     std::string job_id, const CancellationToken& cancel,
                                                     Pause pause);

}  // namespace tarn_engine::agent::game_studio
