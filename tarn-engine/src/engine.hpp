// Engine: the one engine object of a tarn-core process, opened once on the
// data directory before any request is read and shared (reference-counted) by
// every request task and worker. Operations serving protocol methods are its
// members, named as the method table names them.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarn-engine/src/cancellation.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/events/notifier.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct ListDirRequest;
struct ListDirResponse;
struct PreferencesState;
struct PreferencesUpdateRequest;
struct StorageBackupRequest;
struct StorageBackupResponse;
struct WorkspaceInfo;
struct Event;
struct EventsListRequest;
struct EventsListResponse;
}  // namespace tarn_domain::api

namespace tarn_engine {

namespace storage {
class Storage;
}
namespace credentials {
class Probe;
}
namespace workspace {
class Workspace;
}
namespace sandbox::docker {
class DockerConnection;
class DockerSandbox;
}  // namespace sandbox::docker

// Used when DAYTONA_API_URL is not an https:// address.
inline constexpr std::string_view DEFAULT_DAYTONA_URL = "https://app.daytona.io/api";
// Used when no scripted provider is given.
inline constexpr std::string_view DEFAULT_PROVIDER_URL = "https://openrouter.ai/api/v1";
// The maker's cloud API; the intent classifier lives under it.
inline constexpr std::string_view CLOUD_API_URL = "https://api.corvane.app";
inline constexpr std::string_view JEV_PATH = "/v1/systemone";
// Each network step of a classifier call waits at most this long.
inline constexpr std::chrono::milliseconds JEV_TIMEOUT{5'000};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Opens the engine: storage (directory, lock, database, migrations, blob
  // store), the identity rows, the in-memory state, then the settling of work a
  // previous process left half done. Any failed step fails the whole open.
  static boost::asio::awaitable<Result<std::shared_ptr<Engine>>> open(
      std::filesystem::path data_dir, std::string core_version, credentials::CredentialBackend credentials,
      std::optional<std::vector<std::string>> docker_sockets, std::optional<std::string> scripted_provider);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::string& event_epoch() const { return event_epoch_; }
  const std::string& install_id() const { return install_id_; }
  const credentials::CredentialBackend& credentials() const { return credentials_; }
  const storage::Storage& storage() const { return *storage_; }
  std::string provider_url() const;
  std::string daytona_url() const;

  // --- workspace registry
  // Registers (or re-opens and un-hides) the folder at an absolute path.
  boost::asio::awaitable<Result<tarn_domain::api::WorkspaceInfo>> open_workspace(std::string root_path);
  // The 200 most recently opened workspaces that were not forgotten.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::WorkspaceInfo>>> list_workspaces();
  // True when a listed workspace was hidden.
  boost::asio::awaitable<Result<bool>> forget_workspace(std::string workspace_id);
  boost::asio::awaitable<Result<tarn_domain::api::ListDirResponse>> list_dir(
      tarn_domain::api::ListDirRequest request);
  // The open Workspace of an id, cached; NOT_FOUND "unknown workspace".
  boost::asio::awaitable<Result<std::shared_ptr<workspace::Workspace>>> workspace(std::string workspace_id);
  // Moves a workspace's folder to a new path and re-registers it there.
  boost::asio::awaitable<Result<tarn_domain::api::WorkspaceInfo>> relocate_workspace(std::string workspace_id,
                                                                                     std::string new_root);

  // The "apply lock": at most one apply (or relocation) per workspace. False
  // when the workspace is already reserved.
  bool reserve_workspace(const std::string& workspace_id);
  void release_workspace(const std::string& workspace_id);

  // --- preferences
  boost::asio::awaitable<Result<tarn_domain::api::PreferencesState>> preferences();
  // `raw` is the request body as received: the command ledger's digest is taken over it.
  boost::asio::awaitable<Result<tarn_domain::api::PreferencesState>> update_preferences(
      tarn_domain::api::PreferencesUpdateRequest request, const nlohmann::json& raw);

  // --- event log (events/engine_events.cpp)
  // Appends on a pooled connection and wakes the readers; for work without a
  // transaction of its own. The new sequence number.
  boost::asio::awaitable<Result<std::int64_t>> emit(tarn_domain::api::Event event);
  // Wakes every waiting "events.list". Call it after the commit of a
  // transaction that pushed events, never before it or after a rollback.
  void notify_events();
  boost::asio::awaitable<Result<tarn_domain::api::EventsListResponse>> list_events(
      tarn_domain::api::EventsListRequest request, const CancellationToken& token);

  // --- secrets (credentials/engine_secrets.cpp)
  // One lookup: from the secret cache, else one store read on the blocking
  // pool (a found secret is cached). Lookups run one at a time, across all
  // provider ids. Never fails: store trouble comes back as a state. The id
  // must already be valid.
  boost::asio::awaitable<credentials::Probe> probe(std::string provider_id, bool want_secret);
  // The stored secret of a provider id: NOT_FOUND "no key stored for {}", or
  // the store's locked or unavailable error for "reading the key".
  boost::asio::awaitable<Result<std::string>> read_secret(std::string provider_id);
  // The cache side of a successful set and delete of a secret.
  void cache_secret(const std::string& provider_id, std::string secret);
  void forget_secret(const std::string& provider_id);

  // --- intent classifier shadow (jev/shadow.cpp)
  // Asks the classifier service about `user_request` in the background and
  // records its verdict beside the baseline's in jev_signals; returns at once.
  void jev_shadow(std::string task_id, std::string user_request);
  // Points the classifier at another endpoint (tests: a loopback server).
  void use_jev_url(std::string url, std::chrono::milliseconds timeout = JEV_TIMEOUT);

  // --- Docker sandbox (sandbox/docker/connection.cpp)
  // The shared Docker connection, made on first use.
  boost::asio::awaitable<Result<std::shared_ptr<sandbox::docker::DockerSandbox>>> sandbox();

  // --- storage backup
  boost::asio::awaitable<Result<tarn_domain::api::StorageBackupResponse>> backup(
      tarn_domain::api::StorageBackupRequest request);

  // Handed over by the session after a successful open.
  void use_gh(std::filesystem::path path);
  void use_import_home(std::filesystem::path path);

  // Background work started by the session once the engine is open. Each
  // returns at once; the subsystems that own them fill these in.
  void start_studio_worker();
  void start_product_worker();
  boost::asio::awaitable<void> remove_orphan_lsp_resources();

  // The session's shutdown steps, in the order it calls them. None reports a
  // failure; a subsystem not built yet has nothing to stop.
  void studio_shutdown();
  void product_shutdown();
  boost::asio::awaitable<void> semantics_shutdown();
  boost::asio::awaitable<void> terminals_shutdown();
  boost::asio::awaitable<void> mcp_shutdown();
  boost::asio::awaitable<void> mcp_hosts_shutdown();
  boost::asio::awaitable<void> connectors_shutdown();
  boost::asio::awaitable<void> egress_shutdown();

  // The engine's own stop signal for long-running work.
  const CancellationToken cancel;

 private:
  Engine(std::shared_ptr<storage::Storage> storage, credentials::CredentialBackend credentials,
         std::optional<std::vector<std::string>> docker_sockets,
         std::optional<std::string> scripted_provider);

  // The restart recovery steps, in the order open runs them. Each selects its
  // work by stored state, so what a failed open left undone is found again.
  boost::asio::awaitable<Result<void>> recover_interrupted_applies();
  boost::asio::awaitable<Result<void>> recover_tasks();
  boost::asio::awaitable<Result<void>> interrupt_agent_runs();
  boost::asio::awaitable<Result<void>> discard_side_chats();
  // The syntax indexer of a workspace, started when it is not running.
  boost::asio::awaitable<Result<void>> ensure_indexer(const std::string& workspace_id);
  void cache_workspace(std::shared_ptr<workspace::Workspace> ws);
  // The classifier shadow's task: one call and its row, abandoned without a
  // row when the engine stops.
  static boost::asio::awaitable<void> jev_shadow_task(std::shared_ptr<Engine> self, std::string task_id,
                                                      std::string user_request);
  boost::asio::awaitable<void> jev_shadow_call(std::string task_id, std::string user_request);

  // Settles what a previous process left half done, in this order: apply
  // journals left prepared or applying are rolled back; tasks caught in flight
  // get a new attempt; operations in flight are reconciled, never re-run;
  // CANCELLING tasks become CANCELLED; runs left RUNNING or VERIFYING have
  // their goals settled and become INTERRUPTED; active goals on the newest run
  // of each thread are paused; side-chat threads are deleted; orphaned blobs
  // are collected; a core_started event is recorded.
  boost::asio::awaitable<Result<void>> settle_interrupted_work(const std::string& core_version);

  std::shared_ptr<storage::Storage> storage_;
  // The executor engine open ran on: background tasks of the engine run there.
  boost::asio::any_io_executor executor_;
  std::string event_epoch_;
  events::Notifier event_notifier_;
  // "workspaces lock": held only for a lookup, insertion or removal.
  mutable std::mutex workspaces_mu_;
  std::map<std::string, std::shared_ptr<workspace::Workspace>, std::less<>> workspace_cache_;
  // "apply lock": the workspaces with an apply or a relocation running.
  mutable std::mutex apply_mu_;
  std::set<std::string, std::less<>> applying_;
  std::string install_id_;
  std::string daytona_url_;
  credentials::CredentialBackend credentials_;
  std::optional<std::vector<std::string>> docker_sockets_;
  std::unique_ptr<sandbox::docker::DockerConnection> docker_;
  // "provider lock"
  mutable std::mutex provider_mu_;
  std::string provider_url_;
  std::optional<std::filesystem::path> gh_path_;
  // Provider id to secret. The mutex is held for one map operation, never
  // across a wait or a store call.
  mutable std::mutex secret_cache_mu_;
  std::map<std::string, std::string, std::less<>> secret_cache_;
  // Taken by every secret lookup for its whole length, store read included, so
  // concurrent lookups of an uncached id cost one store read.
  util::AsyncMutex credential_read_lock_;
  // "jev lock": the classifier's endpoint and time-out, held only to copy them.
  mutable std::mutex jev_mu_;
  std::string jev_url_;
  std::chrono::milliseconds jev_timeout_ = JEV_TIMEOUT;
  std::optional<std::filesystem::path> import_home_;
};

}  // namespace tarn_engine
