// Terminal: one open task terminal, shared between the registry and the
// requests using it. Its pump task writes the container's TTY output into
// the ring and wakes readers; dropping the record closes the TTY stream,
// which ends the pump. The container is removed only by close and shutdown.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarn-engine/src/events/notifier.hpp"
#include "tarn-engine/src/sandbox/docker/api.hpp"
#include "tarn-engine/src/terminal/ring.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"

namespace tarn_engine::terminal {

// The ring behind its "ring lock", held for one push or one read.
struct SharedRing {
  std::mutex mu;
  Ring ring;
};

struct Terminal {
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() { tty.close(); }

  std::string id;
  std::string task_id;
  std::string container;
  std::string volume;
  std::string image;
  // The files' digest at open; only for a writable terminal on a volume.
  std::optional<std::string> baseline;
  std::shared_ptr<SharedRing> ring;
  std::shared_ptr<events::Notifier> notify;
  std::shared_ptr<std::atomic<bool>> closed;
  sandbox::docker::AttachStream tty;
  // Writers of one terminal take turns, so two inputs never interleave.
  util::AsyncMutex input;
  bool writable = false;
};

}  // namespace tarn_engine::terminal
