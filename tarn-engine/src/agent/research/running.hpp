// A background worker as the run's working state lists it: its id and task,
// its cancellation token, the end of its task (readable at any time without
// waiting) and the copy of the parent's tree it started from.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::agent::workers {

struct Outcome {
  // The worker's answer, or a text that begins "It stopped: ".
  std::string text;
  // Its copy of the project as it stood when the task ended.
  tree::TaskTree tree;
  bool finished = false;
};

// The worker task's join handle: set once, when the task ends.
struct Handle {
  ~Handle();
  bool ended = false;
  // None when the task's body failed; `failure` then says how.
  std::optional<Outcome> outcome;
  std::string failure;
};

struct Running {
  std::string id;
  std::string task;
  CancellationToken cancel;
  std::shared_ptr<Handle> handle;
  tree::TaskTree base;
};

}  // namespace tarn_engine::agent::workers
