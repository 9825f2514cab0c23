
#include "tarn-engine/src/cloud/sandbox_backend.hpp"

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"

namespace tarn_engine::cloud {

boost::asio::awaitable<Result<tarn_domain::api::SandboxBackend>> sandbox_backend(Engine& engine) {
  auto prefs_r = co_await engine.preference_store().preferences();
  auto prefs = CO_TRY(std::move(prefs_r));
  co_return prefs.preferences.sandbox;
}

}  // namespace tarn_engine::cloud
