/*
 * Turns the JSON parameters of a request into typed engine calls and the engine's answers back
 * into JSON. Each operation checks or parses its parameters first, so a malformed request ends
 * with its error before the engine is called. It then awaits the engine operation, and CO_TRY
 * either unwraps the result or hands the engine's error to the caller. The operations share no
 * state beyond the engine reference, which must outlive the awaited coroutine, as must the text
 * behind `method`.
 */
#include "tarn-desktop-core/src/engine_methods.hpp"

#include <nlohmann/json.hpp>

#include "domain/api/preferences.hpp"
#include "domain/api/storage.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-desktop-core/src/dispatcher.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/engine.hpp"

namespace tarn_desktop_core::engine_methods {

using namespace tarn_domain::api;
using nlohmann::json;

Op preferences_get(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  // Null and {} pass; {"a":1} is answered with INVALID_REQUEST and the engine is not asked.
  CO_TRY(no_params(method, params));
  auto op = engine.preferences();
  auto state_r = co_await std::move(op);
  auto state = CO_TRY(std::move(state_r));
  co_return to_value(state);
}

// Needs the body twice, once typed and once as raw JSON, so the copy must be taken before parse
// moves `params` away.
Op preferences_update(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  // The ledger's digest is taken over the body as received.
  const json raw = params;
  auto request = CO_TRY(parse<PreferencesUpdateRequest>(method, std::move(params)));
  auto op = engine.update_preferences(std::move(request), raw);
  auto state_r = co_await std::move(op);
  auto state = CO_TRY(std::move(state_r));
  co_return to_value(state);
}

Op workspace_open(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<WorkspaceOpenRequest>(method, std::move(params)));
  // `root_path` is moved out of the request, so the request must not be read for it afterwards.
  auto op = engine.open_workspace(std::move(request.root_path));
  auto info_r = co_await std::move(op);
  auto info = CO_TRY(std::move(info_r));
  co_return to_value(info);
}

Op workspace_list(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  CO_TRY(no_params(method, params));
  auto op = engine.list_workspaces();
  auto list_r = co_await std::move(op);
  auto list = CO_TRY(std::move(list_r));
  co_return to_value(WorkspaceListResponse{std::move(list)});
}

Op workspace_list_dir(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<ListDirRequest>(method, std::move(params)));
  auto op = engine.list_dir(std::move(request));
  auto listing_r = co_await std::move(op);
  auto listing = CO_TRY(std::move(listing_r));
  co_return to_value(listing);
}

Op workspace_forget(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<WorkspaceRef>(method, std::move(params)));
  auto op = engine.forget_workspace(std::move(request.workspace_id));
  auto removed_r = co_await std::move(op);
  // False is still a successful answer, carried in the response; only a failed Result becomes an
  // error.
  const bool removed = CO_TRY(std::move(removed_r));
  co_return to_value(RemovedResponse{removed});
}

Op storage_backup(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<StorageBackupRequest>(method, std::move(params)));
  auto op = engine.backup(std::move(request));
  auto response_r = co_await std::move(op);
  auto response = CO_TRY(std::move(response_r));
  co_return to_value(response);
}

}  // namespace tarn_desktop_core::engine_methods
