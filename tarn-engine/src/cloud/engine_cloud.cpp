// The cloud settings.
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/task_state/task_state.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// The clock is held as a pointer, set here to util::now_ms.
Cloud::Cloud(Engine& engine, CloudConfig config)
    : engine_(engine), now_ms_(&util::now_ms), config_(std::move(config)) {}

Cloud::~Cloud() = default;

CloudConfig Cloud::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// The check and the copy happen under one lock, so a caller gets settings that were configured at
// that moment and can keep its copy across awaits without holding the mutex.
Result<CloudConfig> Cloud::cloud_cfg() const {
  std::lock_guard lock(mu_);
  if (!config_.configured()) return std::unexpected(EngineError::invalid("this build has no Corvane Cloud"));
  return config_;
}

}  // namespace tarn_engine::cloud
