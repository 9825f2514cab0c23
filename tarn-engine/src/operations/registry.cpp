/*
 * Keeps at most one running operation per task and lets other code see or cancel it. take adds an
 * entry under the mutex and returns a slot; releasing the slot erases the entry by operation id.
 * Searches by task walk the whole map, because it is keyed by operation.
 */
#include "tarn-engine/src/operations/registry.hpp"

namespace tarn_engine::operations {

using error::EngineError;
using error::ErrorCode;
using error::RetryClass;

// The owner is cleared before the removal, so a second call, or the destructor of a moved-from
// slot, finds null and does nothing.
void OpSlot::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->remove(id_);
}

// The search and the insert share one lock; apart, two callers could both find the task free.
Result<OpSlot> RunningOps::take(std::string operation_id, std::string task_id, CancellationToken token) {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : entries_) {
    if (entry.task_id == task_id)
      return std::unexpected(
          EngineError(ErrorCode::Busy, RetryClass::AFTER_BACKOFF, "another operation is running in this task"));
  }
  entries_.insert_or_assign(operation_id, Entry{std::move(task_id), std::move(token)});
  return OpSlot(this, std::move(operation_id));
}

std::size_t RunningOps::cancel_task(std::string_view task_id) const {
  std::vector<CancellationToken> tokens;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : entries_)
      if (entry.task_id == task_id) tokens.push_back(entry.token);
  }
  // Outside the lock: a cancel runs the waiters' wake-ups.
  for (const auto& t : tokens) t.cancel();
  return tokens.size();
}

bool RunningOps::task_running(std::string_view task_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : entries_)
    if (entry.task_id == task_id) return true;
  return false;
}

std::vector<RunningOp> RunningOps::running_ops() const {
  std::lock_guard lock(mu_);
  std::vector<RunningOp> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(RunningOp{id, entry.task_id});
  return out;
}

void RunningOps::remove(const std::string& operation_id) {
  std::lock_guard lock(mu_);
  entries_.erase(operation_id);
}

}  // namespace tarn_engine::operations
