// STAND-IN until the task sandbox's own preparation lands (the lead drops
// these two files at that merge and the driver calls the tasks module's
// prepare_task_with instead): it prepares only the local sandbox's copy
// folder from the task's snapshot ('ready' row, image digest "macos"), never
// a Docker volume or the cloud sandbox.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>

#include "domain/api/tasks.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

boost::asio::awaitable<Result<tarn_domain::api::TaskInfo>> prepare_task_with(Engine& engine, std::string task_id,
                                                                            bool allow_cloud);

}  // namespace tarn_engine::agent
