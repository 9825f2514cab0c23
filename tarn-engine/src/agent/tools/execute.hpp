// The tool execution frame: every tool call of a run passes through
// `execute`, which checks that the run offers the tool, shows the call as two
// work-log events (the result's held in `Work::tool_result` for the turn
// loop, which publishes it with the call's item), runs the tool on the run's
// working state and answers the model with a text cut to its size. A tool's own failure is a text with ok
// false and the run goes on; a failure of the engine's machinery (an event
// that cannot be written, the task gone, a live write failing) ends the run.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct Work;

// The answer of one tool call for the model.
struct ToolOutcome {
  std::string text;
  bool ok = false;
  // The turn loop asks the model no more after this turn's calls.
  bool ends_turn = false;
};

// One call at a time per run, in the model's order; the second call of a turn
// sees the first one's changes to the tree.
boost::asio::awaitable<Result<ToolOutcome>> execute(Engine& engine, const RunCtx& ctx, Work& work,
                                                    const tarn_domain::api::AgentToolCallItem& call);

// Lines of a text as the edit gate counts them: a last line without a line
// feed counts, an empty text has none.
std::uint32_t line_count(std::string_view text);

}  // namespace tarn_engine::agent
