// Settling a run that reached its end: the last write-out, the final checks
// that can still lower the verdict, the change candidate, the report and
// delivery outcome, the task's next state and the automatic apply.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

// The research hand-off's missing evidence, as text; none when complete (the
// research report's own check, on the run's outputs).
boost::asio::awaitable<Result<std::optional<std::string>>> research_coverage(Engine& engine,
                                                                             const RunFacts& ctx,
                                                                             const Work& work);

// The run's final Ending (possibly lowered), or the first error that stopped
// the settlement. Never writes the run's state column.
boost::asio::awaitable<Result<Ending>> finish_run(Engine& engine, Ending ending, const RunCtx& ctx,
                                                  Work& work);

// True when `package_json` parses and its "scripts"."build" is a string that
// is not blank.
bool has_build_script(const std::string* package_json);

}  // namespace tarn_engine::agent
