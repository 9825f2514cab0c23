// LocalSandbox: the local sandbox runtime's subsystem object, owned by the
// Engine. It chooses between Docker and the local (bubblewrap) sandbox from the
// person's stored choice and whether the Docker daemon answers (a probe cached
// for 4 seconds), serves "sandbox.status" and "sandbox.configure", and moves a
// task's files in and out of its workspace, whichever runtime holds it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/operations.hpp"
#include "domain/api/preferences.hpp"
#include "domain/api/sandbox.hpp"
#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/sandbox/local/fill.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
// Only the sources that move files see its definition.
namespace tarn_engine::sandbox::docker {
struct FileEntry;
}
namespace tarn_engine::sandbox {
class Runtime;
class PendingCapture;
struct CommandEnd;
struct CommandOutput;
}  // namespace tarn_engine::sandbox

namespace tarn_engine::local_sandbox {
class HostRuntime;
}  // namespace tarn_engine::local_sandbox

namespace tarn_engine::local_sandbox {

inline constexpr std::string_view RUNTIME_KEY = "sandbox.local_runtime.v1";

class LocalSandbox {
 public:
  explicit LocalSandbox(Engine& engine);

  const sandbox::macos::MacosRuntime& runtime() const { return runtime_; }
  sandbox::macos::MacosRuntime& runtime() { return runtime_; }
  // Tests: another bubblewrap (a missing one makes the local sandbox unavailable).
  void use_bwrap(std::filesystem::path bwrap) { runtime_.use_bwrap(std::move(bwrap)); }
  // Tests: the clock of the probe cache, in milliseconds since the epoch.
  void use_clock(std::function<std::int64_t()> now) { now_ = std::move(now); }
  // How many times the daemon was probed (the cache missed).
  std::uint64_t probes() const;
  // Whether the local sandbox's tool runs here. The first answer for a tool
  // comes from a child started in new namespaces, made and awaited on the
  // pool: forking the engine and making a network namespace take milliseconds.
  boost::asio::awaitable<bool> macos_available();

  // --- task copies
  std::filesystem::path macos_scratch_base() const;
  std::filesystem::path macos_copy_dir(const std::string& task_id, std::int64_t epoch) const;
  // The runtime that holds the workspace `spec` names: a copy folder's, else
  // Docker's (SANDBOX_UNAVAILABLE when the daemon cannot be reached).
  boost::asio::awaitable<Result<std::shared_ptr<sandbox::Runtime>>> runtime_for(std::string spec);
  // Docker's runtime on the engine's connection, connecting first when there is none.
  boost::asio::awaitable<Result<std::shared_ptr<sandbox::Runtime>>> docker_runtime();
  // Docker's runtime on the connection held now, without connecting; null when there is none.
  boost::asio::awaitable<std::shared_ptr<sandbox::Runtime>> docker_runtime_held();
  // The local sandbox's runtime, one for the engine's life.
  std::shared_ptr<sandbox::Runtime> macos_runtime();
  // Fills the new copy folder a "macos:" spec names from the blob store (a
  // leftover folder of that name goes first), on the blocking pool.
  boost::asio::awaitable<std::expected<void, FillError>> fill_copy(std::string spec,
                                                                   std::vector<CopySource> files);
  // What the last fill of the copy a "macos:" spec names wrote, where it is
  // still what a capture of the copy would read (HostRuntime::take_filled).
  std::optional<std::vector<sandbox::docker::FileEntry>> take_filled(const std::string& spec);
  // Lets go of what is kept in memory for the copy a "macos:" spec names,
  // once a clean-up deleted its folder.
  void forget_copy(const std::string& spec);
  // Why a file of its own cannot be written at `path` of the copy a "macos:"
  // spec names (local_sandbox::write_refusal); none for other specs (a
  // Docker volume's unpacking replaces a link or file that stands there).
  boost::asio::awaitable<std::optional<std::string>> write_refusal(std::string spec, std::string path);
  // The writes something in the workspace kept out (sandbox::Runtime::sync).
  boost::asio::awaitable<std::expected<std::vector<sandbox::Unwritten>, std::string>> sync_volume(
      std::string spec, std::string image, std::vector<sandbox::docker::FileEntry> files,
      std::vector<std::string> deletions);
  boost::asio::awaitable<std::expected<std::vector<sandbox::docker::FileEntry>, std::string>> capture_volume(
      std::string spec, std::string image);
  // Every regular file under one workspace-relative folder of the workspace,
  // build folders the whole capture leaves out included.
  boost::asio::awaitable<std::expected<std::vector<sandbox::docker::FileEntry>, std::string>> capture_folder(
      std::string spec, std::string image, std::string folder);
  // A capture of the workspace begun now, to be read once its files are
  // final; none where nothing is made ahead or the runtime cannot be reached
  // now (`capture_volume` then answers).
  boost::asio::awaitable<std::shared_ptr<sandbox::PendingCapture>> begin_capture(std::string spec,
                                                                                 std::string image);

  // --- runtime choice
  boost::asio::awaitable<Result<tarn_domain::api::LocalRuntime>> local_runtime();
  boost::asio::awaitable<tarn_domain::api::LocalRuntime> active_local_runtime();
  boost::asio::awaitable<bool> docker_reachable();
  boost::asio::awaitable<Result<bool>> local_is_macos();
  boost::asio::awaitable<Result<void>> require_docker_for(std::string feature, std::string hint);

  // --- operations
  // The local runtime path of an operation: its planned row, the command run
  // under its profile in the task's working folder, its stored outcome. A
  // failure after the row was written settles it RECONCILED at once, with
  // the error's first 2,000 characters as its note.
  boost::asio::awaitable<Result<tarn_domain::api::OperationInfo>> dispatch_macos(
      std::string operation_id, tarn_domain::api::OperationRunRequest request, std::int64_t epoch,
      std::string workspace, std::uint32_t timeout_ms, std::optional<permissions::SandboxPolicy> policy,
      CancellationToken token);
  // The caller's policy, else egress to the package registries when the
  // task's run allows packages, else no network.
  boost::asio::awaitable<Result<permissions::SandboxPolicy>> macos_policy(
      std::string task_id, std::optional<permissions::SandboxPolicy> policy);
  // The folder of the task's project, for the profile of a command run in its copy.
  boost::asio::awaitable<Result<std::optional<std::string>>> project_root(std::string task_id);
  // Stores a finished command's output as a blob, then its outcome and
  // "operation_finished" in one transaction; answers the stored row.
  boost::asio::awaitable<Result<tarn_domain::api::OperationInfo>> store_macos_outcome(
      std::string operation_id, std::string task_id, sandbox::CommandEnd end, sandbox::CommandOutput output);
  // The destinations an operation's proxy refused; empty when it is not among the newest 64.
  std::vector<std::string> macos_refusals(const std::string& operation_id) const;

  // Whether the chosen place can run now: a cloud backend builds its client
  // (the cloud token may be renewed on the way, the service is not asked);
  // the local one needs the macOS sandbox tool or the Docker connection.
  boost::asio::awaitable<Result<void>> require_runtime();

  // --- methods
  boost::asio::awaitable<tarn_domain::api::SandboxStatus> sandbox_status();
  boost::asio::awaitable<Result<void>> configure_sandbox(tarn_domain::api::LocalRuntime choice);

 private:
  boost::asio::awaitable<Result<tarn_domain::api::SandboxBackend>> sandbox_backend();

  Engine& engine_;
  sandbox::macos::MacosRuntime runtime_;
  std::function<std::int64_t()> now_;
  // "docker probe": held only to read or store the cache.
  mutable std::mutex probe_mu_;
  std::optional<std::pair<std::int64_t, bool>> probe_;
  // The local sandbox's tool and whether it ran, once probed.
  std::optional<std::pair<std::filesystem::path, bool>> macos_probe_;
  std::uint64_t probes_ = 0;
  // "macos refusals": the newest 64 operations whose proxy refused something.
  mutable std::mutex refusals_mu_;
  std::deque<std::pair<std::string, std::vector<std::string>>> refusals_;
  // Made on first use, when the data directory is known.
  std::shared_ptr<HostRuntime> macos_runtime_;
  std::shared_ptr<HostRuntime> host_runtime();
};

}  // namespace tarn_engine::local_sandbox
