// The local sandbox's part of sandbox clean-up: the copy folders of tasks
// that ended or are gone.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::local_sandbox {

// Gives up the ready "macos:" workspaces whose task ended or no longer
// exists: the folder is deleted (only one directly under the data
// directory's task-copy folder, never through a link) and the row marked
// 'removed', counted whether or not a folder was there. A task that cannot
// be read for another reason fails the whole call, giving up nothing more.
boost::asio::awaitable<Result<std::uint32_t>> cleanup_macos_copies(Engine& engine);

}  // namespace tarn_engine::local_sandbox
