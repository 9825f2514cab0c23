// The method-table operations of the engine core: preferences, the workspace
// registry and the storage backup. Each reads its parameters, awaits the
// engine operation and writes the response record.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_desktop_core::engine_methods {

using Op = boost::asio::awaitable<tarn_engine::Result<nlohmann::json>>;
using tarn_engine::CancellationToken;
using tarn_engine::Engine;

Op preferences_get(Engine& engine, std::string_view method, nlohmann::json params,
                   const CancellationToken& token);
Op preferences_update(Engine& engine, std::string_view method, nlohmann::json params,
                      const CancellationToken& token);
Op workspace_open(Engine& engine, std::string_view method, nlohmann::json params,
                  const CancellationToken& token);
Op workspace_list(Engine& engine, std::string_view method, nlohmann::json params,
                  const CancellationToken& token);
Op workspace_list_dir(Engine& engine, std::string_view method, nlohmann::json params,
                      const CancellationToken& token);
Op workspace_forget(Engine& engine, std::string_view method, nlohmann::json params,
                    const CancellationToken& token);
Op storage_backup(Engine& engine, std::string_view method, nlohmann::json params,
                  const CancellationToken& token);

}  // namespace tarn_desktop_core::engine_methods
