// The local runtime's operations: the planned row, the command under its
// profile in the task's working folder with its proxy, and the stored outcome.

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/api/events.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::local_sandbox {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace fs = std::filesystem;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using operations::OperationStatus;
using permissions::EgressNetwork;
using permissions::SandboxPolicy;
using sandbox::CommandEnd;
using sandbox::CommandOutput;
using storage::Connection;
using tarn_domain::api::OperationInfo;

namespace {

// Bounds refusals_: when a 65th entry is added the oldest is dropped, and macos_refusals then
// answers with an empty list for that operation.
constexpr std::size_t REFUSAL_LOG = 64;

using error::unavailable;

// Egress to the package registries when the task's run allows packages, else no network.
SandboxPolicy policy_for_packages(std::optional<std::int64_t> packages) {
  SandboxPolicy out;
  // No value and a stored 0 both leave the default policy; any other number opens the registries
  // with an empty host list.
  if (packages && *packages != 0) out.network = EgressNetwork{.hosts = {}, .registries = true};
  return out;
}

}  // namespace

// A policy handed in wins and the database is not read. Otherwise the run's packages value
// decides, by the same rule dispatch_macos applies in its own combined read, so the two must be
// kept in step.
asio::awaitable<Result<SandboxPolicy>> LocalSandbox::macos_policy(std::string task_id,
                                                                  std::optional<SandboxPolicy> policy) {
  if (policy) co_return *policy;
  auto select = [](Connection& c, auto& task_id) {
    return c.query_optional<std::int64_t>("SELECT packages FROM agent_runs WHERE task_id = ?", task_id);
  };
  auto packages_r = co_await engine_.storage().read(select, std::move(task_id));
  auto packages = CO_TRY(std::move(packages_r));
  co_return policy_for_packages(packages);
}

// The outer Result carries a failed read; an empty optional inside it means that no task with a
// matching workspace row was found.
asio::awaitable<Result<std::optional<std::string>>> LocalSandbox::project_root(std::string task_id) {
  auto select = [](Connection& c, auto& task_id) {
    return c.query_optional<std::string>(
        "SELECT w.root_path FROM tasks t JOIN workspaces w ON w.id = t.workspace_id WHERE t.id = ?", task_id);
  };
  co_return co_await engine_.storage().read(select, std::move(task_id));
}

// The bytes go into the blob store before the row that names their digest is written, so a
// finished operation does not point at output that was never stored. If either step fails the
// error goes back to dispatch_macos, which settles the row.
asio::awaitable<Result<OperationInfo>> LocalSandbox::store_macos_outcome(std::string operation_id,
                                                                         std::string task_id, CommandEnd end,
                                                                         CommandOutput output) {
  // Exit code 0 is not enough: a command that timed out or was cancelled counts as FAILED even if
  // it exited with 0.
  const OperationStatus status = end.exit_code == 0 && !end.timed_out && !end.cancelled
                                     ? OperationStatus::SUCCEEDED
                                     : OperationStatus::FAILED;
  // Taken before the bytes are moved into the blob job below; afterwards the string's length could
  // not be relied on.
  const auto size = static_cast<std::int64_t>(output.bytes.size());
  auto put = [](const blobs::BlobStore& blobs, const std::string& bytes) {
    return blobs.put(std::string_view(bytes));
  };
  auto digest_r = co_await runtime::run_blocking(put, engine_.storage().blobs(), std::move(output.bytes));
  auto digest = CO_TRY(std::move(digest_r));

  // Written and read back in one job: the caller waits for the pool once,
  // not at each step.
  auto write = [](Connection& c, const std::string& operation_id, const std::string& task_id,
                  const CommandEnd& end, bool truncated, OperationStatus status, const std::string& digest,
                  std::int64_t size) -> Result<OperationInfo> {
    const std::int64_t now = util::now_ms();
    // Output that was stored before has its digest already, so a repeat is ignored and the first
    // row keeps its creation time.
    TRY(c.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", digest, size,
                  now));
    // The note is bound as an empty optional, that is NULL, so COALESCE keeps the note already in
    // the row. output_bytes is the size of what was kept; output_truncated tells whether some
    // output was dropped.
    TRY(c.execute(
        "UPDATE operations SET status = ?, exit_code = ?, oom_killed = 0, timed_out = ?, cancelled = ?, "
        "output_blob = ?, output_bytes = ?, output_truncated = ?, note = COALESCE(?, note), "
        "updated_at_ms = ? WHERE id = ?",
        operations::status_str(status), end.exit_code, end.timed_out, end.cancelled, digest, size, truncated,
        std::optional<std::string>(), now, operation_id));
    // Pushed on the same connection and in the same job as the status change, so the event and the
    // row belong together.
    TRY(events::push(c, tarn_domain::api::Event::OperationFinished{
                            .operation_id = operation_id, .task_id = task_id, .status = status}));
    return operations::read_operation_info(c, operation_id);
  };
  co_return co_await engine_.storage().write(write, std::move(operation_id), std::move(task_id), end,
                                             output.dropped, status, std::move(digest), size);
}

// Returns a copy made under the lock, since another dispatch may push or drop entries once it is
// released. An empty list can mean that nothing was refused, that the operation has not got that
// far, or that its entry was dropped.
std::vector<std::string> LocalSandbox::macos_refusals(const std::string& operation_id) const {
  std::lock_guard lock(refusals_mu_);
  for (const auto& [id, list] : refusals_)
    if (id == operation_id) return list;
  return {};
}

// Takes one command from request to settled row: read its context, insert the row while the
// sandbox is set up, run, store the outcome. Errors before the row exists are simply returned;
// once this call has inserted it, an error from the run also has to settle it, or it would stay
// RUNNING. A repeated client command id runs nothing and is answered with the earlier operation.
asio::awaitable<Result<OperationInfo>> LocalSandbox::dispatch_macos(
    std::string operation_id, tarn_domain::api::OperationRunRequest request, std::int64_t epoch,
    std::string workspace, std::uint32_t timeout_ms, std::optional<SandboxPolicy> policy,
    CancellationToken token) {
  // Used only as a gate: a workspace that has no local folder is refused before anything is
  // recorded or set up.
  auto workdir = macos_workdir(workspace);
  if (!workdir)
    co_return std::unexpected(unavailable(
        "This task's files are in Docker. Start Docker, or choose Docker in Settings \u203a Cloud & local."));
  auto& ops = engine_.operations();

  // The zero bytes keep the parts apart in the digest: workspace "a" with command "ls" becomes a,
  // 0, macos, 0, ls, ten bytes in all. Without them, different splits of the same text could give
  // one digest.
  std::string joined = workspace;
  joined.append(1, '\0').append("macos").append(1, '\0').append(request.command);
  // What the command runs with is read first, so that its sandbox's folders
  // are made while the row's commit waits on the disk.
  struct Context {
    std::optional<std::int64_t> packages;
    std::optional<std::string> root;
  };
  auto context = [](Connection& c, const std::string& task_id) -> Result<Context> {
    Context out;
    out.packages =
        TRY(c.query_optional<std::int64_t>("SELECT packages FROM agent_runs WHERE task_id = ?", task_id));
    out.root = TRY(c.query_optional<std::string>(
        "SELECT w.root_path FROM tasks t JOIN workspaces w ON w.id = t.workspace_id WHERE t.id = ?",
        task_id));
    return out;
  };
  auto context_r = co_await engine_.storage().read(context, request.task_id);
  auto found = CO_TRY(std::move(context_r));
  SandboxPolicy chosen = policy ? std::move(*policy) : policy_for_packages(found.packages);

  // The planned row and its move to RUNNING share one commit: nothing runs
  // between them, so no reader or restart could tell them apart, and the
  // command starts one disk sync sooner.
  auto insert = [](Connection& c, const std::string& operation_id,
                   const tarn_domain::api::OperationRunRequest& request, std::int64_t epoch,
                   const std::string& workspace, std::uint32_t timeout_ms,
                   const std::string& digest) -> Result<bool> {
    const std::int64_t now = util::now_ms();
    // A twin that took the client command id first is answered as a repeat.
    const auto changed = TRY(c.execute(
        "INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, input_digest, "
        "timeout_ms, status, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'PLANNED', ?, ?) "
        "ON CONFLICT(client_command_id) DO NOTHING",
        operation_id, request.task_id, epoch, request.client_command_id, workspace, request.command, digest,
        static_cast<std::int64_t>(timeout_ms), now, now));
    // Zero changed rows means the client command id was taken, so there is no row under this
    // operation_id to move on. The false returned then sends the caller to look up the twin.
    if (changed == 1)
      TRY(c.execute("UPDATE operations SET status = ?, locator = ?, updated_at_ms = ? WHERE id = ?",
                    operations::status_str(OperationStatus::RUNNING), std::string("macos"), util::now_ms(),
                    operation_id));
    return changed == 1;
  };
  auto inserting = engine_.storage().write(insert, operation_id, request, epoch, workspace, timeout_ms,
                                           util::digest_hex(joined));
  // Only folders and the task's proxy: nothing runs before the row is there,
  // and a set-up the row does not follow is dropped with its folders.
  auto runtime = macos_runtime();
  auto setting_up = runtime->set_up(request.task_id, operation_id, chosen, 0);
  // Waits for both. A failure here is a value in a Result, not an exception, so a failed insert
  // does not cancel the set-up, or the reverse. The insert is judged first; a set-up error waits
  // for run, where the row is known to exist and can be settled.
  auto both = co_await (std::move(inserting) && std::move(setting_up));
  auto& inserted_r = std::get<0>(both);
  auto& setup = std::get<1>(both);
  auto inserted = CO_TRY(std::move(inserted_r));
  if (!inserted) {
    auto lookup = [](Connection& c, auto& id) {
      return c.query_one<std::string>("SELECT id FROM operations WHERE client_command_id = ?", id);
    };
    auto twin_r = co_await engine_.storage().read(lookup, request.client_command_id);
    auto twin = CO_TRY(std::move(twin_r));
    auto info_r = co_await ops.operation_info(twin);
    auto info = CO_TRY(std::move(info_r));
    // The same client id with another task or command is a conflict, not a repeat. Only these two
    // are compared: a repeat with a different timeout still gets the first operation's info, which
    // may show it unfinished.
    if (info.task_id != request.task_id || info.command != request.command)
      co_return std::unexpected(commands::conflict());
    co_return info;
  }

  // A coroutine of its own, so that each early error return ends up at the one place below that
  // settles the row. It captures by reference and moves from setup, chosen and found, so it must
  // be awaited within this call and only once.
  auto run = [&]() -> asio::awaitable<Result<OperationInfo>> {
    if (!setup) co_return std::unexpected(unavailable(std::move(setup.error())));
    sandbox::CommandSpec spec{.operation_id = operation_id,
                              .task_id = request.task_id,
                              .epoch = epoch,
                              .kind = "operation",
                              .workspace = workspace,
                              .image = {},
                              .command = request.command,
                              .limits = {},
                              .policy = std::move(chosen),
                              .join = std::nullopt,
                              .project_root = std::move(found.root)};
    spec.limits.timeout_ms = timeout_ms;
    auto started = co_await runtime->start_command(std::move(spec), std::move(*setup));
    if (!started) co_return std::unexpected(unavailable(std::move(started.error())));
    auto command = std::move(*started);
    // Counted from after the start, so the time spent on set-up and starting does not use up the
    // command's allowance. The steady clock keeps it unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto end = co_await command->wait(deadline, token);
    if (!end) co_return std::unexpected(unavailable(std::move(end.error())));
    auto output_r = co_await command->output();
    if (!output_r) co_return std::unexpected(unavailable(std::move(output_r.error())));
    // The command is let go before the outcome is stored, so it is not held through the blob and
    // database writes.
    command.reset();
    if (!output_r->refusals.empty()) {
      // The guard ends with this block, so the mutex is not held across the co_await that follows.
      // The refusals are copied here because the output is moved away next.
      std::lock_guard lock(refusals_mu_);
      refusals_.emplace_back(operation_id, output_r->refusals);
      while (refusals_.size() > REFUSAL_LOG) refusals_.pop_front();
    }
    co_return co_await store_macos_outcome(operation_id, request.task_id, *end, std::move(*output_r));
  };
  auto ran = co_await run();
  if (!ran) {
    // Nothing is left running: the row is settled now rather than at the next start.
    auto settle = [](Connection& c, const std::string& operation_id,
                     const std::string& note) -> Result<void> {
      // The status condition leaves a row that has already reached SUCCEEDED or FAILED as it is,
      // should the error have come after its outcome was written.
      TRY(
          c.execute("UPDATE operations SET status = 'RECONCILED', note = ?, updated_at_ms = ? WHERE id = ? "
                    "AND status IN "
                    "('PLANNED', 'DISPATCHING', 'RUNNING')",
                    note, util::now_ms(), operation_id));
      return ok();
    };
    (void)co_await engine_.storage().read(
        settle, operation_id, operations::first_chars(ran.error().message, operations::CLOUD_NOTE_CHARS));
    // The caller gets the run's own error; the result of the settling write is discarded, so a
    // failure there does not hide it.
    co_return std::unexpected(std::move(ran.error()));
  }
  co_return std::move(*ran);
}

}  // namespace tarn_engine::local_sandbox
