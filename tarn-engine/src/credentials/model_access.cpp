// Model access: which way a model call goes (the person's own OpenRouter key,
// or the cloud gateway with the cloud session's token), and the client of the
// provider base URL setting.
#include "tarn-engine/src/credentials/model_access.hpp"

#include <utility>

#include "domain/api/preferences.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"

namespace tarn_engine::credentials {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {
constexpr std::string_view OWN_KEY = "openrouter";
constexpr std::string_view CLOUD_SESSION = "tarn-cloud";
}  // namespace

Result<provider::Client> Credentials::provider_client() const {
  auto client = provider::Client::create(engine_.executor(), engine_.provider_url());
  if (!client)
    return std::unexpected(EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER, client.error()));
  return std::move(*client);
}

// The person's choice is tried first; the other way is the fallback. Only the
// last read's failure is reported, except that a cloud session that is stored
// but cannot give a token fails the call rather than quietly using the own key.
asio::awaitable<Result<ModelAccessGrant>> Credentials::model_access() {
  auto prefs_r = co_await engine_.preference_store().preferences();
  auto prefs = CO_TRY(std::move(prefs_r));

  if (prefs.preferences.models == tarn_domain::api::ModelAccess::own_key) {
    auto key = co_await read_secret(std::string(OWN_KEY));
    if (key) {
      auto client = CO_TRY(provider_client());
      co_return ModelAccessGrant{std::move(client), std::move(*key), false};
    }
  }

  if (engine_.cloud().config().configured()) {
    auto session = co_await read_secret(std::string(CLOUD_SESSION));
    if (session) {
      session->clear();  // its presence is all that counts here; cloud_token reads it itself
      cloud::CloudConfig config = engine_.cloud().config();
      auto token_r = co_await engine_.cloud().cloud_token(config);
      auto token = CO_TRY(std::move(token_r));
      auto client = provider::Client::create(engine_.executor(), cloud::gateway_model_base(config));
      if (!client)
        co_return std::unexpected(EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER, client.error()));
      co_return ModelAccessGrant{std::move(*client), std::move(token), true};
    }
    if (session.error().code != ErrorCode::NotFound) co_return std::unexpected(std::move(session).error());
  }

  auto key_r = co_await read_secret(std::string(OWN_KEY));
  auto key = CO_TRY(std::move(key_r));
  auto client = CO_TRY(provider_client());
  co_return ModelAccessGrant{std::move(client), std::move(key), false};
}

asio::awaitable<Result<std::string>> Credentials::model_key(std::string secret, bool cloud) {
  if (!cloud) co_return std::move(secret);
  cloud::CloudConfig config = engine_.cloud().config();
  auto token = engine_.cloud().cloud_token(std::move(config));
  co_return co_await std::move(token);
}

}  // namespace tarn_engine::credentials
