// RunningOps: the registry of running operations behind the "ops lock", which
// admits one operation per task at a time across every entry point (requests,
// agent tools, checks, a run's build). An entry is an OpSlot held by the
// runner from before the operation's row is written until its runtime path
// has returned; the slot frees itself, so an abandoned runner frees its task.
// Task cancel cancels the entries' tokens, task capture refuses while the task
// has one, sandbox clean-up spares their containers. The lock is held only for
// a look-up, insert or removal, never across a wait.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::operations {

class RunningOps;

// One running operation as the registry's readers see it.
struct RunningOp {
  std::string operation_id;
  std::string task_id;
  bool operator==(const RunningOp&) const = default;
};

class OpSlot {
 public:
  OpSlot() = default;
  OpSlot(OpSlot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)) {}
  OpSlot& operator=(OpSlot&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, nullptr);
      id_ = std::move(o.id_);
    }
    return *this;
  }
  OpSlot(const OpSlot&) = delete;
  OpSlot& operator=(const OpSlot&) = delete;
  ~OpSlot() { release(); }

  const std::string& operation_id() const { return id_; }
  // Removes the entry now (dropping its token); later calls do nothing.
  void release();

 private:
  friend class RunningOps;
  OpSlot(RunningOps* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
  RunningOps* owner_ = nullptr;
  std::string id_;
};

class RunningOps {
 public:
  RunningOps() = default;
  RunningOps(const RunningOps&) = delete;
  RunningOps& operator=(const RunningOps&) = delete;

  // Takes the task's slot: BUSY "another operation is running in this task"
  // (AFTER_BACKOFF) while any entry has that task; the other is not disturbed.
  Result<OpSlot> take(std::string operation_id, std::string task_id, CancellationToken token);

  // Cancels the token of every entry of the task; how many there were.
  std::size_t cancel_task(std::string_view task_id) const;
  bool task_running(std::string_view task_id) const;
  // The entries now, in no particular order.
  std::vector<RunningOp> running_ops() const;

 private:
  friend class OpSlot;
  void remove(const std::string& operation_id);

  struct Entry {
    std::string task_id;
    CancellationToken token;
  };
  // "ops lock"
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarn_engine::operations
