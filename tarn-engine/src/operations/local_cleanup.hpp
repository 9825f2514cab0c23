// The local sandbox's part of sandbox clean-up: the copy folders and package
// caches of tasks that ended or are gone, and scratch folders left behind.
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
// 'removed', counted whether or not a folder was there. The package caches
// of such tasks go too, and the scratch folders no live command holds. A
// task that cannot be read for another reason fails the whole call, giving
// up nothing.
boost::asio::awaitable<Result<std::uint32_t>> cleanup_macos_copies(Engine& engine);

}  // namespace tarn_engine::local_sandbox
