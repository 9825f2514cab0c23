#include "tarn-engine/src/engine.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "domain/api/credentials.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/lifecycle/runs_delegate.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/versions/versions.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/connectors/connectors.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/documents/open_buffers.hpp"
#include "tarn-engine/src/events/event_log.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/events/notifier.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/github/github.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/jev/shadow.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/platform/sandbox_orphans.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"
#include "tarn-engine/src/processes/processes.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/sites/sites.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/backup.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/storage/storage_backup.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/terminal/terminals.hpp"
#include "tarn-engine/src/threads/threads.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/policy.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine {

namespace asio = boost::asio;

namespace {

// Read once at open: only an https:// address (compared exactly) replaces the default.
std::string daytona_from_env() {
  const char* value = std::getenv("DAYTONA_API_URL");
  if (value == nullptr) return std::string(DEFAULT_DAYTONA_URL);
  std::string text(value);
  if (!text.starts_with("https://") || workspace::lossy_utf8(text) != text)
    return std::string(DEFAULT_DAYTONA_URL);
  return text;
}

// The favicon services are settings read at open, like the Daytona address.
std::unique_ptr<sites::Sites> make_sites() {
  auto [first, second] = sites::services_from_env();
  return std::make_unique<sites::Sites>(std::move(first), std::move(second));
}

// What the workspace registry tells the syntax index and the language servers.
class WorkspaceFollowers final : public workspace::Followers {
 public:
  explicit WorkspaceFollowers(Engine& engine) : engine_(engine) {}

  asio::awaitable<Result<void>> start_indexer(std::string workspace_id) override {
    auto indexing = engine_.index().indexer(std::move(workspace_id));
    auto indexer = co_await std::move(indexing);
    CO_TRY(std::move(indexer));
    co_return ok();
  }
  void stop_indexer(const std::string& workspace_id) override { engine_.index().stop(workspace_id); }
  void forget_views(const std::string& workspace_id) override {
    engine_.semantics().forget_workspace(workspace_id);
  }

 private:
  Engine& engine_;
};

// What the operations ask of the background processes, the terminals and the
// language servers.
class OperationNeighbours final : public operations::Neighbours {
 public:
  explicit OperationNeighbours(Engine& engine) : engine_(engine) {}

  std::optional<std::string> process_net(const std::string& task_id, processes::NetClass cls) const override {
    return engine_.processes().process_net(task_id, cls);
  }
  bool any_process_registered() const override { return engine_.processes().any_registered(); }
  std::set<std::string> live_terminal_containers() const override {
    return engine_.terminals().live_terminal_containers();
  }
  std::set<std::string> live_process_containers() const override {
    return engine_.processes().live_process_containers();
  }
  std::set<std::string> live_lsp_resources() const override {
    return engine_.semantics().live_lsp_resources_nowait();
  }
  std::set<std::string> live_mcp_containers() const override { return engine_.mcp().live_mcp_containers(); }

 private:
  Engine& engine_;
};

// The playtest checks of "game.submit" and "game.complete".
class GamePlaytests final : public games::Playtests {
 public:
  explicit GamePlaytests(Engine& engine) : engine_(engine) {}

  asio::awaitable<Result<void>> validate_playtest_build(games::ProjectRow project, std::int64_t base_revision,
                                                        nlohmann::json payload) override {
    return games::playtest::validate_playtest_build(engine_, std::move(project.id), std::move(payload),
                                                    base_revision);
  }
  asio::awaitable<Result<void>> validate_playtest_receipt(storage::Transaction& tx, std::string job_id,
                                                          std::string lease_token, std::string project_id,
                                                          std::int64_t base_revision, nlohmann::json request,
                                                          nlohmann::json payload) override {
    return games::playtest::validate_playtest_receipt(engine_, tx, std::move(job_id), std::move(lease_token),
                                                      std::move(project_id), base_revision,
                                                      std::move(request), std::move(payload));
  }

 private:
  Engine& engine_;
};

// What a task's cancellation closes of the modules that keep sessions per task.
class TaskSessionClosers final : public tasks::TaskSessions {
 public:
  explicit TaskSessionClosers(Engine& engine) : engine_(engine) {}

  asio::awaitable<void> close_task_sessions(std::string task_id) override {
    auto closing = engine_.mcp().mcp_close_task(task_id);
    co_await std::move(closing);
    auto closing_hosts = engine_.mcp_hosts().close_host_task(std::move(task_id));
    co_await std::move(closing_hosts);
  }

 private:
  Engine& engine_;
};

// The cloud session and the Daytona key, kept by the credential store.
class CloudSecrets final : public cloud::Secrets {
 public:
  explicit CloudSecrets(Engine& engine) : engine_(engine) {}

  asio::awaitable<Result<std::string>> read_secret(std::string provider_id) override {
    auto reading = engine_.credentials().read_secret(std::move(provider_id));
    co_return co_await std::move(reading);
  }
  asio::awaitable<Result<void>> set_secret(std::string provider_id, std::string secret) override {
    auto setting = engine_.credentials().set_credential(std::move(provider_id), std::move(secret));
    auto set = co_await std::move(setting);
    CO_TRY(std::move(set));
    co_return ok();
  }
  asio::awaitable<Result<void>> delete_secret(std::string provider_id) override {
    auto deleting = engine_.credentials().delete_credential(std::move(provider_id));
    auto deleted = co_await std::move(deleting);
    CO_TRY(std::move(deleted));
    co_return ok();
  }

 private:
  Engine& engine_;
};

using OpenStep = asio::awaitable<Result<void>> (*)(Engine&);

asio::awaitable<Result<void>> collect_garbage(Engine& engine) {
  auto collected = co_await backup::collect_garbage(engine.storage());
  CO_TRY(std::move(collected));
  co_return ok();
}

// Local sandboxes a killed engine left running end before their work is
// recovered, and their scratch folders, which nothing else would remove, go.
asio::awaitable<Result<void>> end_orphaned_sandboxes(Engine& engine) {
  auto ending = [](const std::filesystem::path& base) {
    platform::kill_sandboxes_under(base);
    return sandbox::macos::sweep_scratch(base);
  };
  // Named first: GCC 12 destroys a temporary inside co_await twice.
  auto killing = runtime::run_blocking(ending, engine.local_sandbox().macos_scratch_base());
  (void)co_await std::move(killing);
  co_return ok();
}

// What engine open settles before it returns, in this order. Restart recovery
// comes first, one step per subsystem whose stored work a previous process
// can have left half done; each selects its work by stored state, so what a
// failed open left undone is found again. Then the blob files nothing
// references are collected. A new subsystem adds its step at its place here.
constexpr OpenStep OPEN_STEPS[] = {
    &end_orphaned_sandboxes,
    // Apply journals left 'prepared' or 'applying' are rolled back.
    [](Engine& e) { return e.candidates().recover_interrupted_applies(); },
    [](Engine& e) { return e.tasks().recover_tasks(); },
    // Tool calls cut off while they ran: their outcome is unknown, never retried.
    [](Engine& e) { return e.mcp().recover_calls(); },
    [](Engine& e) { return e.connectors().recover_calls(); },
    [](Engine& e) { return e.agent_runs().records().interrupt_agent_runs(); },
    // Put-backs cut between their roll-back and their marks, then settlements
    // cut short (a reverted candidate is no longer settled as applied).
    [](Engine& e) { return e.agent_runs().versions().recover_put_backs(); },
    [](Engine& e) { return e.agent_runs().recover_settlements(); },
    [](Engine& e) { return e.agent_runs().threads().discard_side_chats(); },
    // Commits onto a new branch cut before they landed.
    [](Engine& e) { return e.git().recover_commits(); },
    // Worktree creations cut off before their end are undone.
    [](Engine& e) { return e.worktrees().recover_worktrees(); },
    // The discards kept for undo, as the data directory holds them.
    [](Engine& e) { return e.git().load_reverts(); },
    &collect_garbage,
    // The time-zone database, read once off the engine's thread.
    [](Engine&) { return schedules::warm_zones(); },
};

}  // namespace

Engine::Engine(std::shared_ptr<storage::Storage> storage, credentials::CredentialBackend credentials,
               std::optional<std::vector<std::string>> docker_sockets,
               std::optional<std::string> scripted_provider)
    : storage_(std::move(storage)),
      event_notifier_(std::make_unique<events::Notifier>()),
      docker_sockets_(std::move(docker_sockets)),
      provider_url_(scripted_provider ? std::move(*scripted_provider) : std::string(DEFAULT_PROVIDER_URL)),
      workspaces_(std::make_unique<workspace::Registry>(*this)),
      preference_store_(std::make_unique<preferences::PreferenceStore>(*this)),
      permissions_(std::make_unique<permissions::Permissions>(*this)),
      event_log_(std::make_unique<events::EventLog>(*this)),
      cloud_(std::make_unique<cloud::Cloud>(*this, cloud::CloudConfig::from_env())),
      credentials_(std::make_unique<credentials::Credentials>(*this, std::move(credentials))),
      jev_(std::make_unique<jev::Shadow>(*this)),
      storage_backup_(std::make_unique<storage::StorageBackup>(*this)),
      tasks_(std::make_unique<tasks::Tasks>(*this)),
      threads_(std::make_unique<threads::Threads>(*this)),
      product_(std::make_unique<product::Product>(*this)),
      agent_runs_(std::make_unique<agent::Runs>(*this)),
      runs_delegate_(agent::runs_delegate(*agent_runs_)),
      agent_turns_(std::make_unique<agent::Turns>(*this)),
      snapshots_(std::make_unique<snapshots::Snapshots>(*this)),
      candidates_(std::make_unique<candidates::Candidates>(*this)),
      documents_(std::make_unique<documents::Documents>(*this)),
      index_(std::make_unique<index::Index>(*this)),
      local_sandbox_(std::make_unique<local_sandbox::LocalSandbox>(*this)),
      terminals_(std::make_unique<terminal::Terminals>(*this)),
      operations_(std::make_unique<operations::Operations>(*this)),
      processes_(std::make_unique<processes::Processes>(*this)),
      semantics_(std::make_unique<semantics::Semantics>(*this)),
      mcp_(std::make_unique<mcp::Mcp>(*this)),
      mcp_hosts_(std::make_unique<mcp_hosts::McpHosts>(*this)),
      connectors_(std::make_unique<connectors::Connectors>(*this)),
      git_(std::make_unique<git::Git>(*this)),
      github_(std::make_unique<github::GitHub>(*this)),
      memory_(std::make_unique<memory::MemoryStore>(*this)),
      skills_(std::make_unique<skills::Skills>(*this)),
      sites_(make_sites()),
      worktrees_(std::make_unique<worktrees::Worktrees>(*this)),
      games_(std::make_unique<games::Games>(*this)),
      studio_(std::make_unique<studio::Studio>(*this)) {
  daytona_url_ = daytona_from_env();
  workspaces_->use_followers(std::make_unique<WorkspaceFollowers>(*this));
  cloud_->use_secrets(std::make_unique<CloudSecrets>(*this));
  operations_->use_neighbours(std::make_unique<OperationNeighbours>(*this));
  tasks_->use_sessions(std::make_unique<TaskSessionClosers>(*this));
  games_->use_playtests(std::make_unique<GamePlaytests>(*this));
}

Engine::~Engine() = default;

asio::awaitable<Result<std::shared_ptr<Engine>>> Engine::open(
    std::filesystem::path data_dir, std::string core_version, credentials::CredentialBackend credentials,
    std::optional<std::vector<std::string>> docker_sockets, std::optional<std::string> scripted_provider) {
  // Any failure drops what was built so far, and with the storage the lock.
  auto storage_r = co_await storage::Storage::open(std::move(data_dir));
  auto storage = CO_TRY(std::move(storage_r));

  auto epoch_r = co_await storage->set_meta_if_missing("event_epoch", util::new_id("ep"));
  auto epoch = CO_TRY(std::move(epoch_r));
  auto install_r = co_await storage->set_meta_if_missing("install_id", util::new_id("inst"));
  auto install = CO_TRY(std::move(install_r));

  std::shared_ptr<Engine> engine(new Engine(std::move(storage), std::move(credentials),
                                            std::move(docker_sockets), std::move(scripted_provider)));
  engine->executor_ = co_await asio::this_coro::executor;
  // Called on a blocking-pool thread by the job that committed events.
  engine->storage_->on_events_committed([weak = std::weak_ptr<Engine>(engine), ex = engine->executor_] {
    asio::post(ex, [weak] {
      if (auto e = weak.lock()) e->notify_events();
    });
  });
  engine->event_epoch_ = std::move(epoch);
  engine->install_id_ = std::move(install);
  engine->docker_ =
      std::make_unique<sandbox::docker::DockerConnection>(engine->docker_sockets_, engine->install_id_);
  engine->index_->use_file_policy(&snapshots::exclusion_reason);
  engine->index_->use_buffers(documents::open_buffers(engine));

  auto settled = co_await engine->settle_interrupted_work(core_version);
  CO_TRY(std::move(settled));
  co_return engine;
}

asio::awaitable<Result<void>> Engine::settle_interrupted_work(std::string core_version) {
  for (OpenStep step : OPEN_STEPS) {
    auto running = step(*this);
    auto done = co_await std::move(running);
    CO_TRY(std::move(done));
  }
  // The last step of opening; its failure fails the open.
  // Named first: GCC 12 destroys an aggregate temporary inside co_await twice.
  tarn_domain::api::Event started{tarn_domain::api::Event::CoreStarted{.core_version = core_version}};
  auto emitting = emit(std::move(started));
  auto emitted = co_await std::move(emitting);
  CO_TRY(std::move(emitted));
  co_return ok();
}

std::string Engine::provider_url() const {
  std::lock_guard lock(provider_mu_);
  return provider_url_;
}

std::string Engine::daytona_url() const { return daytona_url_; }

void Engine::use_gh(std::filesystem::path path) { github_->use_gh(std::move(path)); }
void Engine::use_import_home(std::filesystem::path path) { skills_->use_import_home(std::move(path)); }

Result<connectors::oauth::KeychainCredentialStore> Engine::connector_store(std::string_view key) {
  return connectors::connector_store(credentials_->backend(), key);
}

}  // namespace tarn_engine
