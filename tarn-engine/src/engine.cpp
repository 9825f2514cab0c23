#include "tarn-engine/src/engine.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "tarn-engine/src/credentials/secret_cache.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/backup.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/agent/runs.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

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

}  // namespace

Engine::Engine(std::shared_ptr<storage::Storage> storage, credentials::CredentialBackend credentials,
               std::optional<std::vector<std::string>> docker_sockets,
               std::optional<std::string> scripted_provider)
    : storage_(std::move(storage)),
      credentials_(std::move(credentials)),
      docker_sockets_(std::move(docker_sockets)),
      provider_url_(scripted_provider ? std::move(*scripted_provider) : std::string(DEFAULT_PROVIDER_URL)),
      secret_cache_(std::make_shared<credentials::SecretCache>()),
      jev_url_(fmt::format("{}{}", CLOUD_API_URL, JEV_PATH)),
      index_(std::make_unique<index::Index>(*this)) {
  daytona_url_ = daytona_from_env();
  cloud_config_ = cloud::CloudConfig::from_env();
  snapshots_ = std::make_unique<snapshots::Snapshots>(*this);
  candidates_ = std::make_unique<candidates::Candidates>(*this);
  documents_ = std::make_unique<documents::Documents>(*this);
  tasks_ = std::make_unique<tasks::Tasks>(*this);
  runs_ = std::make_unique<agent::Runs>(*this);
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
  engine->docker_ = std::make_unique<sandbox::docker::DockerConnection>(engine->docker_sockets_, engine->install_id_);

  auto settled = co_await engine->settle_interrupted_work(core_version);
  CO_TRY(std::move(settled));
  co_return engine;
}

asio::awaitable<Result<void>> Engine::settle_interrupted_work(std::string core_version) {
  auto applies = co_await recover_interrupted_applies();
  CO_TRY(std::move(applies));
  auto tasks = co_await recover_tasks();
  CO_TRY(std::move(tasks));
  auto runs = co_await interrupt_agent_runs();
  CO_TRY(std::move(runs));
  auto side = co_await discard_side_chats();
  CO_TRY(std::move(side));
  auto collected = co_await backup::collect_garbage(*storage_);
  CO_TRY(std::move(collected));
  // The last step of opening; its failure fails the open.
  // Named first: GCC 12 destroys an aggregate temporary inside co_await twice.
  tarn_domain::api::Event started{tarn_domain::api::Event::CoreStarted{.core_version = core_version}};
  auto emitting = emit(std::move(started));
  auto emitted = co_await std::move(emitting);
  CO_TRY(std::move(emitted));
  co_return ok();
}

// The steps below belong to modules that own the rows they settle. Until a
// module exists nothing can have left its rows in flight, so its step has
// nothing to do:
// - operations in flight are reconciled without being run again (one
//   operations_reconciled event), inside the tasks step;
// - runs' goals are settled as INTERRUPTED and active goals on the newest run
//   of each thread are paused, inside the runs step;
// - side chats: threads whose runs carry run_options.side_of are deleted.
// Journals left 'prepared' or 'applying' are rolled back.
asio::awaitable<Result<void>> Engine::recover_interrupted_applies() {
  co_return co_await candidates_->recover_interrupted_applies();
}
asio::awaitable<Result<void>> Engine::recover_tasks() { co_return co_await tasks_->recover_tasks(); }
asio::awaitable<Result<void>> Engine::interrupt_agent_runs() { co_return co_await runs_->interrupt_agent_runs(); }
asio::awaitable<Result<void>> Engine::discard_side_chats() { co_return ok(); }

std::string Engine::provider_url() const {
  std::lock_guard lock(provider_mu_);
  return provider_url_;
}

std::string Engine::daytona_url() const { return daytona_url_; }

void Engine::use_gh(std::filesystem::path path) { gh_path_ = std::move(path); }
void Engine::use_import_home(std::filesystem::path path) { import_home_ = std::move(path); }

// The engine's own writes reach a running indexer before its watcher sees them.
void Engine::index_touch(const std::string& workspace_id, const std::vector<std::string>& paths) {
  index_->index_touch(workspace_id, paths);
}
asio::awaitable<Result<void>> Engine::touch_run(std::string task_id) {
  auto touched_r = co_await runs_->touch_run(std::move(task_id));
  CO_TRY(std::move(touched_r));
  co_return ok();
}

// The part of settling that needs no run lifecycle: the run's apply state.
// Moving the run's task on is left to the checks subsystem.
asio::awaitable<Result<void>> Engine::settle_agent_candidate(std::string candidate_id, bool applied) {
  auto settle = [candidate_id, applied](storage::Connection& c) -> Result<std::optional<std::string>> {
    auto task = TRY(c.query_optional<std::string>("SELECT task_id FROM agent_runs WHERE candidate_id = ? LIMIT 1",
                                                  candidate_id));
    if (task)
      TRY(c.execute("UPDATE agent_runs SET apply_state = ?, apply_conflicts = NULL WHERE task_id = ?",
                    applied ? "applied" : "rejected", *task));
    return task;
  };
  auto settled_r = co_await storage_->read(std::move(settle));
  auto task = CO_TRY(std::move(settled_r));
  if (!task) co_return ok();
  auto touch = touch_run(std::move(*task));
  co_return co_await std::move(touch);
}

void Engine::start_studio_worker() {}
void Engine::start_product_worker() {}
asio::awaitable<void> Engine::remove_orphan_lsp_resources() { co_return; }

void Engine::studio_shutdown() {}
void Engine::product_shutdown() {}
asio::awaitable<void> Engine::semantics_shutdown() { co_return; }
asio::awaitable<void> Engine::terminals_shutdown() { co_return; }
asio::awaitable<void> Engine::mcp_shutdown() { co_return; }
asio::awaitable<void> Engine::mcp_hosts_shutdown() { co_return; }
asio::awaitable<void> Engine::connectors_shutdown() { co_return; }
asio::awaitable<void> Engine::egress_shutdown() { co_return; }

}  // namespace tarn_engine
