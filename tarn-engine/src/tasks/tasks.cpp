
/*
 * Creates and reads tasks and, at engine open, settles those a restart caught in flight. A
 * creation meets the command ledger twice: a lookup first, which answers a repeat from its stored
 * result, then a record in the same transaction as the task row, which catches a twin that got in
 * between. Recovery keeps a fixed order: new attempts for the interrupted tasks, then the
 * operations, then the cancellations. A task's state lives in its database row, so recovery reads
 * the row again inside each transaction that changes it.
 */
#include "tarn-engine/src/tasks/tasks.hpp"

#include <nlohmann/json.hpp>

#include "domain/api/events.hpp"
#include "domain/api/snapshots.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::tasks {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::Event;
using tarn_domain::api::TaskCreateRequest;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

asio::awaitable<Result<TaskRow>> Tasks::get_task(std::string task_id) {
  auto read = [](Connection& c, auto& task_id) { return task_row(c, task_id); };
  co_return co_await engine_.storage().read(read, std::move(task_id));
}

asio::awaitable<Result<TaskInfo>> Tasks::create_task(TaskCreateRequest request, nlohmann::json raw) {
  co_return co_await create_task_with_image(std::move(request), std::move(raw), std::string(DEFAULT_IMAGE));
}

namespace {

// The ledger holds the TaskInfo as it was at creation, so a repeated command is answered with the
// task QUEUED at version 1, even when it has long moved on.
Result<TaskInfo> stored_info(const nlohmann::json& result) {
  auto info = tarn_domain::json::from_value<TaskInfo>(result);
  if (!info) return std::unexpected(EngineError::corruption("ledger entry"));
  return std::move(*info);
}

}  // namespace

Result<void> check_user_request(std::string_view text) {
  // An empty text counts as blank too, since the search finds nothing in it. The limit is in
  // bytes, not characters: 65,536 bytes pass and 65,537 do not.
  const bool blank = text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
  if (blank || text.size() > MAX_REQUEST_BYTES)
    return std::unexpected(EngineError::invalid("user_request must be 1..=65536 bytes"));
  return ok();
}

asio::awaitable<Result<TaskInfo>> Tasks::create_task_with_image(TaskCreateRequest request, nlohmann::json raw,
                                                                std::string image) {
  CO_TRY(commands::validate_id(request.client_command_id));
  CO_TRY(check_user_request(request.user_request));
  // The command id alone does not make a repeat: the same id with the same digest is a replay,
  // with another digest a conflict.
  const commands::Digest digest = commands::digest(raw);

  auto lookup = [](Connection& c, auto& id, auto& digest) { return commands::check(c, id, digest); };
  // Asked before the snapshot, so that a plain repeat costs one read. It reserves nothing; the
  // record further down decides between two commands running at once.
  auto found_r = co_await engine_.storage().read(lookup, request.client_command_id, digest);
  auto found = CO_TRY(std::move(found_r));
  if (std::holds_alternative<commands::Conflict>(found)) co_return std::unexpected(commands::conflict());
  if (auto* replay = std::get_if<commands::Replay>(&found)) co_return stored_info(replay->result);

  // Made before the write transaction is opened, so that no other writer waits while the workspace
  // is read.
  auto snapshot_r = co_await engine_.snapshots().create_snapshot(request.workspace_id);
  auto snapshot = CO_TRY(std::move(snapshot_r));

  const std::string id = util::new_id("task");
  const std::int64_t now = util::now_ms();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto write = [](Connection& c, const std::string& id, const TaskCreateRequest& request,
                  const std::string& snapshot_id, const std::string& image, std::int64_t now,
                  const commands::Digest& digest) -> Result<std::optional<TaskInfo>> {
    const auto& text = request.user_request;
    // Version 1 and epoch 1 are written as literals and must agree with the first row of
    // task_attempts below. The deadline is one hour on: created at 5,000,000 ms, the task has
    // until 8,600,000.
    TRY(
        c.execute("INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
                  "attempt_epoch, "
                  "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) VALUES (?, ?, ?, ?, "
                  "'QUEUED', 1, "
                  "1, 'LOCAL', ?, ?, ?, ?)",
                  id, request.workspace_id, snapshot_id, text, image, now, now, now + DEFAULT_DEADLINE_MS));
    TRY(c.execute(
        "INSERT INTO task_attempts (task_id, epoch, reason, started_at_ms) VALUES (?, 1, 'created', ?)", id,
        now));
    // Read back rather than put together by hand, so that the event, the ledger entry and the
    // answer all tell what the table holds.
    auto row = TRY(task_row(c, id));
    TRY(events::push(c, Event::TaskStateChanged{.task_id = id,
                                                .state = TaskState::QUEUED,
                                                .state_version = row.info.state_version,
                                                .attempt_epoch = row.info.attempt_epoch}));
    auto recorded =
        TRY(commands::record(c, request.client_command_id, digest, tarn_domain::json::to_value(row.info)));
    // An empty optional is not an error: it tells the caller that the id was taken meanwhile and
    // that this transaction must not be committed.
    if (recorded == commands::RecordOutcome::Clash) return std::optional<TaskInfo>();
    return std::optional<TaskInfo>(std::move(row.info));
  };
  auto written_r = co_await tx.run(write, id, request, snapshot.snapshot_id, std::move(image), now, digest);
  auto written = CO_TRY(std::move(written_r));
  if (!written) {
    // A twin of this command committed first: answer what it recorded.
    tx = storage::WriteTx();
    auto again_r = co_await commands::recheck(engine_.storage(), request.client_command_id, digest);
    auto again = CO_TRY(std::move(again_r));
    if (auto* replay = std::get_if<commands::Replay>(&again)) co_return stored_info(replay->result);
    co_return std::unexpected(commands::conflict());
  }
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return std::move(*written);
}

asio::awaitable<Result<void>> Tasks::recover_tasks() {
  auto in_flight = [](Connection& c) {
    return c.query_column<std::string>(
        "SELECT id FROM tasks WHERE state IN ('PREPARING', 'RUNNING', 'VALIDATING', 'CANCELLING')");
  };
  auto ids_r = co_await engine_.storage().read(std::move(in_flight));
  auto ids = CO_TRY(std::move(ids_r));
  // The ids come from an earlier read, so each row is read afresh in its own transaction. If a
  // later task fails, those already committed stay settled; the ones now RECOVERING are not in the
  // query's list and get no further attempt from the next open.
  for (auto& id : ids) {
    auto tx_r = co_await engine_.storage().write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto settle = [](Connection& c, auto& id) -> Result<void> {
      auto row = TRY(task_row(c, id));
      TRY(new_attempt(c, id, row.attempt_epoch, "core restart"));
      // A RUNNING task with a cancel request goes to CANCELLING; a PREPARING one without goes to
      // RECOVERING, from which it can be prepared again.
      const TaskState target = row.info.state == TaskState::CANCELLING || row.cancel_requested
                                   ? TaskState::CANCELLING
                                   : TaskState::RECOVERING;
      // A task already in CANCELLING gets its new attempt but no move, as it is where it should
      // be.
      if (row.info.state != target) TRY(transition(c, id, row.state_version, target));
      return ok();
    };
    auto settled = co_await tx.run(settle, id);
    CO_TRY(std::move(settled));
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
  }
  // Operations caught in flight are settled between the new attempts and
  // the cancellations.
  auto reconciling = engine_.operations().reconcile_operations();
  auto reconciled = co_await std::move(reconciling);
  CO_TRY(std::move(reconciled));
  auto cancelling = [](Connection& c) {
    return c.query_column<std::string>("SELECT id FROM tasks WHERE state = 'CANCELLING'");
  };
  // Queried only now, so that it also finds the tasks which the first loop moved to CANCELLING.
  auto cancel_ids_r = co_await engine_.storage().read(std::move(cancelling));
  auto cancel_ids = CO_TRY(std::move(cancel_ids_r));
  for (auto& id : cancel_ids) {
    auto tx_r = co_await engine_.storage().write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto cancel = [](Connection& c, auto& id) -> Result<void> {
      auto row = TRY(task_row(c, id));
      TRY(transition(c, id, row.state_version, TaskState::CANCELLED));
      return ok();
    };
    auto cancelled = co_await tx.run(cancel, id);
    CO_TRY(std::move(cancelled));
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
  }
  engine_.notify_events();
  co_return ok();
}

}  // namespace tarn_engine::tasks
