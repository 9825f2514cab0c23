// Operations: every shell command of a task run as a durable operation. The
// row in `operations` is written before anything runs and moved forward at
// each step (PLANNED, DISPATCHING, RUNNING, then a final status), so a stop at
// any point leaves a row that the start-up pass settles from what the runtime
// still knows, never by running the command again.
//
// One frame, run_operation_with, serves every caller: it plans (bounds, a
// repeat by client command id, the task's state and deadline, its ready
// workspace, the runtime route), takes the task's one slot in the registry,
// and hands the operation to the Docker path (dispatch), the cloud path or the
// macOS path; the Docker and macOS paths reach their runtime through the
// sandbox runtime interface. Results are stored by record_result: output
// blob, row and "operation_finished" in one transaction.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/operations.hpp"
#include "domain/api/sandbox_cleanup.hpp"
#include "tarn-engine/src/operations/neighbours.hpp"
#include "tarn-engine/src/operations/registry.hpp"
#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/sandbox/limits.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::sandbox {
class Command;
struct CommandEnd;
}  // namespace tarn_engine::sandbox
namespace tarn_engine::tasks {
struct TaskRow;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::operations {

using tarn_domain::api::OperationInfo;
using tarn_domain::api::OperationOutputResponse;
using tarn_domain::api::OperationRunRequest;
using tarn_domain::api::OperationStatus;

inline constexpr std::size_t MAX_COMMAND_BYTES = 65'536;
inline constexpr std::uint32_t DEFAULT_TIMEOUT_MS = 600'000;
inline constexpr std::uint32_t MAX_TIMEOUT_MS = 1'800'000;
// The most bytes one "operation.output" page holds.
inline constexpr std::uint32_t MAX_PAGE_BYTES = 262'144;
// Where the cloud runtime's failure is kept, in characters.
inline constexpr std::size_t CLOUD_NOTE_CHARS = 2'000;

std::string_view status_str(OperationStatus status);
// Exact, case-sensitive; any other text (UNKNOWN_OUTCOME included) reads as
// UNKNOWN_OUTCOME. Never fails.
OperationStatus parse_status(std::string_view text);
// SANDBOX_UNAVAILABLE, USER_ACTION, no details.
using error::unavailable;
// The requested time-out made effective: 600,000 ms when absent, 0 as 1, at
// most 1,800,000.
std::uint32_t effective_timeout(std::optional<std::uint32_t> requested);
// The first `n` characters of UTF-8 text (never half of one).
std::string first_chars(std::string_view text, std::size_t n);
// One row as its record, read on the connection a job already holds.
Result<OperationInfo> read_operation_info(storage::Connection& c, const std::string& operation_id);

class Operations {
 public:
  explicit Operations(Engine& engine);
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // The registry of running operations ("ops lock").
  RunningOps& running() { return running_; }
  const RunningOps& running() const { return running_; }

  // A copy of the sandbox limits, taken under the "limits lock".
  sandbox::Limits limits() const;

  void use_neighbours(std::unique_ptr<Neighbours> neighbours) { neighbours_ = std::move(neighbours); }

  // --- requests
  // "operation.run": run_operation_with without a policy, under the request's token.
  boost::asio::awaitable<Result<OperationInfo>> run_operation(OperationRunRequest request,
                                                              const CancellationToken& token);
  boost::asio::awaitable<Result<OperationInfo>> run_operation_with(
      OperationRunRequest request, std::optional<permissions::SandboxPolicy> policy, CancellationToken token);
  // "operation.get"
  boost::asio::awaitable<Result<OperationInfo>> get_operation(std::string operation_id);
  // "operation.output"
  boost::asio::awaitable<Result<OperationOutputResponse>> operation_output(std::string operation_id,
                                                                           std::string offset,
                                                                           std::uint32_t limit);
  // The record of one row; NOT_FOUND "unknown operation".
  boost::asio::awaitable<Result<OperationInfo>> operation_info(std::string operation_id);

  // --- status writes
  // One update: status, the locator when given (else kept), updated_at_ms. A
  // missing row is no failure.
  boost::asio::awaitable<Result<void>> set_status(std::string operation_id, OperationStatus status,
                                                  std::optional<std::string> locator);
  // Stores the ended command's output (its last 8 MiB) as a blob, then the
  // outcome and "operation_finished" in one transaction, then lets the
  // runtime release the command (its container). An output read failure is
  // SANDBOX_UNAVAILABLE; after any failure the row keeps its status and the
  // command stays.
  boost::asio::awaitable<Result<void>> record_result(sandbox::Command& command, std::string operation_id,
                                                     std::string task_id, sandbox::CommandEnd end,
                                                     std::optional<std::string> note);

  // --- sandbox clean-up
  // "sandbox.cleanup": task copies and owner-labelled Docker resources that
  // nothing uses any more.
  boost::asio::awaitable<Result<tarn_domain::api::SandboxCleanupResponse>> cleanup_sandbox();
  // Session end: the egress proxy and its network, when Docker was used.
  boost::asio::awaitable<void> egress_shutdown();

  // --- recovery
  // Engine open (from the restart recovery of tasks): settles every open row
  // and emits "operations_reconciled" when there was one.
  boost::asio::awaitable<Result<void>> reconcile_operations();
  // Settles one operation from what its runtime still knows: "reconciled",
  // "blocked" or "unknown".
  boost::asio::awaitable<Result<std::string>> reconcile_one(std::string operation_id);

 private:
  struct Plan;
  boost::asio::awaitable<Result<std::optional<OperationInfo>>> plan(const OperationRunRequest& request,
                                                                    Plan& out);
  boost::asio::awaitable<Result<OperationInfo>> dispatch(Plan& plan,
                                                         std::optional<permissions::SandboxPolicy> policy,
                                                         CancellationToken token);
  boost::asio::awaitable<Result<OperationInfo>> dispatch_daytona(Plan& plan, CancellationToken token);
  // Writes the PLANNED row; a repeat when a twin took the client command id first.
  boost::asio::awaitable<Result<std::optional<OperationInfo>>> insert_planned(const Plan& plan,
                                                                              std::string_view runtime_word);
  boost::asio::awaitable<Result<OperationInfo>> settle_after_runtime_error(const std::string& operation_id,
                                                                           error::EngineError first);
  // reconcile_one with the pass's Docker connection, or none when the pass
  // already found Docker unreachable (the row then becomes UNKNOWN_OUTCOME
  // with `docker_down` and no Docker call is made).
  boost::asio::awaitable<Result<std::string>> reconcile_with(std::string operation_id,
                                                             std::optional<std::string>* docker_down);

  Engine& engine_;
  std::unique_ptr<Neighbours> neighbours_;
  RunningOps running_;
  // "limits lock": set at open, not changed afterwards.
  mutable std::mutex limits_mu_;
  sandbox::Limits limits_;
};

}  // namespace tarn_engine::operations
