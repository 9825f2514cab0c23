// The editor's buffers as the syntax index reads them: an open document of
// the workspace path with unsaved edits gives its text, encoded as a save
// would write it, so the index follows what the person sees.
#pragma once
#include <memory>

#include "tarn-engine/src/index/index.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::documents {

// Holds the engine weakly: an indexer task that outlives it reads the disk.
std::shared_ptr<index::OpenBuffers> open_buffers(std::weak_ptr<Engine> engine);

}  // namespace tarn_engine::documents
