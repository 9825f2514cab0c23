// The operation frame: planning, the task's slot, and the Docker and cloud
// runtime paths.

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/sandbox_backend.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/neighbours.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/permissions/command_net.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/shield.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::operations {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using storage::Connection;
using tarn_domain::api::SandboxBackend;
using tarn_domain::api::TaskState;

namespace {

// Six tries with five pauses of 400 ms between them: 2 seconds of waiting, plus the time the tries
// take.
constexpr int SETTLE_TRIES = 6;
constexpr auto SETTLE_PAUSE = std::chrono::milliseconds(400);
// A grant outlives its command's time-out by this much.
constexpr std::int64_t GRANT_SLACK_S = 60;

// Chosen once in plan and acted on in run_operation_with.
enum class Route { Docker, Cloud, Macos };

// True for the empty string as well, as nothing other than white space is found in it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The NUL bytes keep the borders between the parts: without them "ab" with "c" and "a" with "bc"
// would join to the same text and share a digest. The 2 in the reserve is for these separators.
std::string input_digest(std::string_view workspace, std::string_view word, std::string_view command) {
  std::string joined;
  joined.reserve(workspace.size() + word.size() + command.size() + 2);
  joined.append(workspace).push_back('\0');
  joined.append(word).push_back('\0');
  joined.append(command);
  return util::digest_hex(joined);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// What plan gathers for the later steps. It holds copies and no references, so it can be moved
// into the path that runs the command.
struct Operations::Plan {
  OperationRunRequest request;
  std::string operation_id;
  tasks::TaskRow task;
  std::string workspace;
  std::string image;
  Route route = Route::Docker;
  // Set only on the Docker route and null on the others; dispatch uses it without a check.
  std::shared_ptr<sandbox::Runtime> docker;
  std::uint32_t timeout_ms = DEFAULT_TIMEOUT_MS;
};

// Passes no policy of its own, so command_net is left to work with an empty one on the Docker
// route.
asio::awaitable<Result<OperationInfo>> Operations::run_operation(OperationRunRequest request,
                                                                 const CancellationToken& token) {
  co_return co_await run_operation_with(std::move(request), std::nullopt, token);
}

// Checks the request and fills out without writing a row. A returned record means that the request
// is a repeat and out was not filled; an empty optional means that the command may go ahead.
asio::awaitable<Result<std::optional<OperationInfo>>> Operations::plan(const OperationRunRequest& request,
                                                                       Plan& out) {
  CO_TRY(commands::validate_id(request.client_command_id));
  if (blank(request.command) || request.command.size() > MAX_COMMAND_BYTES)
    co_return std::unexpected(EngineError::invalid("command must be 1..=65536 bytes"));

  auto lookup = [](Connection& c, auto& id) -> Result<std::optional<std::string>> {
    return TRY(c.query_optional<std::string>("SELECT id FROM operations WHERE client_command_id = ?", id));
  };
  // The repeat is looked for before the task's state and deadline are checked, so a client that
  // sends a request again still gets its answer after the task has finished.
  auto earlier_r = co_await engine_.storage().read(lookup, request.client_command_id);
  auto earlier = CO_TRY(std::move(earlier_r));
  if (earlier) {
    auto info_r = co_await operation_info(*earlier);
    auto info = CO_TRY(std::move(info_r));
    // The same client id with another task or command is a different request, not a repeat. A
    // different time-out alone does not make a conflict.
    if (info.task_id != request.task_id || info.command != request.command)
      co_return std::unexpected(commands::conflict());
    co_return std::optional<OperationInfo>(std::move(info));
  }

  out.request = request;
  out.timeout_ms = effective_timeout(request.timeout_ms);
  auto backend_r = co_await cloud::sandbox_backend(engine_);
  auto backend = CO_TRY(std::move(backend_r));

  struct Found {
    tasks::TaskRow task;
    std::string workspace, image;
  };
  auto read = [](Connection& c, auto& task_id) -> Result<Found> {
    auto task = TRY(tasks::task_row(c, task_id));
    const auto state = task.info.state;
    // A requested cancel refuses new work even while the state still says RUNNING.
    if ((state != TaskState::RUNNING && state != TaskState::VALIDATING) || task.cancel_requested)
      return std::unexpected(EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER,
                                         "operations run only while the task is running or validating"));
    if (util::now_ms() > task.deadline_at_ms)
      return std::unexpected(
          EngineError(ErrorCode::DeadlineExceeded, RetryClass::NEVER, "the task's deadline has passed"));
    // The epoch must be that of the current attempt: a ready workspace left by an earlier attempt
    // does not count.
    auto st =
        TRY(c.query("SELECT volume, image FROM sandbox_workspaces WHERE task_id = ? AND epoch = ? AND "
                    "state = 'ready'",
                    task_id, task.attempt_epoch));
    if (!TRY(st.step()))
      return std::unexpected(EngineError(ErrorCode::ResourceLost, RetryClass::USER_ACTION,
                                         "no sandbox workspace for the current attempt"));
    Found found{std::move(task), st.row().text(0), st.row().text(1)};
    return found;
  };
  auto found_r = co_await engine_.storage().read(read, request.task_id);
  auto found = CO_TRY(std::move(found_r));
  out.task = std::move(found.task);
  out.workspace = std::move(found.workspace);
  out.image = std::move(found.image);

  const bool bind = out.workspace.starts_with("bind:");
  // The workspace prefix and the backend decide together. With another backend than Docker,
  // "bind:" goes to the cloud and anything else is refused. With Docker, "macos:" goes to the
  // macOS sandbox, "bind:" goes there only if local_is_macos says so, and any other name is a
  // Docker workspace.
  if (backend != SandboxBackend::docker) {
    if (!bind)
      co_return std::unexpected(
          unavailable("Daytona runs work on the project folder itself; this task has a copy (switch the "
                      "sandbox to Docker)"));
    out.route = Route::Cloud;
  } else if (out.workspace.starts_with("macos:")) {
    out.route = Route::Macos;
  } else if (bind) {
    auto macos_r = co_await engine_.local_sandbox().local_is_macos();
    out.route = CO_TRY(std::move(macos_r)) ? Route::Macos : Route::Docker;
  } else {
    out.route = Route::Docker;
  }

  if (out.route == Route::Docker) {
    auto docker_r = co_await engine_.local_sandbox().docker_runtime();
    out.docker = CO_TRY(std::move(docker_r));
    // The row can say ready after the workspace itself has gone, so the runtime is asked too.
    // Failing to ask is reported as unavailable, while a clear "no" is a lost resource that the
    // user must recover.
    auto exists = co_await out.docker->exists(out.workspace);
    if (!exists) co_return std::unexpected(unavailable(std::move(exists.error())));
    if (!*exists)
      co_return std::unexpected(EngineError(ErrorCode::ResourceLost, RetryClass::USER_ACTION,
                                            "the sandbox workspace is gone (REL-04); recover the task"));
  }
  co_return std::optional<OperationInfo>();
}

asio::awaitable<Result<OperationInfo>> Operations::run_operation_with(
    OperationRunRequest request, std::optional<permissions::SandboxPolicy> policy, CancellationToken token) {
  // The operation's rows are its own record of how the command went, kept
  // and settled whatever stops it: they do not settle a request that runs
  // it, which a cancel still ends.
  const auto own_state = co_await asio::this_coro::cancellation_state;
  const runtime::Bookkeeping records(own_state);
  Plan plan;
  auto planned_r = co_await this->plan(request, plan);
  auto repeat = CO_TRY(std::move(planned_r));
  // A repeat is answered before the slot is taken, so it does not meet BUSY while the first
  // request is still running.
  if (repeat) co_return std::move(*repeat);

  // The registry entry and the runtime path share this token, which is how cancel_task reaches the
  // running command.
  const CancellationToken child = token.child();
  plan.operation_id = util::new_id("op");
  // Taken before the row is inserted: a request refused as BUSY leaves no row behind, so the same
  // client command id can be used again later.
  auto slot_r = running_.take(plan.operation_id, plan.request.task_id, child);
  auto slot = CO_TRY(std::move(slot_r));
  // A task cancel that read the registry before this entry existed has set
  // the flag first: seen here, the operation is cancelled at once.
  auto flag = [](Connection& c, auto& task_id) -> Result<bool> {
    return TRY(tasks::task_row(c, task_id)).cancel_requested;
  };
  auto flag_r = co_await engine_.storage().read(flag, plan.request.task_id);
  // This does not return early. The path still runs, with its token already cancelled.
  if (CO_TRY(std::move(flag_r))) child.cancel();

  // The path ends by its token, never half-way by the caller's going away:
  // a started command is always followed to a recorded end.
  auto path = [](Operations& self, Plan plan, std::optional<permissions::SandboxPolicy> policy,
                 CancellationToken child, OpSlot slot) -> asio::awaitable<Result<OperationInfo>> {
    // A starting value only; each route below replaces it.
    Result<OperationInfo> result = std::unexpected(EngineError::cancelled());
    switch (plan.route) {
      case Route::Docker:
        result = co_await self.dispatch(plan, std::move(policy), child);
        break;
      case Route::Cloud:
        result = co_await self.dispatch_daytona(plan, child);
        break;
      case Route::Macos: {
        auto running = self.engine_.local_sandbox().dispatch_macos(plan.operation_id, plan.request,
                                                                   plan.task.attempt_epoch, plan.workspace,
                                                                   plan.timeout_ms, std::move(policy), child);
        result = co_await std::move(running);
        break;
      }
    }
    // Freed before the answer goes back, so a caller that starts the next operation on receiving
    // it does not meet its own slot.
    slot.release();
    co_return result;
  };
  // plan, policy and slot are moved into the coroutine here and must not be used below.
  auto running = path(*this, std::move(plan), std::move(policy), child, std::move(slot));
  auto ran = co_await util::run_to_end(std::move(running));
  // A command that a cancel of its request stopped ends the request
  // CANCELLED, its row recording how it ended; one that ended on its own
  // first is answered as it ended.
  const auto after = co_await asio::this_coro::cancellation_state;
  if (after.cancelled() != asio::cancellation_type::none && (!ran || ran->cancelled))
    co_return std::unexpected(EngineError::cancelled());
  co_return ran;
}

// Returns an empty optional when this call's row went in, or the record of the twin that holds the
// client command id. The look-up in plan cannot settle this alone: another request may insert its
// row between that look-up and this one, and the conflict clause then decides.
asio::awaitable<Result<std::optional<OperationInfo>>> Operations::insert_planned(
    const Plan& plan, std::string_view runtime_word) {
  auto insert = [](Connection& c, const Plan& plan, const std::string& digest) -> Result<bool> {
    const std::int64_t now = util::now_ms();
    const auto changed = TRY(c.execute(
        "INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, input_digest, "
        "timeout_ms, "
        "status, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'PLANNED', ?, ?) "
        "ON CONFLICT(client_command_id) DO NOTHING",
        plan.operation_id, plan.request.task_id, plan.task.attempt_epoch, plan.request.client_command_id,
        plan.workspace, plan.request.command, digest, static_cast<std::int64_t>(plan.timeout_ms), now, now));
    // One changed row means inserted; zero means that the client command id was already taken.
    return changed == 1;
  };
  // The runtime word is the image for Docker and "daytona" for the cloud, so the same command in
  // another image has another digest.
  auto inserted_r = co_await engine_.storage().read(
      insert, plan, input_digest(plan.workspace, runtime_word, plan.request.command));
  if (CO_TRY(std::move(inserted_r))) co_return std::optional<OperationInfo>();

  // A twin with the same client command id was planned first: answer as a repeat.
  auto lookup = [](Connection& c, auto& id) {
    return c.query_one<std::string>("SELECT id FROM operations WHERE client_command_id = ?", id);
  };
  auto twin_r = co_await engine_.storage().read(lookup, plan.request.client_command_id);
  auto twin = CO_TRY(std::move(twin_r));
  auto info_r = co_await operation_info(twin);
  auto info = CO_TRY(std::move(info_r));
  // The same test as in plan, so a twin found late is answered like one found early.
  if (info.task_id != plan.request.task_id || info.command != plan.request.command)
    co_return std::unexpected(commands::conflict());
  co_return std::optional<OperationInfo>(std::move(info));
}

// Takes the Docker command from its row to its recorded end. The status is written ahead of each
// step, because reconcile_with reads from it how far a stopped operation had come.
asio::awaitable<Result<OperationInfo>> Operations::dispatch(Plan& plan,
                                                            std::optional<permissions::SandboxPolicy> policy,
                                                            CancellationToken token) {
  const std::string& id = plan.operation_id;
  auto inserted_r = co_await insert_planned(plan, plan.image);
  auto twin = CO_TRY(std::move(inserted_r));
  if (twin) co_return std::move(*twin);
  util::pause_point("operation.planned");

  // Must precede all work in Docker. If the engine stops after this and no container is found,
  // recovery concludes that the command never started.
  auto dispatching = co_await set_status(id, OperationStatus::DISPATCHING, std::nullopt);
  CO_TRY(std::move(dispatching));
  util::pause_point("operation.dispatching");

  // Counted in whole seconds: a time-out of 90500 ms gives now plus 90 plus 60 seconds.
  const std::int64_t expires = util::now_ms() / 1000 + plan.timeout_ms / 1000 + GRANT_SLACK_S;
  auto net_r = co_await permissions::command_net(engine_, plan.request.task_id, std::move(policy));
  auto net = CO_TRY(std::move(net_r));
  auto setup_r = co_await permissions::set_up_net(*plan.docker, plan.request.task_id, id, net, expires);
  auto setup = CO_TRY(std::move(setup_r));

  sandbox::CommandSpec spec;
  spec.operation_id = id;
  spec.task_id = plan.request.task_id;
  spec.epoch = plan.task.attempt_epoch;
  spec.kind = "operation";
  spec.workspace = plan.workspace;
  spec.image = plan.image;
  spec.command = plan.request.command;
  spec.limits = limits();
  // Set after limits() is assigned, which would otherwise overwrite it.
  spec.limits.timeout_ms = plan.timeout_ms;
  // The task's background processes are met only from a plan of their network's class.
  spec.join = neighbours_->process_net(plan.request.task_id, processes::class_of(net));
  // Moved last, since class_of reads net in the line above.
  spec.policy = std::move(net);

  auto started_r = co_await plan.docker->start_command(std::move(spec), std::move(setup));
  if (!started_r) {
    const std::string why = std::move(started_r.error());
    // A failed start does not tell whether a container was left behind. The row says so until
    // reconcile_one has looked and settled it.
    auto lost = co_await set_status(id, OperationStatus::UNKNOWN_OUTCOME, std::nullopt);
    CO_TRY(std::move(lost));
    auto settled_r = co_await reconcile_one(id);
    CO_TRY(std::move(settled_r));
    auto info_r = co_await operation_info(id);
    auto info = CO_TRY(std::move(info_r));
    // RECONCILED means that the row is closed, and the caller gets the reason the start failed.
    // With another status, such as UNKNOWN_OUTCOME, the record itself is the answer.
    if (info.status == OperationStatus::RECONCILED) co_return std::unexpected(unavailable(why));
    co_return info;
  }
  auto command = std::move(*started_r);
  // The locator goes in with RUNNING: from here on a container that disappears is reported as
  // BLOCKED and not as never started.
  auto running = co_await set_status(id, OperationStatus::RUNNING, command->locator());
  CO_TRY(std::move(running));
  // The command's time starts only now, on a clock that changes to the system time do not move.
  // The grant was counted from before the set-up, so its slack also has to cover the time the
  // start took.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.timeout_ms);
  util::pause_point("operation.running");

  // Followed until it ends, is cancelled or runs out of time.
  auto end = co_await command->wait(deadline, token);
  // An error from the wait is no end of the command, which may still be running, so the container
  // is looked up again before anything is answered.
  if (!end) co_return co_await settle_after_runtime_error(id, unavailable(std::move(end.error())));
  util::pause_point("operation.exited");

  // A normal exit, a time-out and a cancel all come through here as an end and are recorded the
  // same way, without a note.
  auto recorded = co_await record_result(*command, id, plan.request.task_id, *end, std::nullopt);
  if (!recorded) {
    // Only a runtime that cannot be reached is worth settling again; other errors go straight to
    // the caller.
    if (recorded.error().code == ErrorCode::SandboxUnavailable)
      co_return co_await settle_after_runtime_error(id, std::move(recorded.error()));
    co_return std::unexpected(std::move(recorded.error()));
  }
  // Read back from the row, so the answer is what was recorded.
  co_return co_await operation_info(id);
}

// Tries to settle the operation after Docker failed mid-run. A command found still running is
// stopped by reconcile_with, not followed further.
asio::awaitable<Result<OperationInfo>> Operations::settle_after_runtime_error(const std::string& operation_id,
                                                                              EngineError first) {
  for (int attempt = 0; attempt < SETTLE_TRIES; ++attempt) {
    if (attempt > 0) co_await sleep_for(SETTLE_PAUSE);
    auto outcome = co_await reconcile_one(operation_id);
    // Any error leads to another try. "unknown" is not an error: it ends the loop, and the row is
    // returned as it stands.
    if (!outcome) continue;
    if (*outcome == "blocked")
      co_return std::unexpected(EngineError(
          ErrorCode::ResourceLost, RetryClass::USER_ACTION,
          "the operation's container disappeared before its result was recorded; it was not re-run"));
    co_return co_await operation_info(operation_id);
  }
  // All tries failed. The row is left in an open status, so the next start-up pass takes it up,
  // and the caller gets the first error, the one that began this, rather than the last.
  auto mark = [](Connection& c, auto& id, auto& note) -> Result<void> {
    TRY(c.execute(
        "UPDATE operations SET status = 'UNKNOWN_OUTCOME', note = ?, updated_at_ms = ? WHERE id = ?", note,
        util::now_ms(), id));
    return ok();
  };
  auto marked = co_await engine_.storage().read(
      mark, operation_id, fmt::format("runtime error while running: {}", first.message));
  CO_TRY(std::move(marked));
  co_return std::unexpected(std::move(first));
}

// The cloud counterpart of dispatch, with no network set-up or container look-up here: daytona_run
// does the whole run.
asio::awaitable<Result<OperationInfo>> Operations::dispatch_daytona(Plan& plan, CancellationToken token) {
  const std::string& id = plan.operation_id;
  auto inserted_r = co_await insert_planned(plan, "daytona");
  auto twin = CO_TRY(std::move(inserted_r));
  if (twin) co_return std::move(*twin);
  auto dispatching = co_await set_status(id, OperationStatus::DISPATCHING, std::nullopt);
  CO_TRY(std::move(dispatching));
  auto ran = co_await engine_.cloud().daytona_run(id, plan.request.command, plan.task, plan.workspace,
                                                  plan.timeout_ms, token);
  // No end is written here after a success; the answer is what the row holds by now.
  if (ran) co_return co_await operation_info(id);
  auto settle = [](Connection& c, auto& id, auto& note) -> Result<void> {
    // The status condition protects an end that is already recorded: a row that has left
    // DISPATCHING and RUNNING keeps its status and note, and the update changes nothing.
    TRY(c.execute(
        "UPDATE operations SET status = 'RECONCILED', note = ?, updated_at_ms = ? WHERE id = ? AND status IN "
        "('DISPATCHING', 'RUNNING')",
        note, util::now_ms(), id));
    return ok();
  };
  // The note is cut to CLOUD_NOTE_CHARS, while the caller still gets the full message below.
  auto settled =
      co_await engine_.storage().read(settle, id, first_chars(ran.error().message, CLOUD_NOTE_CHARS));
  CO_TRY(std::move(settled));
  co_return std::unexpected(std::move(ran.error()));
}

}  // namespace tarn_engine::operations
