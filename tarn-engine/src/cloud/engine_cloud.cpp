// The cloud settings and the cloud session's token.
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"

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

asio::awaitable<Result<bool>> Cloud::cloud_signed_in() { co_return false; }

asio::awaitable<Result<void>> Cloud::daytona_run(std::string, std::string, tasks::TaskRow, std::string,
                                                 std::uint32_t, CancellationToken) {
  co_return std::unexpected(EngineError(ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION,
                                        "the cloud sandbox is not built yet"));
}

}  // namespace tarn_engine::cloud
