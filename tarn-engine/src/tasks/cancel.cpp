// Task cancellation: the flag and CANCELLING are committed first, then the
// run and the task's operations are stopped and given a bounded time to let
// go, the task's sessions are closed, and CANCELLED is recorded. No lock is
// held across a wait or a call out; each registry is looked at briefly.
// After the CANCELLING commit the steps run to their end even when the
// request is cancelled, so a cancel never strands a task in CANCELLING.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/busy.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/must_finish.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::tasks {

namespace asio = boost::asio;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;

asio::awaitable<void> Tasks::close_sessions(std::string task_id) {
  (void)fault("cancel.sessions");
  if (!sessions_) co_return;
  auto closing = sessions_->close_task_sessions(std::move(task_id));
  co_await std::move(closing);
}

asio::awaitable<Result<TaskInfo>> Tasks::cancel_task(std::string task_id) {
  // 1. The run is asked to stop before anything is read.
  engine_.runs_delegate().stop_run(task_id);

  // 2-5. The flag and CANCELLING; an ended task is answered as it is.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto flag = [](Connection& c, auto& task_id) -> Result<std::pair<TaskRow, bool>> {
    auto row = TRY(task_row(c, task_id));
    if (is_terminal(row.info.state)) return std::pair{std::move(row), true};
    TRY(c.execute("UPDATE tasks SET cancel_requested = 1 WHERE id = ?", task_id));
    if (row.info.state != TaskState::CANCELLING)
      row = TRY(transition(c, task_id, row.state_version, TaskState::CANCELLING));
    return std::pair{std::move(row), false};
  };
  auto flagged_r = co_await tx.run(flag, task_id);
  auto [row, ended] = CO_TRY(std::move(flagged_r));
  if (ended) co_return std::move(row.info);  // the transaction rolls back unwritten

  auto finish = [](std::shared_ptr<Engine> self, storage::Transaction tx,
                   TaskRow row) -> asio::awaitable<Result<TaskInfo>> {
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    util::pause_point("task.cancel.cancelling");
    Tasks& tasks = self->tasks();
    RunsDelegate& runs = self->runs_delegate();
    const std::string id = row.info.task_id;

    // 6. The task's operations are told to stop.
    auto& ops = self->operations().running();
    ops.cancel_task(id);

    // 7. A bounded wait for the run and the operations to let go. Each check
    // stops what it finds again: an operation past its own state check may
    // register after step 6, and a resumed run brings a token of its own.
    for (int check = 1; check <= CANCEL_CHECKS; ++check) {
      const std::size_t operations = ops.cancel_task(id);
      runs.stop_run(id);
      if (operations == 0 && !runs.is_running(id)) break;
      asio::steady_timer timer(co_await asio::this_coro::executor, tasks.cancel_check_interval_);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // 8-9. The task's sandbox MCP sessions are closed by their module.
    co_await tasks.close_sessions(id);

    // 10. CANCELLED, with the version CANCELLING produced. Only a cancel can
    // move a CANCELLING task, so a conflict whose row is CANCELLED is a
    // twin's success.
    auto finish_move = [&, self]() {
      return detail::move_once(*self, id, row.state_version, TaskState::CANCELLED);
    };
    auto cancelled = co_await detail::while_busy(*self, tasks.record_budget_, std::move(finish_move));
    if (!cancelled) {
      if (cancelled.error().code != ErrorCode::VersionConflict)
        co_return std::unexpected(std::move(cancelled.error()));
      auto reread = co_await tasks.get_task(id);
      if (!reread || reread->info.state != TaskState::CANCELLED)
        co_return std::unexpected(std::move(cancelled.error()));
      cancelled = std::move(*reread);
    }
    // The sessions are closed once more: one may have opened for the
    // CANCELLING task meanwhile.
    co_await tasks.close_sessions(id);
    co_return std::move(cancelled->info);
  };
  auto finishing = finish(engine_.shared_from_this(), std::move(tx), std::move(row));
  co_return co_await util::must_finish(std::move(finishing));
}

}  // namespace tarn_engine::tasks
