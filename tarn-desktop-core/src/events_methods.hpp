// The method of the event log: "events.list".
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_desktop_core::events_methods {

// A coroutine that keeps `engine`, `token` and the text behind `method` by reference: the caller
// must keep all three alive until the awaited result arrives. `params` is its own.
boost::asio::awaitable<tarn_engine::Result<nlohmann::json>> events_list(
    tarn_engine::Engine& engine, std::string_view method, nlohmann::json params,
    const tarn_engine::CancellationToken& token);

}  // namespace tarn_desktop_core::events_methods
