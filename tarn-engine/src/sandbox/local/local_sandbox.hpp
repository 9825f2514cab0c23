// LocalSandbox: the local sandbox runtime's subsystem object, owned by the
// Engine. It chooses between Docker and the local (bubblewrap) sandbox from the
// person's stored choice and whether the Docker daemon answers (a probe cached
// for 4 seconds), serves "sandbox.status" and "sandbox.configure", and moves a
// task's files in and out of its workspace, whichever runtime holds it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/operations.hpp"
#include "domain/api/preferences.hpp"
#include "domain/api/sandbox.hpp"
#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
// Only the sources that move files see its definition.
namespace tarn_engine::sandbox::docker {
struct FileEntry;
}  // namespace tarn_engine::sandbox::docker

namespace tarn_engine::local_sandbox {

inline constexpr std::string_view RUNTIME_KEY = "sandbox.local_runtime.v1";

class LocalSandbox {
 public:
  explicit LocalSandbox(Engine& engine);

  const sandbox::macos::MacosRuntime& runtime() const { return runtime_; }
  // Tests: another bubblewrap (a missing one makes the local sandbox unavailable).
  void use_bwrap(std::filesystem::path bwrap) {
    runtime_ = sandbox::macos::MacosRuntime(std::nullopt, std::move(bwrap));
  }
  // Tests: the clock of the probe cache, in milliseconds since the epoch.
  void use_clock(std::function<std::int64_t()> now) { now_ = std::move(now); }
  // How many times the daemon was probed (the cache missed).
  std::uint64_t probes() const;

  // --- task copies
  std::filesystem::path macos_scratch_base() const;
  std::filesystem::path macos_copy_dir(const std::string& task_id, std::int64_t epoch) const;
  boost::asio::awaitable<std::expected<void, std::string>> sync_volume(
      std::string spec, std::string image, std::vector<sandbox::docker::FileEntry> files,
      std::vector<std::string> deletions);
  boost::asio::awaitable<std::expected<std::vector<sandbox::docker::FileEntry>, std::string>>
  capture_volume(std::string spec, std::string image);

  // --- runtime choice
  boost::asio::awaitable<Result<tarn_domain::api::LocalRuntime>> local_runtime();
  boost::asio::awaitable<tarn_domain::api::LocalRuntime> active_local_runtime();
  boost::asio::awaitable<bool> docker_reachable();
  boost::asio::awaitable<Result<bool>> local_is_macos();
  boost::asio::awaitable<Result<void>> require_docker_for(std::string feature, std::string hint);

  // --- operations
  // The macOS runtime path of an operation (its own planned row and outcome).
  // Stand-in until the macOS operation dispatch is built: it writes nothing
  // and fails with SANDBOX_UNAVAILABLE "the macOS operation runtime is not
  // built yet".
  boost::asio::awaitable<Result<tarn_domain::api::OperationInfo>> dispatch_macos(
      std::string operation_id, tarn_domain::api::OperationRunRequest request, std::string workspace,
      std::uint32_t timeout_ms, std::optional<permissions::SandboxPolicy> policy, CancellationToken token);

  // --- methods
  boost::asio::awaitable<tarn_domain::api::SandboxStatus> sandbox_status();
  boost::asio::awaitable<Result<void>> configure_sandbox(tarn_domain::api::LocalRuntime choice);

 private:
  // Stands in for the cloud sandbox client until it is built: it fails with
  // what is missing, or with "the cloud sandbox is not built yet".
  boost::asio::awaitable<Result<void>> daytona();
  boost::asio::awaitable<Result<tarn_domain::api::SandboxBackend>> sandbox_backend();

  Engine& engine_;
  sandbox::macos::MacosRuntime runtime_;
  std::function<std::int64_t()> now_;
  // "docker probe": held only to read or store the cache.
  mutable std::mutex probe_mu_;
  std::optional<std::pair<std::int64_t, bool>> probe_;
  std::uint64_t probes_ = 0;
};

}  // namespace tarn_engine::local_sandbox
