// The ask_user tool inside a run: the agent's questions wait for the
// person's answers (at most ten minutes) and come back as one text.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {
struct RunCtx;
struct Work;
namespace tools {
struct AskArgs;
}
}  // namespace tarn_engine::agent

namespace tarn_engine::agent::approvals {

inline constexpr std::string_view NO_ANSWER =
    "No answer provided. The user did not answer; continue planning with sensible assumptions and name them "
    "in "
    "the plan.";

// The tool's result text; "request was cancelled" (CANCELLED) when the run
// was cancelled while it waited.
boost::asio::awaitable<Result<std::string>> ask_in_run(Engine& engine, const RunCtx& ctx, const Work& work,
                                                       std::string call_id, const tools::AskArgs& args);

}  // namespace tarn_engine::agent::approvals
