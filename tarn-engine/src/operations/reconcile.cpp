// Settling operations whose end was not recorded: at start-up for every open
// row, and by the runner after a failed start or a Docker failure mid-run.
// Nothing here creates or starts a container.

#include <fmt/format.h>

#include "domain/api/events.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::operations {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::Event;

namespace {

// The part of a row that decides how it is settled. An empty locator means that none was recorded,
// which below counts as a command that never started if no container is found either.
struct OpenRow {
  std::string task_id;
  OperationStatus status = OperationStatus::UNKNOWN_OUTCOME;
  std::optional<std::string> locator;
};

}  // namespace

// With no docker_down, Docker failures after the runtime is obtained come back as errors, so the
// caller can try again.
asio::awaitable<Result<std::string>> Operations::reconcile_one(std::string operation_id) {
  co_return co_await reconcile_with(std::move(operation_id), nullptr);
}

// Returns "reconciled", "blocked" or "unknown". docker_down is the memory of a start-up pass: null
// for a single operation, otherwise it holds the first Docker failure, shared by the rows that
// follow.
asio::awaitable<Result<std::string>> Operations::reconcile_with(std::string operation_id,
                                                                std::optional<std::string>* docker_down) {
  const std::string id = operation_id;
  auto read = [](Connection& c, auto& id) -> Result<OpenRow> {
    auto st = TRY(c.query("SELECT task_id, status, locator FROM operations WHERE id = ?", id));
    // The id is expected to come from a row already written, so a missing one is a database error
    // here and not the not_found that a reader gets.
    if (!TRY(st.step()))
      return std::unexpected(error::database_error(false, "operation " + id + " has no row"));
    return OpenRow{st.row().text(0), parse_status(st.row().text(1)), st.row().opt_text(2)};
  };
  auto row_r = co_await engine_.storage().read(read, id);
  auto row = CO_TRY(std::move(row_r));

  // Status and note alone; no event.
  auto settle = [&](OperationStatus status, std::string note) -> asio::awaitable<Result<void>> {
    auto write = [](Connection& c, auto& id, auto& status, auto& note) -> Result<void> {
      TRY(c.execute("UPDATE operations SET status = ?, note = ?, updated_at_ms = ? WHERE id = ?",
                    status_str(status), note, util::now_ms(), id));
      return ok();
    };
    co_return co_await engine_.storage().read(write, id, status, std::move(note));
  };
  // Status, note and "operation_finished" in one transaction: apart, a stop
  // between them would lose the event.
  auto finish = [&](OperationStatus status, std::string note) -> asio::awaitable<Result<void>> {
    auto tx_r = co_await engine_.storage().write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto write = [](Connection& c, auto& id, auto& task_id, auto& status, auto& note) -> Result<void> {
      TRY(c.execute("UPDATE operations SET status = ?, note = ?, updated_at_ms = ? WHERE id = ?",
                    status_str(status), note, util::now_ms(), id));
      TRY(events::push(c,
                       Event::OperationFinished{.operation_id = id, .task_id = task_id, .status = status}));
      return ok();
    };
    // A failure in the update or the event leaves before the commit below is reached.
    auto written = co_await tx.run(write, id, row.task_id, status, std::move(note));
    CO_TRY(std::move(written));
    co_return co_await tx.commit();
  };
  // In the start-up pass a Docker failure settles nothing: the row waits for
  // a start that reaches Docker, and the pass goes on without Docker.
  auto docker_lost = [&](std::string cause) -> asio::awaitable<Result<std::string>> {
    // The first cause is kept, so the later rows of the pass carry the same explanation.
    if (docker_down && !*docker_down) *docker_down = cause;
    // UNKNOWN_OUTCOME is among the statuses that reconcile_operations selects, which is how a
    // later start picks the row up again.
    auto marked = co_await settle(OperationStatus::UNKNOWN_OUTCOME,
                                  fmt::format("runtime unavailable during recovery: {}", cause));
    CO_TRY(std::move(marked));
    co_return std::string("unknown");
  };

  // These two kinds of row have no Docker container to look for. They are settled before Docker is
  // asked for, so they close even when it is down.
  if (row.locator == "macos") {
    auto done =
        co_await settle(OperationStatus::RECONCILED,
                        "the app stopped while the command ran in the macOS sandbox; it was not re-run");
    CO_TRY(std::move(done));
    co_return std::string("reconciled");
  }
  if (row.locator && row.locator->starts_with("daytona:")) {
    auto done = co_await settle(OperationStatus::RECONCILED,
                                "the app stopped while the command ran in Daytona; it was not re-run");
    CO_TRY(std::move(done));
    co_return std::string("reconciled");
  }

  // Once one row has found Docker unreachable, the rest of the pass does not try again. This test
  // must stay below the macOS and Daytona cases, or their rows would be left unknown too.
  if (docker_down && *docker_down) co_return co_await docker_lost(**docker_down);
  auto docker_r = co_await engine_.local_sandbox().docker_runtime();
  // Failing to get the runtime at all marks the row and answers "unknown" even when docker_down is
  // null; only the later failures are returned as errors in that case.
  if (!docker_r) co_return co_await docker_lost(docker_r.error().message);
  auto docker = std::move(*docker_r);

  // The id goes along with the locator because a start that failed half-way may have left a
  // container whose locator was never stored.
  auto found_r = co_await docker->find_command(id, row.locator);
  if (!found_r) {
    if (docker_down) co_return co_await docker_lost(found_r.error());
    co_return std::unexpected(unavailable(std::move(found_r.error())));
  }
  auto found = std::move(*found_r);
  // A container created but never started ran nothing, like no container.
  if (found.exists && found.never_started) {
    // Released before the row is closed: if this fails, the row is still open and a later attempt
    // meets the container again. Closed first, the row would no longer be selected at start-up.
    auto removed = co_await found.command->release();
    if (!removed) {
      if (docker_down) co_return co_await docker_lost(removed.error());
      co_return std::unexpected(unavailable(std::move(removed.error())));
    }
    auto done = co_await finish(OperationStatus::RECONCILED, "never started; not re-run");
    CO_TRY(std::move(done));
    co_return std::string("reconciled");
  }
  if (!found.exists) {
    // DISPATCHING, or no locator, means that no start was ever recorded, so nothing is lost and
    // the row is RECONCILED. A RUNNING row with a locator did start: its container is gone with
    // the result, so it becomes BLOCKED.
    const bool never_started = row.status == OperationStatus::DISPATCHING || !row.locator;
    const OperationStatus status = never_started ? OperationStatus::RECONCILED : OperationStatus::BLOCKED;
    auto done =
        co_await finish(status, never_started ? "never started; not re-run"
                                              : "container disappeared before its result was recorded");
    CO_TRY(std::move(done));
    co_return std::string(never_started ? "reconciled" : "blocked");
  }

  // A command that ended by itself keeps the end that the look-up found; only one still running is
  // given a new end below.
  sandbox::CommandEnd end = found.end;
  std::string note = "result collected during recovery";
  if (found.running) {
    auto stopped = co_await found.command->stop();
    if (!stopped) {
      if (docker_down) co_return co_await docker_lost(stopped.error());
      co_return std::unexpected(unavailable(std::move(stopped.error())));
    }
    end = *stopped;
    // Recovery ended this command, so it is recorded as cancelled whatever the stop reported.
    end.cancelled = true;
    note = "stopped during recovery";
  }
  // RUNNING is an open status. If recording the result fails next, the row is still selected by a
  // later start-up pass.
  auto running = co_await set_status(id, OperationStatus::RUNNING, found.command->locator());
  CO_TRY(std::move(running));
  auto recorded = co_await record_result(*found.command, id, row.task_id, end, note);
  if (!recorded) {
    // Only an unavailable sandbox counts as losing Docker. Another error, such as one from the
    // database, is returned and ends the pass.
    if (docker_down && recorded.error().code == error::ErrorCode::SandboxUnavailable)
      co_return co_await docker_lost(recorded.error().message);
    co_return std::unexpected(std::move(recorded.error()));
  }
  co_return std::string("reconciled");
}

// Settles the open rows one at a time, oldest first, with rowid deciding between equal times, and
// then reports them in a single event. With no open rows there is no event.
asio::awaitable<Result<void>> Operations::reconcile_operations() {
  auto select = [](Connection& c) {
    return c.query_column<std::string>(
        "SELECT id FROM operations WHERE status IN ('PLANNED', 'DISPATCHING', 'RUNNING', 'UNKNOWN_OUTCOME') "
        "ORDER BY created_at_ms, rowid");
  };
  auto ids_r = co_await engine_.storage().read(std::move(select));
  auto ids = CO_TRY(std::move(ids_r));
  if (ids.empty()) co_return ok();

  Event::OperationsReconciled summary;
  std::optional<std::string> docker_down;
  for (const auto& id : ids) {
    // The status is read again for each row, since the list holds only ids and was taken before
    // the waits of the earlier rows.
    auto status_q = [](Connection& c, auto& id) {
      return c.query_one<std::string>("SELECT status FROM operations WHERE id = ?", id);
    };
    auto status_r = co_await engine_.storage().read(status_q, id);
    auto status = CO_TRY(std::move(status_r));
    // The Docker and Daytona paths write DISPATCHING before they start anything, so a row still
    // PLANNED has no command to look for and needs no runtime.
    if (parse_status(status) == OperationStatus::PLANNED) {
      auto write = [](Connection& c, auto& id) -> Result<void> {
        TRY(
            c.execute("UPDATE operations SET status = 'RECONCILED', note = 'never dispatched; not re-run', "
                      "updated_at_ms = ? WHERE id = ?",
                      util::now_ms(), id));
        return ok();
      };
      auto written = co_await engine_.storage().read(write, id);
      CO_TRY(std::move(written));
      summary.reconciled.push_back(id);
      continue;
    }
    // An error here leaves the loop before the summary is sent. Rows already settled stay settled,
    // and the others stay open.
    auto outcome_r = co_await reconcile_with(id, &docker_down);
    auto outcome = CO_TRY(std::move(outcome_r));
    if (outcome == "blocked")
      summary.blocked.push_back(id);
    else if (outcome == "reconciled")
      summary.reconciled.push_back(id);
    else
      summary.unknown.push_back(id);
  }
  tarn_domain::api::Event event{std::move(summary)};
  auto emitting = engine_.emit(std::move(event));
  auto emitted = co_await std::move(emitting);
  CO_TRY(std::move(emitted));
  co_return ok();
}

}  // namespace tarn_engine::operations
