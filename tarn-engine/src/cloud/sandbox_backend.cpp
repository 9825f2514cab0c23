/*
 * Picks the endpoint and key for a Daytona client from the person's preferences. daytona reads the
 * backend through sandbox_backend, then takes either the gateway address with a cloud token or the
 * Daytona address with the stored key, and builds the client from that pair. Failures on the way
 * end the coroutine before a client exists.
 */
#include "tarn-engine/src/cloud/sandbox_backend.hpp"

#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"
#include "tarn-engine/src/sandbox/daytona/client.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
using tarn_domain::api::SandboxBackend;
using tarn_domain::protocol::ErrorCode;

asio::awaitable<Result<SandboxBackend>> sandbox_backend(Engine& engine) {
  auto prefs_r = co_await engine.preference_store().preferences();
  auto prefs = CO_TRY(std::move(prefs_r));
  co_return prefs.preferences.sandbox;
}

asio::awaitable<Result<sandbox::daytona::Client>> daytona(Engine& engine) {
  auto backend_r = co_await sandbox_backend(engine);
  auto backend = CO_TRY(std::move(backend_r));
  std::string base, key;
  if (backend == SandboxBackend::cloud) {
    CloudConfig config = engine.cloud().config();
    if (!config.configured())
      co_return std::unexpected(error::unavailable("Corvane Cloud is not available in this build"));
    // Built before `config` is moved into cloud_token on the next line.
    base = config.gateway_url + "/api";
    auto getting = engine.cloud().cloud_token(std::move(config));
    auto token = co_await std::move(getting);
    key = CO_TRY(std::move(token));
  } else {
    // Taken for any backend other than cloud, the local one included; this function does not tell
    // them apart.
    auto reading = engine.cloud().secrets().read_secret("daytona");
    auto secret = co_await std::move(reading);
    // A missing key is reworded to tell the person what to do; other store errors pass through
    // with their own code.
    if (!secret && secret.error().code == ErrorCode::NotFound)
      co_return std::unexpected(error::unavailable(
          "Daytona is chosen as the sandbox but no Daytona API key is stored: add it in Settings"));
    key = CO_TRY(std::move(secret));
    base = engine.daytona_url();
  }
  auto client = sandbox::daytona::Client::create(engine.executor(), std::move(base), std::move(key));
  if (!client) co_return std::unexpected(error::unavailable(std::move(client.error())));
  // Downloads wait on the data directory's disk, not in memory.
  client->set_spool_dir(engine.storage().data_dir().string());
  co_return std::move(*client);
}

}  // namespace tarn_engine::cloud
