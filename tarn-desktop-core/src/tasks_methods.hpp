// The method-table operations of the task store: create and get.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
// A forward declaration is enough because the operations take the engine by reference.
class Engine;
}

namespace tarn_desktop_core::tasks_methods {

using Op = boost::asio::awaitable<tarn_engine::Result<nlohmann::json>>;
using tarn_engine::CancellationToken;
using tarn_engine::Engine;

// The body starts only when awaited and keeps references to engine and token and a view of method,
// so their targets must outlive the awaitable.
Op task_create(Engine& engine, std::string_view method, nlohmann::json params,
               const CancellationToken& token);
Op task_get(Engine& engine, std::string_view method, nlohmann::json params, const CancellationToken& token);

}  // namespace tarn_desktop_core::tasks_methods
