/*
 * Three coroutines parse a client's JSON parameters into a typed request, await the one engine
 * call that reads, stores or deletes that provider's credential, and return the resulting status
 * as JSON, with a failed parse or engine call ending the coroutine early.
 */
#include "tarn-desktop-core/src/credentials_methods.hpp"

#include <nlohmann/json.hpp>

#include "domain/api/credentials.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/engine.hpp"

namespace tarn_desktop_core::credentials_methods {

using namespace tarn_domain::api;
using nlohmann::json;

Op credentials_status(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<CredentialRef>(method, std::move(params)));
  auto op = engine.credential_status(std::move(request.provider_id));
  auto status_r = co_await std::move(op);
  // The engine's failure leaves here as the method's own error, so to_value sees a real status and
  // nothing else.
  auto status = CO_TRY(std::move(status_r));
  co_return to_value(status);
}

Op credentials_set(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<CredentialSetRequest>(method, std::move(params)));
  // The secret is moved into the engine call and not read again here; the answer is built from the
  // returned status alone.
  auto op = engine.set_credential(std::move(request.provider_id), std::move(request.secret));
  auto status_r = co_await std::move(op);
  auto status = CO_TRY(std::move(status_r));
  co_return to_value(status);
}

Op credentials_delete(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<CredentialRef>(method, std::move(params)));
  auto op = engine.delete_credential(std::move(request.provider_id));
  auto status_r = co_await std::move(op);
  auto status = CO_TRY(std::move(status_r));
  co_return to_value(status);
}

}  // namespace tarn_desktop_core::credentials_methods
