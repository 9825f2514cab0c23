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
namespace tarn_engine::sandbox::daytona {
class Client;
}

namespace tarn_engine::cloud {

// The preferences' `sandbox` field; a failure to read them passes through.
boost::asio::awaitable<Result<tarn_domain::api::SandboxBackend>> sandbox_backend(Engine& engine);

// A new client of the cloud sandbox for the chosen backend: through the
// gateway ("{gateway}/api") with a current cloud token for `cloud`, else the
// Daytona API with the person's stored Daytona key. Each call builds its own;
// nothing is cached, so the next call tries again from the start.
boost::asio::awaitable<Result<sandbox::daytona::Client>> daytona(Engine& engine);

}  // namespace tarn_engine::cloud
