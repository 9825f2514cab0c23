#include "tarn-engine/src/agent/runs.hpp"

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete
// pair once frames are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarn_engine::agent {

namespace asio = boost::asio;

// Until the run lifecycle is built no run is touched.
asio::awaitable<Result<void>> Runs::touch_run(std::string) { co_return ok(); }

// The part of settling that needs no run lifecycle: the run's apply state.
// Moving the run's task on is left to the checks subsystem.
asio::awaitable<Result<void>> Runs::settle_agent_candidate(std::string candidate_id, bool applied) {
  auto settle = [candidate_id, applied](storage::Connection& c) -> Result<std::optional<std::string>> {
    auto task = TRY(c.query_optional<std::string>("SELECT task_id FROM agent_runs WHERE candidate_id = ? LIMIT 1",
                                                  candidate_id));
    if (task)
      TRY(c.execute("UPDATE agent_runs SET apply_state = ?, apply_conflicts = NULL WHERE task_id = ?",
                    applied ? "applied" : "rejected", *task));
    return task;
  };
  auto settled_r = co_await engine_.storage().read(std::move(settle));
  auto task = CO_TRY(std::move(settled_r));
  if (!task) co_return ok();
  auto touch = touch_run(std::move(*task));
  co_return co_await std::move(touch);
}

// Until the run lifecycle is built no run can have been left in flight.
asio::awaitable<Result<void>> Runs::interrupt_agent_runs() { co_return ok(); }
asio::awaitable<Result<void>> Runs::discard_side_chats() { co_return ok(); }

}  // namespace tarn_engine::agent
