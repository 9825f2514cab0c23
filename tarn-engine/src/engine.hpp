// Engine: the one engine object of a tarn-core process, opened once on the
// data directory before any request is read and shared (reference-counted) by
// every request task and worker. It holds only what every subsystem shares
// (storage, the executor, the event notifier and emit, the stop token, the
// identity rows and the settings read at open) and owns one object per
// subsystem, reached through that subsystem's accessor.
//
// Adding a subsystem `foo` (keep this header free of subsystem headers):
// - Code: tarn-engine/src/foo/, namespace tarn_engine::foo. Its object (say
//   foo::Foo) is declared in foo/foo.hpp with its maps and locks as private
//   fields; it takes `Engine&` to reach storage, emit and the other
//   subsystems' accessors, never their fields. Operations keep the names the
//   method descriptions give them (`foo_save`), so a search finds them.
// - Layers: its row in LAYERS of scripts/include-rules names the folders it
//   may include. What it must tell a module above it goes through an
//   interface it declares and engine.cpp registers (as workspace::Followers
//   and operations::Neighbours are).
// - Ownership: forward-declare foo::Foo below, add `foo::Foo& foo()` and a
//   `std::unique_ptr<foo::Foo> foo_` member, construct it in Engine's
//   constructor (engine.cpp).
// - Records: request and answer records in domain/api/foo.hpp, declared with
//   TARN_JSON_RECORD.
// - Methods: one row each in the table of tarn-desktop-core/src/dispatcher.cpp,
//   served by the generic adapter (method_adapter.hpp):
//     {"foo.save", &serve<&Engine::foo, &foo::Foo::foo_save, FooSaveRequest>},
//   An operation taking the request record gets it whole; one taking plain
//   values gets the record's members in declared order; one taking the
//   record and then the body as received (`nlohmann::json`, for the command
//   ledger's digest) gets both; one taking a trailing CancellationToken gets
//   the request's token. A plain answer is wrapped in the one-member answer
//   record named as the fourth argument; an operation returning nothing
//   answers {}. Write an adapter by hand only for an unusual body.
// - Restart recovery (`recover_*`): a member of the object returning
//   awaitable<Result<void>>, added at its place in OPEN_STEPS (engine.cpp).
//   Background workers (`start_*_worker`) and shutdown steps (`*_shutdown`):
//   at their places in serve's worker list and in engine_shutdown_steps
//   (tarn-desktop-core/src/session.cpp).
// - Tests: tests/unit/foo/ (one unit_foo program), end to end through the
//   real tarn-core in tests/e2e/.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct Event;
}

namespace tarn_engine {

class RunsDelegate;
namespace agent {
class Runs;
class Turns;
}  // namespace agent
namespace candidates {
class Candidates;
}
namespace cloud {
class Cloud;
}
namespace connectors::oauth {
class KeychainCredentialStore;
}
namespace credentials {
class CredentialBackend;
class Credentials;
}  // namespace credentials
namespace documents {
class Documents;
}
namespace events {
class EventLog;
class Notifier;
}  // namespace events
namespace games {
class Games;
}
namespace git {
class Git;
}
namespace github {
class GitHub;
}
namespace index {
class Index;
}
namespace jev {
class Shadow;
}
namespace mcp {
class Mcp;
}
namespace mcp_hosts {
class McpHosts;
}
namespace connectors {
class Connectors;
}
namespace memory {
class MemoryStore;
}
namespace operations {
class Operations;
}
namespace permissions {
class Permissions;
}
namespace preferences {
class PreferenceStore;
}
namespace product {
class Product;
}
namespace sandbox::docker {
class DockerConnection;
}
namespace semantics {
class Semantics;
}
namespace sites {
class Sites;
}
namespace skills {
class Skills;
}
namespace snapshots {
class Snapshots;
}
namespace storage {
class Storage;
class StorageBackup;
}  // namespace storage
namespace studio {
class Studio;
}
namespace tasks {
class Tasks;
}
namespace threads {
class Threads;
}
namespace workspace {
class Registry;
}
namespace terminal {
class Terminals;
}
namespace local_sandbox {
class LocalSandbox;
}
namespace processes {
class Processes;
}
namespace worktrees {
class Worktrees;
}

// Used when DAYTONA_API_URL is not an https:// address.
inline constexpr std::string_view DEFAULT_DAYTONA_URL = "https://app.daytona.io/api";
// Used when no scripted provider is given.
inline constexpr std::string_view DEFAULT_PROVIDER_URL = "https://openrouter.ai/api/v1";
// The maker's cloud API; the intent classifier lives under it.
inline constexpr std::string_view CLOUD_API_URL = "https://api.corvane.app";

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Opens the engine: storage (directory, lock, database, migrations, blob
  // store), the identity rows, the subsystems, then the settling of work a
  // previous process left half done. Any failed step fails the whole open.
  static boost::asio::awaitable<Result<std::shared_ptr<Engine>>> open(
      std::filesystem::path data_dir, std::string core_version, credentials::CredentialBackend credentials,
      std::optional<std::vector<std::string>> docker_sockets, std::optional<std::string> scripted_provider);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const storage::Storage& storage() const { return *storage_; }
  // The executor engine open ran on: background tasks of the engine run there.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::string& event_epoch() const { return event_epoch_; }
  const std::string& install_id() const { return install_id_; }
  std::string provider_url() const;
  std::string daytona_url() const;

  // Appends on a pooled connection and wakes the readers; for work without a
  // transaction of its own. The new sequence number.
  boost::asio::awaitable<Result<std::int64_t>> emit(tarn_domain::api::Event event);
  // Wakes every waiting "events.list". A commit of a transaction that pushed
  // events wakes them by itself (the committing job does, so a caller that
  // stops waiting cannot lose the wake-up); never call it before a commit or
  // after a rollback.
  void notify_events();
  events::Notifier& event_notifier() { return *event_notifier_; }

  // Handed over by the session after a successful open. The substitute gh
  // goes to github(), which holds it.
  void use_gh(std::filesystem::path path);
  void use_import_home(std::filesystem::path path);

  // The subsystems.
  agent::Runs& agent_runs() { return *agent_runs_; }
  agent::Turns& agent_turns() { return *agent_turns_; }
  // How the modules below the agent report to its runs (runs_delegate.hpp).
  RunsDelegate& runs_delegate() { return *runs_delegate_; }
  candidates::Candidates& candidates() { return *candidates_; }
  cloud::Cloud& cloud() { return *cloud_; }
  connectors::Connectors& connectors() { return *connectors_; }
  credentials::Credentials& credentials() { return *credentials_; }
  // The OAuth token store of a connector's or configured server's sign-in key.
  Result<connectors::oauth::KeychainCredentialStore> connector_store(std::string_view key);
  sandbox::docker::DockerConnection& docker() { return *docker_; }
  documents::Documents& documents() { return *documents_; }
  events::EventLog& event_log() { return *event_log_; }
  games::Games& games() { return *games_; }
  git::Git& git() { return *git_; }
  github::GitHub& github() { return *github_; }
  index::Index& index() const { return *index_; }
  jev::Shadow& jev() { return *jev_; }
  local_sandbox::LocalSandbox& local_sandbox() { return *local_sandbox_; }
  mcp::Mcp& mcp() { return *mcp_; }
  mcp_hosts::McpHosts& mcp_hosts() { return *mcp_hosts_; }
  memory::MemoryStore& memory() { return *memory_; }
  terminal::Terminals& terminals() { return *terminals_; }
  operations::Operations& operations() { return *operations_; }
  processes::Processes& processes() { return *processes_; }
  permissions::Permissions& permissions() { return *permissions_; }
  preferences::PreferenceStore& preference_store() { return *preference_store_; }
  product::Product& product() { return *product_; }
  semantics::Semantics& semantics() { return *semantics_; }
  sites::Sites& sites() { return *sites_; }
  skills::Skills& skills() { return *skills_; }
  snapshots::Snapshots& snapshots() { return *snapshots_; }
  storage::StorageBackup& storage_backup() { return *storage_backup_; }
  studio::Studio& studio() { return *studio_; }
  tasks::Tasks& tasks() { return *tasks_; }
  threads::Threads& threads() { return *threads_; }
  workspace::Registry& workspaces() { return *workspaces_; }
  worktrees::Worktrees& worktrees() { return *worktrees_; }

  // The engine's own stop signal for long-running work.
  const CancellationToken cancel;
  // The web switch: set, runs get no web tools and their web calls are
  // refused. The session clears it at open; an engine made without one (unit
  // tests) stays off the web.
  bool web_off = true;

 private:
  Engine(std::shared_ptr<storage::Storage> storage, credentials::CredentialBackend credentials,
         std::optional<std::vector<std::string>> docker_sockets,
         std::optional<std::string> scripted_provider);

  // Restart recovery, orphaned blobs, then the core_started event.
  boost::asio::awaitable<Result<void>> settle_interrupted_work(std::string core_version);

  std::shared_ptr<storage::Storage> storage_;
  boost::asio::any_io_executor executor_;
  std::string event_epoch_;
  std::unique_ptr<events::Notifier> event_notifier_;
  std::string install_id_;
  std::string daytona_url_;
  std::optional<std::vector<std::string>> docker_sockets_;
  // "provider lock"
  mutable std::mutex provider_mu_;
  std::string provider_url_;

  // Destroyed in reverse order: the index (its indexers read workspaces)
  // goes first.
  std::unique_ptr<workspace::Registry> workspaces_;
  std::unique_ptr<preferences::PreferenceStore> preference_store_;
  std::unique_ptr<permissions::Permissions> permissions_;
  std::unique_ptr<events::EventLog> event_log_;
  std::unique_ptr<cloud::Cloud> cloud_;
  std::unique_ptr<credentials::Credentials> credentials_;
  std::unique_ptr<jev::Shadow> jev_;
  std::unique_ptr<storage::StorageBackup> storage_backup_;
  std::unique_ptr<tasks::Tasks> tasks_;
  std::unique_ptr<threads::Threads> threads_;
  std::unique_ptr<product::Product> product_;
  std::unique_ptr<agent::Runs> agent_runs_;
  std::unique_ptr<RunsDelegate> runs_delegate_;
  std::unique_ptr<agent::Turns> agent_turns_;
  std::unique_ptr<sandbox::docker::DockerConnection> docker_;
  std::unique_ptr<snapshots::Snapshots> snapshots_;
  std::unique_ptr<candidates::Candidates> candidates_;
  std::unique_ptr<documents::Documents> documents_;
  std::unique_ptr<index::Index> index_;
  std::unique_ptr<local_sandbox::LocalSandbox> local_sandbox_;
  std::unique_ptr<terminal::Terminals> terminals_;
  std::unique_ptr<operations::Operations> operations_;
  std::unique_ptr<processes::Processes> processes_;
  std::unique_ptr<semantics::Semantics> semantics_;
  std::unique_ptr<mcp::Mcp> mcp_;
  std::unique_ptr<mcp_hosts::McpHosts> mcp_hosts_;
  std::unique_ptr<connectors::Connectors> connectors_;
  std::unique_ptr<git::Git> git_;
  std::unique_ptr<github::GitHub> github_;
  std::unique_ptr<memory::MemoryStore> memory_;
  std::unique_ptr<skills::Skills> skills_;
  std::unique_ptr<sites::Sites> sites_;
  std::unique_ptr<worktrees::Worktrees> worktrees_;
  std::unique_ptr<games::Games> games_;
  std::unique_ptr<studio::Studio> studio_;
};

}  // namespace tarn_engine
