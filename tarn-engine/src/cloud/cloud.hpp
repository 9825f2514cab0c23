// The cloud subsystem: the cloud settings read from the environment at open
// and the cloud session's token. Reached as engine.cloud().
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <string>

#include "tarn-engine/src/cloud/config.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::tasks {
struct TaskRow;
}

namespace tarn_engine::cloud {

class Cloud {
 public:
  explicit Cloud(CloudConfig config) : config_(std::move(config)) {}
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // A copy of the cloud settings, whether or not all three are set.
  CloudConfig config() const;
  // A copy of the cloud settings; INVALID_REQUEST "this build has no Corvane
  // Cloud" unless all three are set.
  Result<CloudConfig> cloud_cfg() const;
  // A valid access token of the stored cloud session.
  boost::asio::awaitable<Result<std::string>> cloud_token(CloudConfig config);
  // Whether a cloud session is stored. Stand-in until cloud sign-in is built:
  // no session can be stored yet, so it answers false.
  boost::asio::awaitable<Result<bool>> cloud_signed_in();

  // Runs a DISPATCHING operation in the project's cloud sandbox and stores
  // its locator, output and final status. Stand-in until the cloud sandbox
  // client is built: it fails with SANDBOX_UNAVAILABLE "the cloud sandbox is
  // not built yet" and touches nothing.
  boost::asio::awaitable<Result<void>> daytona_run(std::string operation_id, std::string command,
                                                   tasks::TaskRow task, std::string workspace,
                                                   std::uint32_t timeout_ms, CancellationToken token);

 private:
  // Held only to copy.
  mutable std::mutex mu_;
  CloudConfig config_;
};

}  // namespace tarn_engine::cloud
