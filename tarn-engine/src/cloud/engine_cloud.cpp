// The cloud settings and the cloud session's token.
#include "tarn-engine/src/cloud/cloud.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

CloudConfig Cloud::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

Result<CloudConfig> Cloud::cloud_cfg() const {
  std::lock_guard lock(mu_);
  if (!config_.configured()) return std::unexpected(EngineError::invalid("this build has no Corvane Cloud"));
  return config_;
}

// Stand-in until cloud sign-in and token refresh are built: model access
// reaches it only when the cloud is configured and a "tarn-cloud" session is
// stored.
asio::awaitable<Result<std::string>> Cloud::cloud_token(CloudConfig) {
  co_return std::unexpected(EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER,
                                        "cloud sign-in is not available in this engine yet"));
}

}  // namespace tarn_engine::cloud
