// The engine's cloud settings and the cloud session's token.
#include "tarn-engine/src/engine.hpp"

namespace tarn_engine {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

Result<cloud::CloudConfig> Engine::cloud_cfg() const {
  std::lock_guard lock(cloud_config_mu_);
  if (!cloud_config_.configured())
    return std::unexpected(EngineError::invalid("this build has no Corvane Cloud"));
  return cloud_config_;
}

// Stand-in until cloud sign-in and token refresh are built: model access
// reaches it only when the cloud is configured and a "tarn-cloud" session is
// stored.
asio::awaitable<Result<std::string>> Engine::cloud_token(cloud::CloudConfig) {
  co_return std::unexpected(EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER,
                                        "cloud sign-in is not available in this engine yet"));
}

}  // namespace tarn_engine
