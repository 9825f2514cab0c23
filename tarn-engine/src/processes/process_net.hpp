// process_net: the container whose network namespace a task's background
// processes share, so that the task's commands reach them on localhost.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::processes {

// Stand-in until background processes exist: no task has such a container.
boost::asio::awaitable<std::optional<std::string>> process_net(Engine& engine, std::string task_id);

}  // namespace tarn_engine::processes
