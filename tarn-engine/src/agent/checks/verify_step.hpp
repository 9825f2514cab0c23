// The verification of a finished run: the research hand-off, the baseline,
// the targeted check, the whole suite and, for edited tests, the suite
// against the original tests, read against the baseline; then either a
// verdict for the settlement or a repair message pushed into the run.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct Work;

// A verdict (Verified, Unverified or Failed), or none when a repair was asked
// for and the run goes on. `answer_only`: the finishing message made no call
// but update_todos or ask_user.
boost::asio::awaitable<Result<std::optional<Ending>>> verify_step(Engine& engine, const RunCtx& ctx,
                                                                  Work& work, bool answer_only);

// Asks one more repair: the count stored with the run back in RUNNING.
boost::asio::awaitable<Result<void>> count_repair(Engine& engine, const RunFacts& ctx, Work& work);

// The last six lines of an output joined by " | ", cut to 400 bytes.
std::string last_lines(std::string_view output);

}  // namespace tarn_engine::agent
