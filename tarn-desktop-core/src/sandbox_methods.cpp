
/*
 * Answers two sandbox requests by checking the body, calling the engine's local sandbox and
 * writing its status as JSON.
 */
#include "tarn-desktop-core/src/sandbox_methods.hpp"

#include <nlohmann/json.hpp>

#include "domain/api/sandbox.hpp"
#include "tarn-desktop-core/src/dispatcher.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"

namespace tarn_desktop_core::sandbox_methods {

using namespace tarn_domain::api;
using nlohmann::json;

Op sandbox_status(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  // A body with parameters is refused here, before the sandbox is asked anything.
  CO_TRY(no_params(method, params));
  auto op = engine.local_sandbox().sandbox_status();
  auto status = co_await std::move(op);
  co_return to_value(status);
}

// Answers the status as it is after the change.
Op sandbox_configure(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<SandboxConfigureRequest>(method, std::move(params)));
  auto op = engine.local_sandbox().configure_sandbox(request.local_runtime);
  auto configured = co_await std::move(op);
  // A failed change ends the request with its own error, so the status below is read only after a
  // change that succeeded.
  CO_TRY(std::move(configured));
  auto status_op = engine.local_sandbox().sandbox_status();
  auto status = co_await std::move(status_op);
  co_return to_value(status);
}

}  // namespace tarn_desktop_core::sandbox_methods
