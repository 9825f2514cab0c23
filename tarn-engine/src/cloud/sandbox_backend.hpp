// Where sandboxed work runs, as the person chose it in the preferences: the
// local sandbox (Docker, or the macOS sandbox per the local runtime choice),
// a Daytona cloud sandbox, or Daytona through the Corvane Cloud gateway.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "domain/api/preferences.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::cloud {

// The preferences' `sandbox` field; a failure to read them passes through.
boost::asio::awaitable<Result<tarn_domain::api::SandboxBackend>> sandbox_backend(Engine& engine);

}  // namespace tarn_engine::cloud
