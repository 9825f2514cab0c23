
/*
 * Each operation turns JSON params into a typed request, awaits the engine's task store and
 * returns the answer as JSON; a failed parse ends it before the store is called.
 */
#include "tarn-desktop-core/src/tasks_methods.hpp"

#include <nlohmann/json.hpp>

#include "domain/api/tasks.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"

namespace tarn_desktop_core::tasks_methods {

using namespace tarn_domain::api;
using nlohmann::json;

Op task_create(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  // Parsing is awaited here, unlike in task_get, and yields the raw form beside the typed request;
  // create_task consumes both.
  auto parsing = parse_large<TaskCreateRequest>(method, std::move(params), true);
  auto parsed = co_await std::move(parsing);
  auto [request, raw] = CO_TRY(std::move(parsed));
  auto op = engine.tasks().create_task(std::move(request), std::move(raw));
  auto info_r = co_await std::move(op);
  auto info = CO_TRY(std::move(info_r));
  co_return to_value(info);
}

Op task_get(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<TaskRef>(method, std::move(params)));
  auto op = engine.tasks().get_task(std::move(request.task_id));
  auto row_r = co_await std::move(op);
  auto row = CO_TRY(std::move(row_r));
  // Only the info part of the row is returned.
  co_return to_value(row.info);
}

}  // namespace tarn_desktop_core::tasks_methods
