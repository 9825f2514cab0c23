/*
 * Serves the event listing: parameters are parsed into a typed request, the engine is awaited, and
 * its answer is written as JSON.
 */
#include "tarn-desktop-core/src/events_methods.hpp"

#include <nlohmann/json.hpp>

#include "domain/api/events.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/engine.hpp"

namespace tarn_desktop_core::events_methods {

boost::asio::awaitable<tarn_engine::Result<nlohmann::json>> events_list(
    tarn_engine::Engine& engine, std::string_view method, nlohmann::json params,
    const tarn_engine::CancellationToken& token) {
  auto request = CO_TRY(parse<tarn_domain::api::EventsListRequest>(method, std::move(params)));
  // The engine gets the caller's token by reference, so the token must stay alive until the await
  // below has finished.
  auto listing = engine.list_events(std::move(request), token);
  auto answer_r = co_await std::move(listing);
  auto answer = CO_TRY(std::move(answer_r));
  co_return to_value(answer);
}

}  // namespace tarn_desktop_core::events_methods
