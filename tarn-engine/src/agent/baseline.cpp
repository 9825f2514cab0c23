#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/agent/baseline.hpp"

#include "tarn-engine/src/agent/runs.hpp"
#include "tarn-engine/src/agent/work.hpp"

namespace tarn_engine::agent {

namespace verify {
std::optional<Plan> plan_with(const RunCtx&, const Work&) { return std::nullopt; }
}  // namespace verify

boost::asio::awaitable<Result<std::optional<std::string>>> ensure_baseline(Engine&, const RunCtx& ctx, Work& work,
                                                                           std::optional<std::string>) {
  // 1. Set first: a check that fails is not tried again in this run.
  if (work.baseline_done) co_return std::nullopt;
  work.baseline_done = true;
  // 2. Without a plan there is nothing to tell. Until project checks can be
  // planned and run, nothing is planned, so no run gets a note yet.
  (void)verify::plan_with(ctx, work);
  co_return std::nullopt;
}

}  // namespace tarn_engine::agent
