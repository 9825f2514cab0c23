// Naming a new app: the chat's folder moves into the person's projects
// folder under a name the model chose, and the run follows it there.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunFacts;
struct Work;

inline constexpr int MAX_FOLDER_NUMBER = 999;

// The text for the model, or an engine error (refusals are INVALID_REQUEST).
boost::asio::awaitable<Result<std::string>> name_project(Engine& engine, const RunFacts& ctx, Work& work,
                                                         std::string name);

}  // namespace tarn_engine::agent
