// A live task's command in the project's cloud sandbox: the sandbox made
// ready, the project synced up, the command run in a session of its own and
// polled to its end (or the time-out, or a cancellation), its output kept,
// what it changed copied back, and the operation row finished with its event.
// The command is never sent twice: after a failure or a restart the row is
// reconciled, not re-run.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "domain/api/events.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/sandbox_backend.hpp"
#include "tarn-engine/src/cloud/sync.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
namespace dt = sandbox::daytona;
using storage::Connection;
using tarn_domain::api::Event;
using tarn_domain::api::OperationStatus;

namespace {

constexpr std::size_t OUTPUT_CAP = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds POLL{400};
// A failed read of the command's state is tried again, waiting longer each time up to this.
constexpr std::chrono::milliseconds POLL_BACKOFF_MAX{8'000};

// What the command came to, written at the end.
struct Outcome {
  std::string operation_id;
  std::string task_id;
  std::optional<std::int64_t> exit_code;
  bool timed_out = false;
  bool cancelled = false;
  std::uint64_t output_bytes = 0;
  bool truncated = false;
  // Files the command changed may be missing here.
  bool copy_failed = false;
  std::optional<std::string> note;

  void add_note(std::string text) {
    if (note)
      *note += "; " + text;
    else
      note = std::move(text);
  }
};

Result<std::optional<std::int64_t>> packages_of(Connection& c, const std::string& task_id) {
  return TRY(c.query_optional<std::int64_t>("SELECT packages FROM agent_runs WHERE task_id = ?", task_id));
}

Result<void> mark_running(Connection& c, const std::string& id, const std::string& locator) {
  TRY(c.execute("UPDATE operations SET status = 'RUNNING', locator = ?, updated_at_ms = ? WHERE id = ?",
                locator, util::now_ms(), id));
  return ok();
}

Result<std::string> put_output(const blobs::BlobStore& blobs, const std::string& bytes) {
  return blobs.put(std::string_view(bytes));
}

Result<void> finish(Connection& c, const Outcome& o, const std::string& digest) {
  const bool succeeded = o.exit_code == 0 && !o.timed_out && !o.cancelled && !o.copy_failed;
  const OperationStatus status = succeeded ? OperationStatus::SUCCEEDED : OperationStatus::FAILED;
  const std::int64_t now = util::now_ms();
  const auto bytes = static_cast<std::int64_t>(o.output_bytes);
  TRY(c.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", digest, bytes,
                now));
  TRY(
      c.execute("UPDATE operations SET status = ?, exit_code = ?, oom_killed = 0, timed_out = ?, cancelled = "
                "?, output_blob = ?,\n"
                "             output_bytes = ?, output_truncated = ?, note = COALESCE(?, note), "
                "updated_at_ms = ? WHERE id = ?",
                succeeded ? "SUCCEEDED" : "FAILED", o.exit_code, o.timed_out, o.cancelled, digest, bytes,
                o.truncated, o.note, now, o.operation_id));
  TRY(events::push(
      c, Event::OperationFinished{.operation_id = o.operation_id, .task_id = o.task_id, .status = status}));
  return ok();
}

}  // namespace

asio::awaitable<Result<void>> Cloud::daytona_run(std::string operation_id, std::string command,
                                                 tasks::TaskRow task, std::string, std::uint32_t timeout_ms,
                                                 CancellationToken token) {
  const std::string task_id = task.info.task_id;
  const std::string project = task.info.workspace_id;
  // 1. No agent run row: no network.
  auto packages_r = co_await engine_.storage().read(&packages_of, task_id);
  auto packages = CO_TRY(std::move(packages_r));
  const bool allow_network = packages && *packages != 0;
  // 2-4.
  auto client_r = co_await daytona(engine_);
  auto client = CO_TRY(std::move(client_r));
  auto ws_r = co_await engine_.workspaces().workspace(project);
  auto ws = CO_TRY(std::move(ws_r));
  // From the sandbox's network setting to the copy back, the project's sandbox is this run's.
  util::KeyedMutex::Guard held;
  {
    using namespace asio::experimental::awaitable_operators;
    auto locking = sandbox_runs_.lock(project);
    auto waiting = token.cancelled();
    auto first = co_await (std::move(locking) || std::move(waiting));
    if (first.index() != 0) co_return std::unexpected(error::EngineError::cancelled());
    held = std::move(std::get<0>(first));
  }
  auto ensuring = client.ensure(project, allow_network);
  auto ensured = co_await std::move(ensuring);
  auto sandbox = CO_TRY(std::move(ensured));
  // 5. A failed sync up means the command never starts.
  auto syncing = sync_up(operation_id, client, sandbox, ws);
  auto synced = co_await std::move(syncing);
  auto baseline = CO_TRY(std::move(synced));
  // 6-7.
  const std::string session = "tarn-" + operation_id;
  const std::string script = fmt::format("cd {} || exit 1\n{}", dt::quote(sandbox.root), command);
  auto starting = client.start(sandbox, session, script);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(error::unavailable(std::move(started.error())));
  const std::string command_id = std::move(*started);
  auto marking =
      engine_.storage().read(&mark_running, operation_id, fmt::format("daytona:{}/{}", sandbox.id, session));
  auto marked = co_await std::move(marking);
  CO_TRY(std::move(marked));
  // 8-9.
  Outcome out{.operation_id = operation_id, .task_id = task_id};
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A read that fails is tried again until the deadline: the command runs on
  // in the sandbox whatever one request met on the way.
  std::optional<std::string> unread_state;
  auto backoff = POLL;
  while (true) {
    auto reading = client.exit_code(sandbox, session, command_id);
    auto read = co_await std::move(reading);
    if (read) {
      unread_state.reset();
      backoff = POLL;
      if (*read) {
        out.exit_code = **read;
        break;
      }
    } else {
      unread_state = std::move(read.error());
    }
    if (token.is_cancelled()) {
      out.cancelled = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (!unread_state) out.timed_out = true;
      break;
    }
    auto pause = unread_state ? backoff : POLL;
    pause = std::min<std::chrono::milliseconds>(
        pause,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    auto sleeping = sleep_or_cancel(pause, token);
    (void)co_await std::move(sleeping);
    if (unread_state) backoff = std::min(backoff * 2, POLL_BACKOFF_MAX);
  }
  if (unread_state && !out.cancelled)
    out.add_note(fmt::format("the command's end could not be read before its time-out: {}", *unread_state));
  // 10-12. Nothing stops the command on a time-out or a cancellation; the session closes as after an end.
  auto logging = client.logs(sandbox, session, command_id);
  auto logged = co_await std::move(logging);
  if (logged) {
    output = std::move(logged->output);
    out.truncated = logged->truncated;
    if (logged->unread) out.add_note(fmt::format("the output was not read whole: {}", *logged->unread));
  } else {
    out.add_note(fmt::format("the output could not be read: {}", logged.error()));
  }
  auto stopping = client.stop(sandbox, session);
  co_await std::move(stopping);
  if (output.size() > OUTPUT_CAP) {
    output.erase(0, output.size() - OUTPUT_CAP);
    out.truncated = true;
  }
  out.output_bytes = output.size();
  // 13.
  auto copying = sync_down(operation_id, client, sandbox, ws, std::move(baseline));
  auto copied = co_await std::move(copying);
  held.unlock();
  if (!copied) {
    out.copy_failed = true;
    out.add_note(fmt::format("files could not be copied back: {}", copied.error().message));
  }
  // 14.
  auto putting = runtime::run_blocking(&put_output, engine_.storage().blobs(), std::move(output));
  auto put = co_await std::move(putting);
  auto digest = CO_TRY(std::move(put));
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto writing = tx.run(&finish, std::move(out), std::move(digest));
  auto written = co_await std::move(writing);
  CO_TRY(std::move(written));
  auto committing = tx.commit();
  auto committed = co_await std::move(committing);
  CO_TRY(std::move(committed));
  engine_.notify_events();
  co_return ok();
}

}  // namespace tarn_engine::cloud
