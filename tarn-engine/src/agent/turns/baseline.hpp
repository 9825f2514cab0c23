// The project's own check, run once before an agent's first change, so the
// agent and the verification know what already failed beforehand.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct RunFacts;
struct Work;

namespace verify {
// The check a project's toolchain and files allow: what it runs, as a label.
struct Plan {
  std::string label;
  std::string command;
};
// How a planned check ended: its label, outcome, output and the runner's test
// summary when it reported one.
struct CheckRun {
  std::string label;
  tarn_domain::api::CheckOutcome outcome = tarn_domain::api::CheckOutcome::PASSED;
  std::string output;
  std::optional<tarn_domain::api::TestSummary> tests;
};

}  // namespace verify

// What the baseline check calls of the checks; tests put their own.
struct BaselineChecks {
  std::function<std::optional<verify::Plan>(tarn_domain::api::Toolchain, const tree::TaskTree&, bool)>
      plan_with;
  std::function<boost::asio::awaitable<Result<verify::CheckRun>>(Engine&, const RunCtx&, Work&,
                                                                 const verify::Plan&)>
      run_check;
  std::function<bool(std::string_view)> suite_failed_to_load;
  std::function<std::set<std::string, std::less<>>(std::string_view)> missing_modules;
  // The project's own planning and check run.
  static BaselineChecks real();
};

inline constexpr std::size_t BASELINE_TAIL_BYTES = 4096;
inline constexpr std::size_t BASELINE_TAIL_BYTES_LARGE = 1365;

// Whether no test of the suite could load: a failed or timed-out check in
// which no test passed and whose output shows the suite did not load.
bool suite_unloadable(const verify::CheckRun& run, bool failed_to_load);

// The note for a check that ran. `large`: the task's index counts as large;
// `code`: the code the failure points to, when it was selected.
std::string baseline_note(const verify::CheckRun& run, bool failed_to_load, bool unloadable, bool large,
                          const std::optional<std::string>& code);

// At most once per run (a resumed run has had its turn): the note for the
// model, or none. `query` only steers the code shown for a failure.
boost::asio::awaitable<Result<std::optional<std::string>>> ensure_baseline(Engine& engine, const RunCtx& ctx,
                                                                           Work& work,
                                                                           std::optional<std::string> query);
boost::asio::awaitable<Result<std::optional<std::string>>> ensure_baseline(Engine& engine, const RunCtx& ctx,
                                                                           Work& work,
                                                                           std::optional<std::string> query,
                                                                           const BaselineChecks& checks);

// A resumed run does not check again: what its baseline check found (the
// test report, the unloadable suite, the missing modules) is read back from
// that check's row and its operation's output. Nothing when it had none.
boost::asio::awaitable<Result<void>> restore_baseline(Engine& engine, const RunFacts& ctx, Work& work);

}  // namespace tarn_engine::agent
