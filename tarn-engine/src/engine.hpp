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

#include "tarn-engine/src/cloud/config.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/events/notifier.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct AnswerRating;
struct CredentialStatus;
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
class SecretCache;
struct ModelAccessGrant;
}
namespace provider {
class Client;
}
namespace workspace {
class Workspace;
}
namespace snapshots {
class Snapshots;
}
namespace candidates {
class Candidates;
}
namespace documents {
class Documents;
}
namespace index {
class Index;
}
namespace tasks {
class Tasks;
}
namespace agent {
class Runs;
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
  // The syntax index subsystem (index/index.hpp).
  index::Index& index() const { return *index_; }
  // The task store and state machine (tasks/tasks.hpp).
  tasks::Tasks& tasks() const { return *tasks_; }
  // Agent run starts, run tasks and the run records (agent/runs.hpp).
  agent::Runs& runs() const { return *runs_; }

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

  // --- snapshots, change candidates and editor documents
  snapshots::Snapshots& snapshots() { return *snapshots_; }
  candidates::Candidates& candidates() { return *candidates_; }
  documents::Documents& documents() { return *documents_; }

  // --- services of subsystems not built yet, called by the ones above
  // Hands changed paths to the workspace's syntax indexer; never fails.
  void index_touch(const std::string& workspace_id, const std::vector<std::string>& paths);
  // Marks a task's run as updated and announces it.
  boost::asio::awaitable<Result<void>> touch_run(std::string task_id);
  // Settles the agent run that produced a candidate after it was applied
  // (true) or rejected (false); nothing when no run names it.
  boost::asio::awaitable<Result<void>> settle_agent_candidate(std::string candidate_id, bool applied);

  // --- preferences
  boost::asio::awaitable<Result<tarn_domain::api::PreferencesState>> preferences();
  // `raw` is the request body as received: the command ledger's digest is taken over it.
  boost::asio::awaitable<Result<tarn_domain::api::PreferencesState>> update_preferences(
      tarn_domain::api::PreferencesUpdateRequest request, nlohmann::json raw);

  // --- event log (events/engine_events.cpp)
  // Appends on a pooled connection and wakes the readers; for work without a
  // transaction of its own. The new sequence number.
  boost::asio::awaitable<Result<std::int64_t>> emit(tarn_domain::api::Event event);
  // Wakes every waiting "events.list". A commit of a transaction that pushed
  // events wakes them by itself (the committing job does, so a caller that
  // stops waiting cannot lose the wake-up); never call it before a commit or
  // after a rollback.
  void notify_events();
  boost::asio::awaitable<Result<tarn_domain::api::EventsListResponse>> list_events(
      tarn_domain::api::EventsListRequest request, CancellationToken token);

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

  // --- credential requests (credentials/engine_credentials.cpp)
  // Whether a key is stored: a lookup's state. Fails only on an invalid id.
  boost::asio::awaitable<Result<tarn_domain::api::CredentialStatus>> credential_status(std::string provider_id);
  // Stores the trimmed secret, then the cache, then the `credentials` row and
  // a credentials_changed event. Sets and deletes run one at a time, so the
  // store, the cache and the table end with the same request's value.
  boost::asio::awaitable<Result<tarn_domain::api::CredentialStatus>> set_credential(std::string provider_id,
                                                                                    std::string secret);
  // Removes the secret (none stored is fine), the cache entry and the row,
  // with a credentials_changed event; answers missing.
  boost::asio::awaitable<Result<tarn_domain::api::CredentialStatus>> delete_credential(std::string provider_id);

  // --- model access (credentials/model_access.cpp)
  // The provider client and secret for a piece of model work: the person's
  // own OpenRouter key or the cloud gateway, as the `models` preference and
  // what is set up decide.
  boost::asio::awaitable<Result<credentials::ModelAccessGrant>> model_access();
  // The secret for the next request of that work: the own key unchanged, or a
  // fresh cloud token.
  boost::asio::awaitable<Result<std::string>> model_key(std::string secret, bool cloud);
  // A client of the provider base URL setting; PROVIDER_FAILED when refused.
  Result<provider::Client> provider_client() const;
  // A copy of the cloud settings; INVALID_REQUEST "this build has no Corvane
  // Cloud" unless all three are set.
  Result<cloud::CloudConfig> cloud_cfg() const;
  // A valid access token of the stored cloud session.
  boost::asio::awaitable<Result<std::string>> cloud_token(cloud::CloudConfig config);

  // --- intent classifier shadow (jev/shadow.cpp)
  // Asks the classifier service about `user_request` in the background and
  // records its verdict beside the baseline's in jev_signals; returns at once.
  void jev_shadow(std::string task_id, std::string user_request);
  // Points the classifier at another endpoint (tests: a loopback server).
  void use_jev_url(std::string url, std::chrono::milliseconds timeout = JEV_TIMEOUT);

  // --- answer ratings (agent/ratings.cpp)
  // A task's stored ratings that still read, in ascending seq.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AnswerRating>>> answer_ratings(std::string task_id);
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
  boost::asio::awaitable<Result<void>> settle_interrupted_work(std::string core_version);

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
  std::unique_ptr<snapshots::Snapshots> snapshots_;
  std::unique_ptr<candidates::Candidates> candidates_;
  std::unique_ptr<documents::Documents> documents_;
  std::string install_id_;
  std::string daytona_url_;
  credentials::CredentialBackend credentials_;
  std::optional<std::vector<std::string>> docker_sockets_;
  std::unique_ptr<sandbox::docker::DockerConnection> docker_;
  // "provider lock"
  mutable std::mutex provider_mu_;
  std::string provider_url_;
  std::optional<std::filesystem::path> gh_path_;
  // Provider id to secret; shared with the blocking jobs that fill and change it.
  std::shared_ptr<credentials::SecretCache> secret_cache_;
  // Taken by every secret lookup for its whole length, store read included, so
  // concurrent lookups of an uncached id cost one store read.
  util::AsyncMutex credential_read_lock_;
  // Taken by set and delete across their store call and cache change, until
  // their table transaction has begun: the store, the cache and the table then
  // change in one order.
  util::AsyncMutex credential_write_lock_;
  // Read from the environment at open; held only to copy.
  mutable std::mutex cloud_config_mu_;
  cloud::CloudConfig cloud_config_;
  // "jev lock": the classifier's endpoint and time-out, held only to copy them.
  mutable std::mutex jev_mu_;
  std::string jev_url_;
  std::chrono::milliseconds jev_timeout_ = JEV_TIMEOUT;
  std::optional<std::filesystem::path> import_home_;
  std::unique_ptr<index::Index> index_;
  std::unique_ptr<tasks::Tasks> tasks_;
  std::unique_ptr<agent::Runs> runs_;
};

}  // namespace tarn_engine
