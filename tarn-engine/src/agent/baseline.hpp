// The project's own check, run once before an agent's first change, so the
// agent and the verification know what already failed beforehand.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct Work;

// At most once per run (a resumed run has had its turn): the note for the
// model, or none. `query` only steers the code shown for a failure.
boost::asio::awaitable<Result<std::optional<std::string>>> ensure_baseline(Engine& engine, const RunCtx& ctx,
                                                                           Work& work, std::optional<std::string> query);

namespace verify {
// The check a project's toolchain and files allow: what it runs, as a label.
struct Plan {
  std::string label;
};
// Stand-in until project checks are planned: no check is planned.
std::optional<Plan> plan_with(const RunCtx& ctx, const Work& work);
}  // namespace verify

}  // namespace tarn_engine::agent
