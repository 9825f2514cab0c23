// The one place a check command runs: the task's files written out, the
// command planned and run as a recorded sandboxed operation, its output read
// as test results against the baseline, generated files taken into the
// run's trees, and one `checks` row with its `check_recorded` event.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct Work;

inline constexpr std::uint32_t CHECK_TIMEOUT_MS = 600'000;
inline constexpr std::uint32_t CHECK_OUTPUT_BYTES = 262'144;
inline constexpr std::size_t CHECK_NOTE_BYTES = 2'000;

struct CheckRan {
  tarn_domain::api::CheckInfo check;
  // The end of the command's output; empty when no command ran.
  std::string output;
  // The test report covers the whole output (nothing cut, none of it past
  // what is read) and names every test of the baseline's.
  bool whole = false;
};

// A check that cannot be planned is recorded UNAVAILABLE with its reason. A
// failure of the sandbox, the captures or the operation records nothing; a
// cancelled check is recorded, then fails with the cancellation error.
boost::asio::awaitable<Result<CheckRan>> run_check(Engine& engine, const RunCtx& ctx, Work& work,
                                                   tarn_domain::api::CheckKind kind);

// The note of a check whose command changed files of the project.
std::string changed_note(const std::vector<std::string>& paths);

}  // namespace tarn_engine::agent
